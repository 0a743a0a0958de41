"""Command line: python -m pykestrune transcode IN... -o OUT [options] | info FILE..."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

import pykestrune
from pykestrune import batch


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="python -m pykestrune", description="Audio files in bulk.")
    commands = top.add_subparsers(dest="command", required=True)

    tc = commands.add_parser("transcode", help="convert files, directories or glob patterns")
    tc.add_argument("inputs", nargs="+", metavar="IN", help="files, directories (searched recursively) or patterns")
    tc.add_argument("-o", "--output", required=True, metavar="OUT", help="output directory")
    tc.add_argument("--to", default="flac", choices=sorted(batch.SUFFIX_OF), help="output format (default flac)")
    tc.add_argument("--rate", type=int, metavar="HZ", help="resample to this rate")
    tc.add_argument("--mono", action="store_true", help="mix down to one channel")
    tc.add_argument("--gain-db", type=float, metavar="DB", help="scale by this gain")
    tc.add_argument("--bitrate", type=int, metavar="BPS", help="MP3, AAC and Opus bit rate")
    tc.add_argument("--compression-level", type=int, metavar="N", help="FLAC compression level")
    tc.add_argument("--engine", default="threads", choices=batch.ENGINES, help="where tasks run (default threads)")
    tc.add_argument("--jobs", "-j", type=int, metavar="N", help="parallel tasks (default: the CPUs available)")
    tc.add_argument("--cluster", metavar="ADDRESS", help="scheduler address (dask) or cluster address (ray)")
    tc.add_argument("--stop-on-error", action="store_true", help="stop at the first failed file")
    bar = tc.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None, help="always show a progress bar")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show a progress bar")

    info = commands.add_parser("info", help="format, rate, channels and length from the headers")
    info.add_argument("files", nargs="+", metavar="FILE")
    return top


def transcode(args: argparse.Namespace) -> int:
    report = batch.transcode(
        args.inputs, args.output, to=args.to, sample_rate=args.rate, channels=1 if args.mono else None,
        gain_db=args.gain_db, bitrate=args.bitrate, compression_level=args.compression_level,
        engine=args.engine, workers=args.jobs, cluster=args.cluster,
        on_error="raise" if args.stop_on_error else "continue", progress=args.progress)
    if not batch.shows_progress(args.progress):
        print(report.summary(), file=sys.stderr)  # else printed under the bar already
    return 0 if report.ok else 1


def info(args: argparse.Namespace) -> int:
    status = 0
    for path in args.files:
        try:
            i = pykestrune.info(path)
        except Exception as e:  # one unreadable file does not hide the others
            print(f"{path}: {type(e).__name__}: {e}", file=sys.stderr)
            status = 1
            continue
        length = f"{i.duration:.3f} s" if i.duration is not None else "unknown length"
        if i.duration is not None and not i.frames_exact:
            length += " (estimate)"
        bitrate = f", {i.bitrate // 1000} kb/s" if i.bitrate else ""
        print(f"{path}: {i.format} ({i.codec}), {i.sample_rate} Hz, {i.channels} ch, {length}{bitrate}")
    return status


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return {"transcode": transcode, "info": info}[args.command](args)
    except Exception as e:  # a bad option value, or the first failure with --stop-on-error
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
