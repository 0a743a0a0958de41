"""Ray Data: audio files as datasets of PCM rows, and datasets written back
as audio files (needs the [ray] extra).

    import pykestrune.ray as kray
    ds = kray.read_audio("corpus/", chunk_seconds=10, sample_rate=16000, channels=1)
    kray.write_audio(ds, "out/", format="flac")

    ds = kray.read_audio("s3://bucket/corpus/", sample_rate=16000)       # any filesystem Ray opens
    kray.write_audio(ds, "out/", format="opus", filesystem=my_pyarrow_fs)

A row holds `path`, `start` (its first frame, at the row's rate),
`sample_rate`, `channels` and `pcm` (an array of shape (channels, frames)).
Chunks of one file are consecutive slices of one whole-file read, so they
join back into exactly what `pykestrune.read` gives for the file.
"""

from __future__ import annotations

import importlib
import io
import os
import posixpath
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

import pykestrune
from pykestrune import batch

__all__ = ["AudioDatasink", "AudioDatasource", "read_audio", "write_audio"]

_data: Any = importlib.import_module("ray.data")  # the [ray] extra
_Block: Any = importlib.import_module("ray.data.block")
_fs: Any = importlib.import_module("pyarrow.fs")  # comes with ray[data]

# What a directory or prefix listed on a filesystem contributes.
AUDIO_EXTENSIONS = sorted(suffix[1:] for suffix in batch.AUDIO_SUFFIXES)


def audio_rows(source: Any, path: str, chunk_seconds: float | None, sample_rate: int | None,
               channels: int | None, dtype: str) -> dict[str, Any]:
    """One file's rows as columns: the whole file read once (from a path or
    a seekable file object), cut into chunks."""
    pcm, rate = pykestrune.read(source, dtype=dtype, resample_to=sample_rate, channels=channels)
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


def is_local(paths: Any, filesystem: Any) -> bool:
    """Plain local paths (no filesystem object, no URI): expanded here, globs included."""
    items = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    return filesystem is None and not any("://" in os.fspath(p) for p in items)


class AudioDatasource(_data.datasource.FileBasedDatasource):  # type: ignore[misc]
    """Audio files as rows of PCM, opened through Ray's filesystem layer.

    Without `filesystem`, plain paths are files, glob patterns or
    directories (searched recursively for audio files) and a missing one is
    refused at once. URIs (s3://, gs://, ...) and paths on a `filesystem`
    (a pyarrow or fsspec filesystem) are listed by Ray; a directory or
    prefix there contributes its files with audio suffixes. Each file is
    opened for random access and read through the library's file-object
    support, so every format it reads is read from any store.
    """

    def __init__(self, paths: Any, *, filesystem: Any = None, chunk_seconds: float | None = None,
                 sample_rate: int | None = None, channels: int | None = None, dtype: str = "float32",
                 **file_options: Any) -> None:
        if chunk_seconds is not None and chunk_seconds <= 0:
            raise ValueError(f"chunk_seconds must be positive, not {chunk_seconds}")
        if is_local(paths, filesystem):
            files, failures = batch.expand_inputs(paths)
            if failures:
                raise failures[0].error
            super().__init__([f.path for f in files], **file_options)
        else:
            super().__init__(paths, filesystem=filesystem, file_extensions=AUDIO_EXTENSIONS, **file_options)
        self.options = (chunk_seconds, sample_rate, channels, dtype)

    def estimate_inmemory_data_size(self) -> int | None:
        return None  # decoded sizes are known only once read

    def _open_input_source(self, filesystem: Any, path: str, **open_args: Any) -> Any:
        # Readers seek (headers, trailers, probing): a random-access file, not the default stream.
        return filesystem.open_input_file(path)

    def _read_stream(self, f: Any, path: str) -> Iterator[Any]:
        yield _Block.BlockAccessor.batch_to_block(audio_rows(f, path, *self.options))


def read_audio(paths: Any, *, filesystem: Any = None, chunk_seconds: float | None = None,
               sample_rate: int | None = None, channels: int | None = None, dtype: str = "float32",
               override_num_blocks: int | None = None) -> Any:
    """A ray.data.Dataset of the files (paths, glob patterns, directories,
    URIs, or paths on `filesystem`, a pyarrow or fsspec filesystem): one row
    per file, or per chunk of chunk_seconds; sample_rate resamples,
    channels=1 mixes down, dtype is the PCM's sample type."""
    source = AudioDatasource(paths, filesystem=filesystem, chunk_seconds=chunk_seconds, sample_rate=sample_rate,
                             channels=channels, dtype=dtype)
    return _data.read_datasource(source, override_num_blocks=override_num_blocks)


