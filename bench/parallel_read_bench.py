"""Reading several files at once from a Python thread pool.

Reads four 10-minute stereo FLAC files to NumPy arrays through
AudioFileReader, once one after the other and once from a
ThreadPoolExecutor(max_workers=2), in the same run. Decoding runs without
the interpreter lock, so on a machine with two free cores the pool should
take well under the sequential time (target: at least 1.6 times faster).

Usage: .venv/bin/python bench/parallel_read_bench.py [--seconds 600] [--files 4] [--repeat 3]
"""
import argparse
import os
import pathlib
import shutil
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import pykestrune as pk
from files_bench import best_of

RATE = 48000
TARGET = 1.6


def make_flac(path, seconds, seed):
    rng = np.random.default_rng(seed)
    fmt = pk.AudioFormat(RATE, 2, "i16", planar=False)
    w = pk.AudioFileWriter(path, "flac", input_format=fmt, compression_level=5)
    t = np.arange(RATE * 10) / RATE
    for start in range(0, seconds, 10):
        tone = 0.3 * np.sin(2 * np.pi * (220 + 20 * start) * t)
        noise = 0.05 * rng.standard_normal((t.size, 2))
        w.write_pcm(np.round((tone[:, None] + noise) * 32767).astype(np.int16))
    w.finalize()


def read_all(path):
    reader = pk.AudioFileReader(path, "flac")
    frames = []
    while (f := reader.next_frame()) is not None:
        frames.append(f)
    return sum(f.shape[1] for f in frames)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--files", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kestrune_parallel_"))
    try:
        paths = [tmp / f"in{i}.flac" for i in range(args.files)]
        for i, p in enumerate(paths):
            make_flac(p, args.seconds, i)
        expected = args.seconds * RATE * len(paths)

        def sequential():
            assert sum(read_all(p) for p in paths) == expected

        def pooled():
            with ThreadPoolExecutor(max_workers=2) as pool:
                assert sum(pool.map(read_all, paths)) == expected

        t_seq = best_of(args.repeat, sequential)
        c0 = time.process_time()
        t_pool = best_of(args.repeat, pooled)
        cpu_pool = (time.process_time() - c0) / args.repeat
        ratio = t_seq / t_pool
        print(f"{len(paths)} x {args.seconds} s stereo FLAC to NumPy, best of {args.repeat}, "
              f"{os.cpu_count()} CPUs")
        print(f"one after the other  {t_seq:8.3f} s")
        print(f"2-thread pool        {t_pool:8.3f} s  (CPU {cpu_pool:.3f} s per run: "
              f"{cpu_pool / t_pool:.2f} cores busy; a loaded machine caps this)")
        print(f"pool speed-up        {ratio:8.2f}x  (target >= {TARGET}x on 2 free cores)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
