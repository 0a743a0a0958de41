"""Memory and time of AsyncDynRunner on long inputs: a WAV file (an
AudioFileReader as the source) -> gain 0.5 -> MP3 at 192 kbit/s (an
AudioFileWriter as the sink), over generated inputs of 1, 10 and 60 minutes
of stereo 48 kHz 16-bit. Both ends are native: no frame passes through
Python.

Each run happens in a child process of its own, which reports its peak
resident set size: the runner keeps a bounded number of buffers in flight,
so the 60-minute peak should stay within 64 MB of the 1-minute peak. On the
10-minute file the whole child process (interpreter start and import
included) is timed beside the ffmpeg command line doing the same job,
`ffmpeg -i in.wav -af volume=0.5 -c:a libmp3lame -b:a 192k out.mp3`, the
two taking turns --repeat times, minimum of each (target: at most 0.90
times the command line's time). Their CPU time (user + system, all
threads) is printed beside: on a loaded machine a process of two busy
threads gets more of the cores than one of a single thread, so the wall
ratio flatters us there, while the CPU ratio does not depend on the load. The same child with the writer inside a
pipeline sink (an identity node in front) is timed too, for comparison.

Usage: python bench/runner_bench.py [--minutes 1,10,60] [--repeat 5] [--dir DIR]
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

from _common import cpu_seconds, load_average

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

RATE = 48000
BITRATE = 192000
CHILD = """
import resource, sys, time
import pykestrune as k

wav, mp3, bitrate, sink_kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
writer = k.AudioFileWriter(mp3, "mp3", input_format=k.AudioFormat(48000, 2, "f32"), bitrate=bitrate)
sink = writer if sink_kind == "writer" else k.AsyncPipelineAudioSink(writer, [k.make_identity_node("pcm")])
runner = k.AsyncDynRunner(k.AudioFileReader(wav, "wav"), [k.make_processor_node("gain", k.GainNodeConfig(gain=0.5))],
                          sink)
start = time.perf_counter()
runner.run()
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write_wav(path, minutes):
    """A stereo 16-bit WAV of two tones, written a second at a time."""
    import numpy as np

    import pykestrune as k

    writer = k.AudioFileWriter(str(path), "wav", input_format=k.AudioFormat(RATE, 2, "f32"))  # 16-bit samples
    t = np.arange(RATE) / RATE
    second = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.4 * np.sin(2 * np.pi * 660 * t)]).astype(np.float32)
    for _ in range(int(minutes * 60)):
        writer.write_pcm(second)
    writer.finalize()


def timed_child(argv):
    """(wall seconds, CPU seconds, stdout) of one child process."""
    cpu0, start = cpu_seconds(), time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True, check=True)
    return time.perf_counter() - start, cpu_seconds() - cpu0, out.stdout


def run_runner(wav, mp3, sink_kind="writer"):
    """(whole process seconds, its CPU seconds, seconds inside run(), peak RSS in MB) of one runner run in a
    fresh process."""
    whole, cpu, out = timed_child([sys.executable, "-c", CHILD, str(wav), str(mp3), str(BITRATE), sink_kind])
    seconds, rss_kb = out.split()
    return whole, cpu, float(seconds), int(rss_kb) / 1024


def run_ffmpeg(wav, mp3):
    """(wall seconds, CPU seconds) of the ffmpeg command line."""
    whole, cpu, _ = timed_child(["ffmpeg", "-v", "error", "-y", "-i", str(wav), "-af", "volume=0.5", "-c:a",
                                 "libmp3lame", "-b:a", f"{BITRATE // 1000}k", str(mp3)])
    return whole, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", default="1,10,60")
    ap.add_argument("--repeat", type=int, default=5)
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
            wall, _, _, peak = run_runner(wav, mp3)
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
            print(f"{load_average()} before the 10-minute comparison")
            ours, inside, in_sink, theirs = [], [], [], []
            for _ in range(args.repeat):
                whole, cpu, run_s, _ = run_runner(wav, d / "ours.mp3")
                ours.append((whole, cpu))
                inside.append(run_s)
                in_sink.append(run_runner(wav, d / "sink.mp3", "pipeline-sink")[:2])
                theirs.append(run_ffmpeg(wav, d / "ffmpeg.mp3"))
            best = {name: (min(w for w, _ in runs), min(c for _, c in runs))
                    for name, runs in (("ours", ours), ("in_sink", in_sink), ("theirs", theirs))}
            print(f"10 min WAV -> gain -> MP3 {BITRATE // 1000}k, whole process, min of {args.repeat}: wall s, CPU s")
            print(f"  runner, reader and writer objects  {best['ours'][0]:6.2f} {best['ours'][1]:6.2f} "
                  f"(run() {min(inside):.2f} s)")
            print(f"  runner, writer in a pipeline sink  {best['in_sink'][0]:6.2f} {best['in_sink'][1]:6.2f}")
            print(f"  ffmpeg command line                {best['theirs'][0]:6.2f} {best['theirs'][1]:6.2f}")
            ratio = best["ours"][0] / best["theirs"][0]
            print(f"  wall ratio {ratio:.3f} (target <= 0.90) {'OK' if ratio <= 0.90 else 'OVER'}, "
                  f"CPU ratio {best['ours'][1] / best['theirs'][1]:.3f}")
        print(f"{load_average()} after")
        print(f"(this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB peak)")


if __name__ == "__main__":
    main()
