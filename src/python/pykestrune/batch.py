"""Many files at once: transcoding and any per-file function, on a thread
pool by default, on processes, or on a Dask or Ray cluster.

    from pykestrune import batch
    report = batch.transcode(["corpus/"], "out/", to="flac", sample_rate=16000, channels=1)
    print(report.summary())

Inputs are paths, glob patterns or directories (searched recursively for
audio files). A file that fails is reported and the others go on
(on_error="continue"). Outputs are written under a temporary name and
renamed when complete, so a task that dies leaves no truncated file.
"""

from __future__ import annotations

import dataclasses
import glob
import importlib
import importlib.util
import math
import os
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import IO, Any, Literal, TypedDict, Unpack

import pykestrune
from pykestrune import _engines

__all__ = ["BatchReport", "FileFailure", "FileResult", "RunOptions", "expand_inputs", "map_files", "transcode"]

Engine = Literal["threads", "processes", "dask", "ray"]
ENGINES = _engines.ENGINES
OutputFormat = Literal["wav", "flac", "mp3", "aac", "opus"]
PathLike = str | os.PathLike[str]

# What a directory given as input contributes: files the library reads.
AUDIO_SUFFIXES = frozenset({".wav", ".wave", ".mp3", ".aac", ".adts", ".flac", ".opus", ".ogg", ".oga"})
SUFFIX_OF = {"wav": ".wav", "flac": ".flac", "mp3": ".mp3", "aac": ".aac", "opus": ".opus"}
OPUS_RATE = 48000  # the only rate an Ogg Opus file takes
TEMPORARY_NAME_KEPT = 200  # bytes of a target's name in its writer's temporary name


class RunOptions(TypedDict, total=False):
    """Where and how a batch runs: the keyword options of transcode and map_files.

    engine: "threads" (the default), "processes", "dask" or "ray".
    workers: parallel tasks of a pool or of a local cluster (default: the
    CPUs this process may use).
    cluster: for "dask" a distributed.Client (or a cluster object or a
    scheduler address), for "ray" an address to connect to. Without one, a
    Dask client or Ray connection already made is used, else a local
    cluster is started and shut down at the end.
    on_error: "continue" (the default) reports a failed file and goes on;
    "raise" stops at the first failure and raises its exception.
    progress: a bar and a summary on stderr; None (the default) shows them
    only when stderr is a terminal and tqdm is installed.
    """

    engine: Engine
    workers: int | None
    cluster: Any
    on_error: Literal["continue", "raise"]
    progress: bool | None


@dataclasses.dataclass(frozen=True)
class FileResult:
    """One file that was done: its input, what the task returned, and (for
    transcode) the seconds of audio written."""

    path: str
    value: Any
    audio_seconds: float = 0.0


@dataclasses.dataclass(frozen=True)
class FileFailure:
    """One file that failed, with the exception that ended it."""

    path: str
    error: BaseException

    def describe(self) -> str:
        return f"{self.path}: {type(self.error).__name__}: {self.error}"


@dataclasses.dataclass
class BatchReport:
    """What a batch did: results in input order, failures, and timings."""

    engine: str
    workers: int | None
    done: list[FileResult]
    failed: list[FileFailure]
    seconds: float

    @property
    def ok(self) -> bool:
        return not self.failed

    @property
    def audio_seconds(self) -> float:
        return sum(r.audio_seconds for r in self.done)

    def summary(self) -> str:
        """Files done and failed (each with its error), and, when known, seconds of audio per second."""
        line = f"{len(self.done)} done, {len(self.failed)} failed in {self.seconds:.1f} s ({self.engine}"
        line += f", {self.workers} workers)" if self.workers else ")"
        if self.audio_seconds:
            speed = self.audio_seconds / self.seconds if self.seconds > 0 else math.inf
            line += f"; {self.audio_seconds:.1f} s of audio, {speed:.1f} s of audio per second"
        return "\n".join([line] + [f"  failed: {f.describe()}" for f in self.failed])

    def raise_first(self) -> None:
        """Raises the first failure's exception, if any."""
        if self.failed:
            raise self.failed[0].error


@dataclasses.dataclass(frozen=True)
class Input:
    """A file to process and where its output goes, relative to the output directory."""

    path: str
    relative: str


class InputError(FileNotFoundError):
    """An input that names no file: a missing path or a pattern that matches nothing."""


