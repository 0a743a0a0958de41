"""Memory and time of AsyncDynRunner on long inputs: a WAV file (reader) ->
gain 0.5 -> MP3 (identity node and MP3 writer in a pipeline sink), over
generated inputs of 1, 10 and 60 minutes of stereo 48 kHz.

Each run happens in a child process of its own, which reports its peak
resident set size: the runner keeps a bounded number of buffers in flight,
so the 60-minute peak should stay within 64 MB of the 1-minute peak. The
10-minute run's wall time is printed beside
`ffmpeg -threads 1 -i in.wav -af volume=0.5 -c:a libmp3lame out.mp3` on the
same file (target: at most 1.10 times FFmpeg's time; encoding dominates
both), the two taking turns --repeat times, best of each.

Usage: python bench/runner_bench.py [--minutes 1,10,60] [--repeat 2] [--dir DIR]
"""

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from _common import load_average

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

RATE = 48000
CHILD = """
import resource, sys, time
import pykestrune as k

wav, mp3 = sys.argv[1], sys.argv[2]
fmt = k.AudioFormat(48000, 2, "f32")
writer = k.AudioFileWriter(mp3, "mp3", input_format=fmt)
if hasattr(k, "AsyncPipelineAudioSink"):
    sink = k.AsyncPipelineAudioSink(writer, [k.make_processor_node("identity", k.IdentityNodeConfig("pcm"))])
    nodes = [k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))]
else:  # the writer as a plain Python sink, the identity node in the runner
    sink = writer
    nodes = [k.make_processor_node("gain", k.GainNodeConfig(gain=0.5)),
             k.make_processor_node("identity", k.IdentityNodeConfig("pcm"))]
runner = k.AsyncDynRunner(k.AudioFileReader(wav, "wav"), nodes, sink)
start = time.perf_counter()
runner.run()
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write_wav(path, minutes):
    """A stereo 16-bit WAV of two tones, written a second at a time."""
    import numpy as np

    import pykestrune as k

    writer = k.AudioFileWriter(str(path), "wav", input_format=k.AudioFormat(RATE, 2, "f32"))
    t = np.arange(RATE) / RATE
    second = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.4 * np.sin(2 * np.pi * 660 * t)]).astype(np.float32)
    for _ in range(int(minutes * 60)):
        writer.write_pcm(second)
    writer.finalize()


def run_runner(wav, mp3):
    """(wall seconds, peak RSS in MB) of one runner run in a fresh process."""
    out = subprocess.run([sys.executable, "-c", CHILD, str(wav), str(mp3)], capture_output=True, text=True,
                         check=True)
    seconds, rss_kb = out.stdout.split()
    return float(seconds), int(rss_kb) / 1024


def run_ffmpeg(wav, mp3):
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", str(wav), "-af", "volume=0.5",
                    "-c:a", "libmp3lame", str(mp3)], check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", default="1,10,60")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--dir", default=None, help="where the generated files go (default: a temporary directory)")
    args = ap.parse_args()
    minutes = [float(m) for m in args.minutes.split(",")]

    with tempfile.TemporaryDirectory(prefix="kestrune_runner_bench_", dir=args.dir) as d:
        d = pathlib.Path(d)
        print(f"{load_average()} before")
        print(f"{'input':>8s} {'wav MB':>8s} {'mp3 MB':>8s} {'wall s':>8s} {'x real time':>12s} {'peak RSS MB':>12s}")
        peaks, walls = {}, {}
        for m in minutes:
            wav, mp3 = d / f"in_{m:g}.wav", d / f"out_{m:g}.mp3"
            write_wav(wav, m)
            wall, peak = run_runner(wav, mp3)
            peaks[m], walls[m] = peak, wall
            print(f"{m:6g} m {wav.stat().st_size / 1e6:8.1f} {mp3.stat().st_size / 1e6:8.1f} {wall:8.2f} "
                  f"{m * 60 / wall:12.1f} {peak:12.1f}")
            if m != 10:
                wav.unlink()
            mp3.unlink()
        if len(peaks) > 1:
            lo, hi = min(peaks), max(peaks)
            growth = peaks[hi] - peaks[lo]
            print(f"peak RSS {hi:g} min - {lo:g} min: {growth:+.1f} MB (bound: 64 MB) "
                  f"{'OK' if growth <= 64 else 'OVER'}")

        wav = d / "in_10.wav"
        if wav.exists() and shutil.which("ffmpeg"):
            ours, theirs = [], []
            for _ in range(args.repeat):
                ours.append(run_runner(wav, d / "ours.mp3")[0])
                theirs.append(run_ffmpeg(wav, d / "ffmpeg.mp3"))
            ratio = min(ours) / min(theirs)
            print(f"10 min: runner {min(ours):.2f} s, ffmpeg -threads 1 {min(theirs):.2f} s, ratio {ratio:.2f} "
                  f"(target <= 1.10) {'OK' if ratio <= 1.10 else 'OVER'}")
        print(f"{load_average()} after")
        print(f"(this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB peak)")


if __name__ == "__main__":
    main()
