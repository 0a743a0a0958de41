"""Reading several files at once from a Python thread pool, ours and the peers'.

Makes --files 10-minute stereo FLAC and MP3 files, then reads them to NumPy
arrays once one after the other and once from a ThreadPoolExecutor(2), in
the same run, with each reader: pykestrune's read(), pykestrune's
AudioFileReader frame loop, soundfile, pedalboard and PyAV. Decoding runs
without the interpreter lock, so with two free cores a pool should take
close to half the sequential time (target: at least 1.8 times faster, as
the best peers manage).

Usage: .venv/bin/python bench/parallel_read_bench.py [--seconds 600] [--files 4] [--repeat 3]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import pykestrune as pk
from _common import best_of, load_average
from read_bench import optional, readers

RATE = 48000
TARGET = 1.8
FORMATS = [("flac", ["-c:a", "flac"]), ("mp3", ["-c:a", "libmp3lame", "-b:a", "128k"])]


def make_file(path, seconds, seed, args):
    rng = np.random.default_rng(seed)
    t = np.arange(seconds * RATE) / RATE
    signal = np.stack([0.3 * np.sin(2 * np.pi * (220 + seed) * t), 0.3 * np.sin(2 * np.pi * 330 * t)])
    signal += 0.05 * rng.standard_normal(signal.shape)
    subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "f32le", "-ar", str(RATE),
                    "-ac", "2", "-i", "-", *args, str(path)], input=signal.T.astype(np.float32).tobytes(), check=True)


def frame_loop(path, fmt):
    reader = pk.AudioFileReader(path, fmt)
    n = 0
    while (f := reader.next_frame()) is not None:
        n += f.shape[-1]
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--files", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    funcs = readers(optional("soundfile"), optional("pedalboard"), optional("av"))
    funcs.pop("ffmpeg CLI")  # a process of its own: not a thread pool's work
    funcs = {"pykestrune read()": funcs.pop("pykestrune"), "pykestrune frames": frame_loop, **funcs}
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kestrune_parallel_"))
    try:
        print(f"{args.files} x {args.seconds} s stereo files to NumPy, best of {args.repeat}, "
              f"{os.cpu_count()} CPUs; {load_average()}")
        print(f"  {'format':6s} {'reader':18s} {'sequential':>11s} {'2 threads':>10s} {'speed-up':>9s}"
              f"   (target >= {TARGET}x)")
        for fmt, enc in FORMATS:
            paths = [tmp / f"in{i}.{fmt}" for i in range(args.files)]
            for i, p in enumerate(paths):
                make_file(p, args.seconds, i, enc)
            for name, fn in funcs.items():
                if fn(paths[0], fmt) is None:
                    continue  # this reader does not take the format

                def sequential():
                    for p in paths:
                        fn(p, fmt)

                def pooled():
                    with ThreadPoolExecutor(max_workers=2) as pool:
                        list(pool.map(lambda p: fn(p, fmt), paths))

                t_seq = best_of(args.repeat, sequential)
                t_pool = best_of(args.repeat, pooled)
                print(f"  {fmt:6s} {name:18s} {t_seq:9.3f} s {t_pool:8.3f} s {t_seq / t_pool:8.2f}x", flush=True)
        print(f"  {load_average()}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