def expand_inputs(inputs: PathLike | Iterable[PathLike]) -> tuple[list[Input], list[FileFailure]]:
    """Files named by paths, glob patterns and directories, in the order given
    (directories and pattern matches sorted), each once; an input that names
    no file is a failure. Files in a directory keep their sub-folders in
    `relative`; others keep only their name."""
    items = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    found: list[Input] = []
    failures: list[FileFailure] = []
    seen: set[str] = set()

    def add(path: str, relative: str) -> None:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            found.append(Input(path, relative))

    for item in items:
        text = os.fspath(item)
        if os.path.isdir(text):
            for root, dirs, files in os.walk(text):
                dirs.sort()
                for name in sorted(files):
                    if Path(name).suffix.lower() in AUDIO_SUFFIXES and not name.startswith("."):
                        full = os.path.join(root, name)
                        add(full, os.path.relpath(full, text))
        elif os.path.exists(text):
            add(text, os.path.basename(text))
        elif glob.has_magic(text):
            matches = sorted(m for m in glob.glob(text, recursive=True) if os.path.isfile(m))
            if not matches:
                failures.append(FileFailure(text, InputError(f"no file matches {text!r}")))
            for match in matches:
                add(match, os.path.basename(match))
        else:
            failures.append(FileFailure(text, InputError(f"no such file or directory: {text!r}")))
    return found, failures


@dataclasses.dataclass(frozen=True)
class TranscodeJob:
    """One file's transcode, as a task gets it (plain data: pickled to workers)."""

    source: str
    target: str
    format: OutputFormat
    sample_rate: int | None
    channels: int | None
    gain_db: float | None
    bitrate: int | None
    compression_level: int | None


def transcode_file(job: TranscodeJob) -> float:
    """Reads, converts and writes one file; returns the seconds of audio written."""
    pcm, rate = pykestrune.read(job.source, resample_to=job.sample_rate, channels=job.channels)
    if job.gain_db:
        pcm *= 10.0 ** (job.gain_db / 20.0)
    if job.format == "opus" and rate != OPUS_RATE:
        # Band-limited at the asked rate above, stored at the rate Opus takes.
        pcm = resample(pcm, rate, OPUS_RATE)
    os.makedirs(os.path.dirname(job.target) or ".", exist_ok=True)
    pykestrune.write(job.target, pcm, OPUS_RATE if job.format == "opus" else rate, format=job.format,
                     bitrate=job.bitrate, compression_level=job.compression_level)
    return float(pcm.shape[1]) / (OPUS_RATE if job.format == "opus" else rate)


def resample(pcm: Any, rate: int, to: int) -> Any:
    """A whole planar float32 array at another rate."""
    import numpy as np

    channels = pcm.shape[0]
    proc = pykestrune.Processor.resample(pykestrune.AudioFormat(rate, channels, "f32"),
                                         pykestrune.AudioFormat(to, channels, "f32"))
    proc.put_frame(pcm)
    proc.flush()
    parts = []
    while (frame := proc.get_frame(force=True)) is not None:
        parts.append(frame)
    return np.concatenate(parts, axis=1) if parts else np.zeros((channels, 0), np.float32)


def transcode(
    inputs: PathLike | Iterable[PathLike],
    output_dir: PathLike,
    *,
    to: OutputFormat = "flac",
    sample_rate: int | None = None,
    channels: int | None = None,
    gain_db: float | None = None,
    bitrate: int | None = None,
    compression_level: int | None = None,
    **options: Unpack[RunOptions],
) -> BatchReport:
    """Converts every input file to `to` under output_dir (same name, new
    suffix; files found in a directory keep their sub-folders).

    sample_rate resamples, channels=1 mixes down to mono, gain_db scales.
    bitrate applies to MP3, AAC and Opus, compression_level to FLAC. Opus
    files are stored at 48 kHz, band-limited to sample_rate when given.
    engine: "threads" (default), "processes", "dask" or "ray"; workers is
    the number of parallel tasks of a pool or a local cluster (default: the
    CPUs this process may use). cluster: a distributed.Client (or cluster,
    or scheduler address) for "dask", a Ray address for "ray"; without one,
    an already connected client or Ray is used, else a local cluster is
    started and shut down at the end. on_error="continue" reports failed
    files and goes on; "raise" stops at the first and raises it. progress:
    a bar and a summary on stderr (None: only when stderr is a terminal and
    tqdm is installed).
    """
    if to not in SUFFIX_OF:
        raise ValueError(f"to must be one of {', '.join(SUFFIX_OF)}, not {to!r}")
    files, failures = expand_inputs(inputs)
    out = os.fspath(output_dir)
    jobs: list[TranscodeJob] = []
    targets: dict[str, str] = {}
    for item in files:
        target = os.path.join(out, str(Path(item.relative).with_suffix(SUFFIX_OF[to])))
        if target in targets:  # two inputs must not overwrite one output
            failures.append(FileFailure(item.path, ValueError(
                f"output {target} is also the output of {targets[target]}")))
            continue
        targets[target] = item.path
        jobs.append(TranscodeJob(item.path, target, to, sample_rate, channels, gain_db, bitrate,
                                 compression_level))
    try:
        report = run_batch(transcode_file, [j.source for j in jobs], jobs, failures, options,
                           audio_seconds=lambda seconds: float(seconds))
    finally:
        remove_stale_temporaries(targets)
    return report


