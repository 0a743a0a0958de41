"""One stream to three FLAC files: through ParallelAudioWriter, and through
three AudioFileWriters one after the other, on the same 1024-sample frames
of stereo 48 kHz (10 minutes by default). The parallel writer is meant to be
at least 1.5 times faster on two cores.

Each round runs both ways (alternating which goes first) and prints wall and
process CPU times, the ratio, and the load average: on a shared machine the
CPU times show what the fan-out costs beyond the encoding even when the
wall-clock ratio is squeezed by other work. When the core benchmark program
is built (build/core/parallel_writer_bench) it runs too, for the same
comparison without Python in the loop.

Usage: .venv/bin/python bench/parallel_writer_bench.py [--seconds 600] [--repeat 3]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's BLAS pool would only compete for the cores
import numpy as np  # noqa: E402

import pykestrune as pk  # noqa: E402
from _common import load_average  # noqa: E402

RATE = 48000
FRAME = 1024
FORMAT = pk.AudioFormat(RATE, 2, "i16", planar=False)  # FLAC takes packed integers
CORE_BENCH = pathlib.Path(__file__).resolve().parents[1] / "build" / "core" / "parallel_writer_bench"


def make_frames(seconds):
    n = seconds * RATE
    t = np.arange(n, dtype=np.float64) / RATE
    rng = np.random.default_rng(1)
    pcm = np.stack([0.3 * np.sin(2 * np.pi * f * t) + 0.05 * rng.standard_normal(n) for f in (440.0, 550.0)], axis=1)
    pcm = (pcm * 32767).astype(np.int16)
    return [pcm[i:i + FRAME] for i in range(0, n, FRAME)]


def flac_writers(directory, prefix):
    return [pk.AudioFileWriter(directory / f"{prefix}{i}.flac", "flac", input_format=FORMAT) for i in range(3)]


def sequential(frames, directory):
    writers = flac_writers(directory, "s")
    for frame in frames:
        for w in writers:
            w.write_pcm(frame)
    for w in writers:
        w.finalize()


def parallel(frames, directory):
    pw = pk.ParallelAudioWriter(flac_writers(directory, "p"))
    for frame in frames:
        pw.push(pk.NodeBuffer.pcm(frame, FORMAT))
    pw.finalize()


def timed(fn, *args):
    wall, cpu = time.perf_counter(), time.process_time()
    fn(*args)
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    frames = make_frames(args.seconds)
    print(f"3 FLAC writers, {args.seconds} s stereo 48 kHz in {FRAME}-sample frames, {os.cpu_count()} cores, {load_average()}")
    ratios = []
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        for round_no in range(args.repeat):
            order = [("sequential", sequential), ("parallel", parallel)]
            if round_no % 2:
                order.reverse()
            times = {name: timed(fn, frames, directory) for name, fn in order}
            (sw, sc), (pw, pc) = times["sequential"], times["parallel"]
            ratios.append(sw / pw)
            print(f"  sequential {sw:.2f} s (cpu {sc:.2f} s), ParallelAudioWriter {pw:.2f} s (cpu {pc:.2f} s), "
                  f"ratio {sw / pw:.2f}; {load_average()}", flush=True)
    print(f"ratio median {statistics.median(ratios):.2f}, best {max(ratios):.2f} (target >= 1.5 on an idle 2-core machine)")

    if CORE_BENCH.exists():
        print("core only:", flush=True)
        subprocess.run([str(CORE_BENCH), str(args.seconds)], check=True)


if __name__ == "__main__":
    main()