def output_name(row: dict[str, Any], suffix: str) -> str:
    """<stem><suffix> for a row that starts a file, <stem>_<start><suffix> for a later chunk."""
    stem = os.path.splitext(os.path.basename(str(row["path"])))[0]
    start = int(row["start"])
    return f"{stem}{suffix}" if start == 0 else f"{stem}_{start}{suffix}"


def output_filesystem(path: str, filesystem: Any) -> tuple[Any, str]:
    """The pyarrow filesystem and directory a non-local destination names."""
    if filesystem is None:
        return _fs.FileSystem.from_uri(path)
    if not isinstance(filesystem, _fs.FileSystem):  # an fsspec filesystem
        filesystem = _fs.PyFileSystem(_fs.FSSpecHandler(filesystem))
    return filesystem, path


class AudioDatasink(_data.Datasink):  # type: ignore[misc]
    """Writes every row's pcm as one audio file in a directory.

    A local directory is written through the library's atomic writers (a
    killed task leaves no truncated file). A URI or a path on `filesystem`
    gets each file encoded in memory first (so its headers hold the final
    lengths) and then written whole through one of the filesystem's output
    streams, which an object store publishes when the stream closes.
    """

    def __init__(self, path: str | os.PathLike[str], *, filesystem: Any = None,
                 format: batch.OutputFormat = "flac", bitrate: int | None = None,
                 compression_level: int | None = None) -> None:
        if format not in batch.SUFFIX_OF:
            raise ValueError(f"format must be one of {', '.join(batch.SUFFIX_OF)}, not {format!r}")
        self.path = os.fspath(path)
        self.filesystem = None if is_local(self.path, filesystem) else output_filesystem(self.path, filesystem)
        self.format = format
        self.bitrate = bitrate
        self.compression_level = compression_level

    def on_write_start(self, schema: Any = None) -> None:
        if self.filesystem is None:
            os.makedirs(self.path, exist_ok=True)
            return
        fs, directory = self.filesystem
        if fs.get_file_info(directory).type == _fs.FileType.NotFound:
            fs.create_dir(directory, recursive=True)

    def encode(self, row: dict[str, Any], target: Any) -> None:
        pcm, rate = np.asarray(row["pcm"]), int(row["sample_rate"])
        if self.format == "opus" and rate != batch.OPUS_RATE:
            pcm, rate = batch.resample(pcm.astype(np.float32), rate, batch.OPUS_RATE), batch.OPUS_RATE
        pykestrune.write(target, pcm, rate, format=self.format, bitrate=self.bitrate,
                         compression_level=self.compression_level)

    def write(self, blocks: Iterable[Any], ctx: Any) -> list[tuple[str, str]]:
        written = []  # (output, the row's source path)
        suffix = batch.SUFFIX_OF[self.format]
        for block in blocks:
            for row in _Block.BlockAccessor.for_block(block).iter_rows(public_row_format=True):
                if self.filesystem is None:
                    target = os.path.join(self.path, output_name(row, suffix))
                    self.encode(row, target)
                else:
                    fs, directory = self.filesystem
                    target = posixpath.join(directory, output_name(row, suffix))
                    encoded = io.BytesIO()
                    self.encode(row, encoded)
                    with fs.open_output_stream(target) as stream:
                        stream.write(encoded.getbuffer())
                written.append((target, str(row["path"])))
        return written

    def on_write_complete(self, write_result: Any) -> None:
        # Outputs are named after their files' stems, so files of one name in
        # different folders (speaker1/001.wav, speaker2/001.wav) would each
        # replace the other's output: the write fails rather than report success.
        sources: dict[str, list[str]] = {}
        for task in write_result.write_returns:
            for target, source in task:
                sources.setdefault(target, []).append(source)
        clashes = {target: paths for target, paths in sources.items() if len(paths) > 1}
        if clashes:
            target, paths = next(iter(clashes.items()))
            raise ValueError(
                f"{len(clashes)} output file(s) written more than once, each time over the last: {target} "
                f"from {', '.join(sorted(set(paths)))}; give the files distinct names or write them to "
                "separate directories")


def write_audio(dataset: Any, path: str | os.PathLike[str], *, filesystem: Any = None,
                format: batch.OutputFormat = "flac", bitrate: int | None = None,
                compression_level: int | None = None) -> None:
    """Writes each row of `dataset` (columns path, start, sample_rate, pcm)
    as one file in the directory `path` (local, a URI, or a path on
    `filesystem`, a pyarrow or fsspec filesystem): <stem>.<ext>, or
    <stem>_<start>.<ext> for a chunk after a file's first."""
    dataset.write_datasink(AudioDatasink(path, filesystem=filesystem, format=format, bitrate=bitrate,
                                         compression_level=compression_level))
