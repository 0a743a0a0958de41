"""Writing through a pipeline sink handle against doing the same work in
sequence from Python.

Both variants take the same stereo 48 kHz float32 stream (4096-sample
buffers, cycled from a small pool made before the clock starts), apply a
gain of 0.5 and write a FLAC file:

- staged: AsyncPipelineAudioSink(FLAC writer, [gain node]) started as a
  handle; Python only pushes buffers (gain and encoder run on their own
  threads, bounded queues between them);
- sequence: Processor.gain then AudioFileWriter.write_pcm, called one after
  the other from Python.

Each run is a fresh child process, so its peak memory (ru_maxrss) is its
own; the variants take turns. The staged variant also runs with a tenth of
the length: its peak must not grow with the input (the queues bound it).
The machine's load average is printed, since the cores are shared.

Usage: python bench/sink_bench.py [--minutes 10] [--repeat 2]
"""

import argparse
import os
import subprocess
import sys
import tempfile

RATE = 48000
CHUNK = 4096

CHILD = r"""
import os, resource, sys, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
import pykestrune as k

variant, minutes, path = sys.argv[1], float(sys.argv[2]), sys.argv[3]
RATE, CHUNK = 48000, 4096
fmt = k.AudioFormat(RATE, 2, "f32")
rng = np.random.default_rng(0)
t = np.arange(CHUNK) / RATE
pool = [(0.3 * np.stack([np.sin(2 * np.pi * (220 + 20 * i) * t), np.cos(2 * np.pi * (330 + 20 * i) * t)])
         + 0.01 * rng.standard_normal((2, CHUNK))).astype(np.float32) for i in range(32)]
buffers = int(minutes * 60 * RATE) // CHUNK
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
cpu0 = time.process_time()
start = time.perf_counter()
if variant == "staged":
    writer = k.AudioFileWriter(path, "flac", input_format=fmt)
    gain = k.make_processor_node("gain", k.GainNodeConfig(fmt, 0.5))
    with k.AsyncPipelineAudioSink(writer, [gain]) as h:
        for i in range(buffers):
            h.push(k.NodeBuffer.pcm(pool[i % len(pool)], fmt))
else:
    writer = k.AudioFileWriter(path, "flac", input_format=fmt)
    gain = k.Processor.gain(fmt, 0.5)
    for i in range(buffers):
        gain.put_frame(pool[i % len(pool)])
        writer.write_pcm(gain.get_frame())
    writer.finalize()
elapsed = time.perf_counter() - start
cpu = time.process_time() - cpu0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, cpu, base, peak, os.path.getsize(path))
"""


def run(variant, minutes, directory):
    path = os.path.join(directory, f"{variant}.flac")
    out = subprocess.run([sys.executable, "-c", CHILD, variant, str(minutes), path], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{variant} failed:\n{out.stderr}")
    elapsed, cpu, base, peak, size = out.stdout.split()
    return float(elapsed), float(cpu), int(base) / 1024, int(peak) / 1024, int(size)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    print(f"{args.minutes:g} min stereo {RATE} Hz f32 in {CHUNK}-sample buffers, gain 0.5, FLAC; "
          f"load average before: {os.getloadavg()[0]:.2f}")
    print(f"{'run':>3} {'variant':>10} {'minutes':>7} {'wall s':>7} {'cpu s':>6} {'base MB':>8} {'peak MB':>8} "
          f"{'growth MB':>9} {'load':>5}")
    runs = {}  # (variant, minutes) -> [(wall s, peak growth MB)]
    with tempfile.TemporaryDirectory() as d:
        for r in range(args.repeat):
            for variant, minutes in (("staged", args.minutes), ("sequence", args.minutes),
                                     ("staged", args.minutes / 10)):
                elapsed, cpu, base, peak, _ = run(variant, minutes, d)
                print(f"{r:>3} {variant:>10} {minutes:>7g} {elapsed:>7.2f} {cpu:>6.2f} {base:>8.1f} {peak:>8.1f} "
                      f"{peak - base:>9.1f} {os.getloadavg()[0]:>5.2f}", flush=True)
                runs.setdefault((variant, minutes), []).append((elapsed, peak - base))

    def best_wall(key):
        return min(w for w, _ in runs[key])

    def worst_growth(key):
        return max(g for _, g in runs[key])

    long_staged, sequence, short_staged = ("staged", args.minutes), ("sequence", args.minutes), ("staged", args.minutes / 10)
    print(f"best wall time: staged {best_wall(long_staged):.2f} s, sequence {best_wall(sequence):.2f} s, "
          f"sequence/staged {best_wall(sequence) / best_wall(long_staged):.2f}")
    print(f"largest peak growth: staged {worst_growth(long_staged):.1f} MB for {args.minutes:g} min, "
          f"{worst_growth(short_staged):.1f} MB for {args.minutes / 10:g} min; "
          f"sequence {worst_growth(sequence):.1f} MB")


if __name__ == "__main__":
    main()