def map_files(
    fn: Callable[[str], Any],
    inputs: PathLike | Iterable[PathLike],
    **options: Unpack[RunOptions],
) -> BatchReport:
    """Calls fn(path) for every input file on the engine; the report's
    `done` holds the return values in input order. For "processes", "dask"
    and "ray", fn must be picklable (a module-level function)."""
    files, failures = expand_inputs(inputs)
    return run_batch(fn, [f.path for f in files], [f.path for f in files], failures, options)


def run_batch(
    fn: Callable[[Any], Any],
    paths: Sequence[str],
    args: Sequence[Any],
    failures: list[FileFailure],
    options: RunOptions,
    audio_seconds: Callable[[Any], float] | None = None,
) -> BatchReport:
    unknown = set(options) - set(RunOptions.__annotations__)
    if unknown:
        raise TypeError(f"unexpected keyword arguments: {', '.join(sorted(unknown))}")
    engine, workers = options.get("engine", "threads"), options.get("workers")
    on_error, progress = options.get("on_error", "continue"), options.get("progress")
    if on_error not in ("continue", "raise"):
        raise ValueError(f"on_error must be 'continue' or 'raise', not {on_error!r}")
    if on_error == "raise" and failures:
        raise failures[0].error
    start = time.perf_counter()
    done: dict[int, FileResult] = {}
    failed: dict[int, FileFailure] = {}
    bar = open_progress(progress, len(args))
    try:
        with _engines.open_engine(engine, workers, options.get("cluster")) as run:
            outcomes = run(fn, args)
            try:
                for i, value, error in outcomes:
                    if error is not None:
                        if on_error == "raise":
                            raise error
                        failed[i] = FileFailure(paths[i], error)
                    else:
                        done[i] = FileResult(paths[i], value, audio_seconds(value) if audio_seconds else 0.0)
                    if bar is not None:
                        bar.update(1)
            finally:
                outcomes.close()  # on a raise: cancels what has not started
    finally:
        if bar is not None:
            bar.close()
    report = BatchReport(engine, workers or (_engines.default_workers() if engine in ("threads", "processes") else None),
                         [done[i] for i in sorted(done)], failures + [failed[i] for i in sorted(failed)],
                         time.perf_counter() - start)
    if bar is not None:
        print(report.summary(), file=sys.stderr)
    return report


def shows_progress(progress: bool | None, stream: IO[str] | None = None) -> bool:
    """Whether a batch shows a bar, and its summary under it, on stream
    (default stderr): progress=None shows them only on a terminal and only
    when tqdm is installed; True always (it needs tqdm)."""
    stream = stream if stream is not None else sys.stderr
    if stream is None or progress is False or (progress is None and not stream.isatty()):
        return False
    return bool(progress) or importlib.util.find_spec("tqdm") is not None


def open_progress(progress: bool | None, total: int, stream: IO[str] | None = None) -> Any:
    """A tqdm bar on stderr, or None (see shows_progress); True needs tqdm."""
    stream = stream if stream is not None else sys.stderr
    if not shows_progress(progress, stream):
        return None
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError:
        if progress:
            raise ImportError("progress=True needs tqdm: pip install pykestrune[progress]") from None
        return None
    return tqdm.tqdm(total=total, unit="file", file=stream, dynamic_ncols=True)


def remove_stale_temporaries(targets: Iterable[str]) -> None:
    """Removes what a killed task left of its output: the hidden temporary
    file (".NAME.<hex>.part") a writer renames onto NAME when complete."""
    by_dir: dict[str, set[str]] = {}
    for target in targets:
        by_dir.setdefault(os.path.dirname(target) or ".", set()).add(os.path.basename(target))
    for directory, names in by_dir.items():
        try:
            entries = os.listdir(directory)
        except OSError:
            continue
        for entry in entries:
            if entry.startswith(".") and entry.endswith(".part"):
                name = entry[1:-len(".part")].rpartition(".")[0]
                # Writers keep only the first TEMPORARY_NAME_KEPT bytes of a long name.
                if name in names or (len(name.encode()) >= TEMPORARY_NAME_KEPT - 3
                                     and any(n.startswith(name) for n in names)):
                    try:
                        os.unlink(os.path.join(directory, entry))
                    except OSError:
                        pass
