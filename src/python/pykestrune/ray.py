"""Ray Data: audio files as datasets of PCM rows, and datasets written back
as audio files (needs the [ray] extra).

    import pykestrune.ray as kray
    ds = kray.read_audio("corpus/", chunk_seconds=10, sample_rate=16000, channels=1)
    kray.write_audio(ds, "out/", format="flac")

A row holds `path`, `start` (its first frame, at the row's rate),
`sample_rate`, `channels` and `pcm` (an array of shape (channels, frames)).
Chunks of one file are consecutive slices of one whole-file read, so they
join back into exactly what `pykestrune.read` gives for the file.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

import pykestrune
from pykestrune import batch

__all__ = ["AudioDatasink", "AudioDatasource", "read_audio", "write_audio"]

_data: Any = importlib.import_module("ray.data")  # the [ray] extra
_Block: Any = importlib.import_module("ray.data.block")


def audio_rows(path: str, chunk_seconds: float | None, sample_rate: int | None, channels: int | None,
               dtype: str) -> dict[str, Any]:
    """One file's rows as columns: the whole file read once, cut into chunks."""
    pcm, rate = pykestrune.read(path, dtype=dtype, resample_to=sample_rate, channels=channels)
    total = pcm.shape[1]
    step = total if not chunk_seconds else max(1, round(chunk_seconds * rate))
    starts = list(range(0, total, step)) if total else [0]
    chunks = np.empty(len(starts), dtype=object)  # a column of arrays of different lengths
    for i, start in enumerate(starts):
        chunks[i] = pcm[:, start:start + step]
    n = len(starts)
    return {
        "path": np.array([path] * n, dtype=object),
        "start": np.array(starts, dtype=np.int64),
        "sample_rate": np.full(n, rate, dtype=np.int64),
        "channels": np.full(n, pcm.shape[0], dtype=np.int64),
        "pcm": chunks,
    }


class AudioDatasource(_data.Datasource):  # type: ignore[misc]
    """Audio files as rows of PCM; one read task per group of files."""

    def __init__(self, paths: Any, *, chunk_seconds: float | None = None, sample_rate: int | None = None,
                 channels: int | None = None, dtype: str = "float32") -> None:
        super().__init__()
        if chunk_seconds is not None and chunk_seconds <= 0:
            raise ValueError(f"chunk_seconds must be positive, not {chunk_seconds}")
        files, failures = batch.expand_inputs(paths)
        if failures:
            raise failures[0].error
        self.paths = [f.path for f in files]
        self.options = (chunk_seconds, sample_rate, channels, dtype)

    def estimate_inmemory_data_size(self) -> int | None:
        return None  # decoded sizes are known only once read

    def get_read_tasks(self, parallelism: int, per_task_row_limit: int | None = None,
                       data_context: Any = None) -> list[Any]:
        groups = [self.paths[i::parallelism] for i in range(min(parallelism, len(self.paths)))]
        options = self.options

        def task(group: list[str]) -> Any:
            def read() -> Iterator[Any]:
                for path in group:
                    yield _Block.BlockAccessor.batch_to_block(audio_rows(path, *options))
            meta = _Block.BlockMetadata(num_rows=None, size_bytes=None, input_files=group, exec_stats=None)
            return _data.ReadTask(read, meta)

        return [task(group) for group in groups]


def read_audio(paths: Any, *, chunk_seconds: float | None = None, sample_rate: int | None = None,
               channels: int | None = None, dtype: str = "float32", override_num_blocks: int | None = None) -> Any:
    """A ray.data.Dataset of the files (paths, glob patterns, directories):
    one row per file, or per chunk of chunk_seconds; sample_rate resamples,
    channels=1 mixes down, dtype is the PCM's sample type."""
    source = AudioDatasource(paths, chunk_seconds=chunk_seconds, sample_rate=sample_rate, channels=channels,
                             dtype=dtype)
    return _data.read_datasource(source, override_num_blocks=override_num_blocks)


def output_name(row: dict[str, Any], suffix: str) -> str:
    """<stem><suffix> for a row that starts a file, <stem>_<start><suffix> for a later chunk."""
    stem = os.path.splitext(os.path.basename(str(row["path"])))[0]
    start = int(row["start"])
    return f"{stem}{suffix}" if start == 0 else f"{stem}_{start}{suffix}"


class AudioDatasink(_data.Datasink):  # type: ignore[misc]
    """Writes every row's pcm as one audio file in a directory (through the atomic writers)."""

    def __init__(self, path: str | os.PathLike[str], *, format: batch.OutputFormat = "flac",
                 bitrate: int | None = None, compression_level: int | None = None) -> None:
        if format not in batch.SUFFIX_OF:
            raise ValueError(f"format must be one of {', '.join(batch.SUFFIX_OF)}, not {format!r}")
        self.path = os.fspath(path)
        self.format = format
        self.bitrate = bitrate
        self.compression_level = compression_level

    def on_write_start(self, schema: Any = None) -> None:
        os.makedirs(self.path, exist_ok=True)

    def write(self, blocks: Iterable[Any], ctx: Any) -> list[str]:
        written = []
        for block in blocks:
            for row in _Block.BlockAccessor.for_block(block).iter_rows(public_row_format=True):
                target = os.path.join(self.path, output_name(row, batch.SUFFIX_OF[self.format]))
                pcm, rate = np.asarray(row["pcm"]), int(row["sample_rate"])
                if self.format == "opus" and rate != batch.OPUS_RATE:
                    pcm, rate = batch.resample(pcm.astype(np.float32), rate, batch.OPUS_RATE), batch.OPUS_RATE
                pykestrune.write(target, pcm, rate, format=self.format, bitrate=self.bitrate,
                                 compression_level=self.compression_level)
                written.append(target)
        return written


def write_audio(dataset: Any, path: str | os.PathLike[str], *, format: batch.OutputFormat = "flac",
                bitrate: int | None = None, compression_level: int | None = None) -> None:
    """Writes each row of `dataset` (columns path, start, sample_rate, pcm)
    as one file in the directory `path`: <stem>.<ext>, or <stem>_<start>.<ext>
    for a chunk after a file's first."""
    dataset.write_datasink(AudioDatasink(path, format=format, bitrate=bitrate, compression_level=compression_level))
