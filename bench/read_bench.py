"""read() against soundfile, pedalboard, PyAV and the ffmpeg command line.

Makes a 10-minute stereo 48 kHz file in each of the five formats (with the
ffmpeg command line), then reads each whole file into a float32 NumPy array
with every reader that takes the format, best of --repeat runs, side by
side in this one run. For WAV the floor is numpy.fromfile of the samples
plus the conversion to float32. Prints the times, each peer's time over
ours, and the load average.

With --clock cpu the times are CPU seconds (the process's threads and the
ffmpeg child's) rather than wall-clock seconds: on a shared machine under
load they still compare the work each reader does.

Usage: .venv/bin/python bench/read_bench.py [--seconds 600] [--repeat 3] [--clock wall|cpu]
                                           [--formats wav,flac,mp3,aac,opus]
The peers come from the `bench` extra (scripts/setup.sh installs it); a
missing one is reported and left out.
"""
import argparse
import importlib
import pathlib
import subprocess
import tempfile
import time

import numpy as np

import pykestrune as pk
from _common import best_of, cpu_seconds, load_average

RATE = 48000
# name, file name, ffmpeg encode arguments
FORMATS = [
    ("wav", "src.wav", ["-c:a", "pcm_s16le"]),
    ("flac", "src.flac", ["-c:a", "flac"]),
    ("mp3", "src.mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("aac", "src.aac", ["-c:a", "aac", "-b:a", "128k", "-f", "adts"]),
    ("opus", "src.opus", ["-c:a", "libopus", "-b:a", "96k"]),
]


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        print(f"  ({name} is not installed: left out)")
        return None


def make_files(d, seconds, formats):
    src = d / "signal.f32"
    t = np.arange(seconds * RATE) / RATE
    rng = np.random.default_rng(1)
    signal = np.stack([0.3 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 554.37 * t)])
    signal += 0.05 * rng.standard_normal(signal.shape)
    signal.T.astype(np.float32).tofile(src)
    for _, name, args in formats:
        subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "f32le", "-ar", str(RATE),
                        "-ac", "2", "-i", str(src), *args, str(d / name)], check=True)


def readers(sf, pb, av):
    """name -> function(path, format name) giving a float32 array, or None when it takes no such file."""
    out = {"pykestrune": lambda p, f: pk.read(p)[0]}
    if sf:
        out["soundfile"] = lambda p, f: None if f == "aac" else sf.read(p, dtype="float32", always_2d=True)[0]
    if pb:
        def pedalboard_read(p, f):
            if f in ("aac", "opus"):
                return None
            with pb.io.AudioFile(str(p)) as af:
                return af.read(af.frames)
        out["pedalboard"] = pedalboard_read
    if av:
        def pyav_read(p, f):
            with av.open(str(p)) as c:
                blocks = [fr.to_ndarray() for fr in c.decode(audio=0)]
            return np.concatenate(blocks, axis=1)
        out["PyAV"] = pyav_read
    out["ffmpeg CLI"] = lambda p, f: subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", str(p), "-f", "f32le", "-"],
        stdout=subprocess.DEVNULL, check=True)
    return out


def wav_floor(path):
    with open(path, "rb") as f:
        offset = f.read(4096).index(b"data") + 8
    raw = np.fromfile(path, dtype=np.int16, offset=offset)
    return raw.reshape(-1, 2).T.astype(np.float32) / np.float32(32768)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--clock", choices=("wall", "cpu"), default="wall")
    ap.add_argument("--formats", default=",".join(f[0] for f in FORMATS), help="comma-separated, of "
                    + ", ".join(f[0] for f in FORMATS))
    args = ap.parse_args()
    wanted = args.formats.split(",")
    if unknown := set(wanted) - {f[0] for f in FORMATS}:
        ap.error(f"unknown formats: {', '.join(sorted(unknown))}")
    formats = [f for f in FORMATS if f[0] in wanted]
    clock = cpu_seconds if args.clock == "cpu" else time.perf_counter
    sf, pb, av = optional("soundfile"), optional("pedalboard"), optional("av")
    funcs = readers(sf, pb, av)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        make_files(d, args.seconds, formats)
        print(f"read() of a {args.seconds} s stereo {RATE} Hz file into float32, best of {args.repeat}, "
              f"{args.clock} clock; {load_average()}")
        print(f"  {'format':6s} " + " ".join(f"{n:>16s}" for n in funcs) + "   (peer time / ours)")
        for fmt, name, _ in formats:
            path = d / name
            times = {}
            for reader, fn in funcs.items():
                if fn(path, fmt) is None and reader not in ("ffmpeg CLI",):
                    continue
                times[reader] = best_of(args.repeat, lambda: fn(path, fmt), clock)
            ours = times["pykestrune"]
            cells = []
            for reader in funcs:
                t = times.get(reader)
                cells.append(f"{'-':>16s}" if t is None else f"{t * 1000:8.1f} ms {t / ours:5.2f}x")
            print(f"  {fmt:6s} " + " ".join(cells))
            if fmt == "wav":
                floor = best_of(args.repeat, lambda: wav_floor(path), clock)
                print(f"  {'':6s} floor (numpy.fromfile + conversion) {floor * 1000:.1f} ms: "
                      f"ours is {ours / floor:.2f}x the floor")
        print(f"  {load_average()}")


if __name__ == "__main__":
    main()
