"""Batch transcoding: a corpus of stereo WAV files (default 40 x 30 s at
44.1 kHz) to 16 kHz mono Opus and FLAC, side by side in one run:

- "sequential": a plain loop of pykestrune.read / pykestrune.write;
- "process pool script": the same per-file function mapped over a plain
  concurrent.futures.ProcessPoolExecutor, written the obvious way;
- batch.transcode on each engine: threads, processes, dask, ray (the
  cluster ones when their extras are installed; their local clusters are
  started as the engines start them).

Each variant runs in a fresh child process, `--repeat` times, the variants
taking turns so that a change in the machine's load falls on all of them;
the median and the best are shown. Per variant: the wall time of the batch (for the
pools, starting them included); the start-up time (a fresh engine or
cluster made ready and one trivial task run on it); for Dask and Ray the
time once started (a second batch on the running cluster); the CPU time
and the peak memory of its whole process tree (the sum of each process's
own peak, sampled from this process). The machine is
shared: the load average is printed before and after.

Usage: .venv/bin/python bench/batch_bench.py [--files 40] [--seconds 30] [--workers 2] [--repeat 3]

On a shared Linux machine with autogroup scheduling, nice alone takes no
CPU from other sessions' work; give the run a session and a group of its own:
    setsid sh -c 'echo -20 > /proc/self/autogroup; exec nice -n -10 .venv/bin/python bench/batch_bench.py'
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor

from _common import load_average, swinging_tone

RATE = 44100
VARIANTS = ["sequential", "process pool script", "threads", "processes", "dask", "ray"]


def convert(args):
    """The obvious per-file function a user writes."""
    import pykestrune

    src, dst, fmt = args
    pcm, rate = pykestrune.read(src, resample_to=16000, channels=1)
    if fmt == "opus":  # an Ogg Opus file stores 48 kHz
        from pykestrune import batch
        pcm, rate = batch.resample(pcm, rate, 48000), 48000
    pykestrune.write(dst, pcm, rate)


class TreeUsage:
    """Memory and CPU time of a process and all its descendants, sampled
    every 0.25 s in a thread of this one (sampling a tree of Ray's processes
    costs milliseconds of CPU, which a finer interval takes from the variant
    measured). Memory is the sum of each process's own peak RSS (the
    kernel's high-water mark); a process that ends between two samples
    loses at most its last 0.25 s of CPU."""

    INTERVAL = 0.25

    def __init__(self, pid):
        import psutil

        self.root = psutil.Process(pid)
        self.peak = {}  # pid -> its peak RSS in bytes
        self.cpu = {}  # pid -> its CPU seconds when last seen
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import psutil

        while not self.stop.wait(self.INTERVAL):
            try:
                tree = [self.root, *self.root.children(recursive=True)]
            except psutil.Error:
                continue
            for p in tree:
                try:
                    times = p.cpu_times()
                    with open(f"/proc/{p.pid}/status") as status:
                        hwm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
                except (psutil.Error, OSError, StopIteration):
                    continue
                self.cpu[p.pid] = times.user + times.system
                self.peak[p.pid] = max(self.peak.get(p.pid, 0), hwm)

    def close(self):
        """(peak MiB, CPU seconds)."""
        self.stop.set()
        self.thread.join()
        return sum(self.peak.values()) / 2**20, sum(self.cpu.values())


def startup(variant, corpus, workers):
    """Seconds to make a fresh engine of `variant` ready and run one trivial task on it."""
    from pykestrune import batch

    one = os.path.join(corpus, sorted(os.listdir(corpus))[0])
    t0 = time.perf_counter()
    if variant == "process pool script":
        with ProcessPoolExecutor(workers) as pool:
            list(pool.map(os.path.getsize, [one]))
    else:
        batch.map_files(os.path.getsize, one, engine=variant, workers=workers)
    return time.perf_counter() - t0


def child(variant, corpus, out, fmt, workers):
    """One variant in this (fresh) process: prints its figures as JSON."""
    import numpy  # noqa: F401 - a user's script has it; the library's first read would import it in the timing

    from pykestrune import batch

    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
    jobs = [(f, os.path.join(out, os.path.basename(f)[:-4] + "." + fmt), fmt) for f in files]
    figures = dict(startup=None, warm=None)
    options = dict(to=fmt, sample_rate=16000, channels=1, engine=variant)
    if variant in ("dask", "ray"):
        t0 = time.perf_counter()
        cluster, close = start_cluster(variant, workers)
        figures["startup"] = time.perf_counter() - t0
        try:
            report = batch.transcode(corpus, out, cluster=cluster, **options)
            assert report.ok, report.summary()
            figures["wall"] = time.perf_counter() - t0
            t1 = time.perf_counter()  # again on the running cluster: the time once started
            report = batch.transcode(corpus, out, cluster=cluster, **options)
            figures["warm"] = time.perf_counter() - t1
            assert report.ok, report.summary()
        finally:
            close()
    else:
        if variant != "sequential":
            figures["startup"] = startup(variant, corpus, workers)
        t0 = time.perf_counter()
        if variant == "sequential":
            for job in jobs:
                convert(job)
        elif variant == "process pool script":
            with ProcessPoolExecutor(workers) as pool:
                list(pool.map(convert, jobs))
        else:
            report = batch.transcode(corpus, out, workers=workers, **options)
            assert report.ok, report.summary()
        figures["wall"] = time.perf_counter() - t0
    print(json.dumps(figures))


def start_cluster(variant, workers):
    """A local cluster made ready as the engine makes one, with one trivial task run on it."""
    from pykestrune import _engines

    if variant == "dask":
        import distributed

        local = _engines.local_dask_cluster(workers)
        client = distributed.Client(local)
        client.submit(abs, -1).result()
        return client, lambda: (client.close(), local.close())
    import ray

    _engines.start_local_ray(workers)
    ray.get(ray.remote(lambda: None).remote())
    return None, ray.shutdown


def run_child(variant, corpus, out, fmt, workers):
    """Runs one variant in a fresh process: its figures, with its tree's CPU time and peak memory."""
    proc = subprocess.Popen([sys.executable, __file__, "--child", variant, corpus, out, fmt, str(workers)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    usage = TreeUsage(proc.pid)
    stdout, stderr = proc.communicate()
    peak, cpu = usage.close()
    if proc.returncode != 0:
        return dict(error=(stderr.strip().splitlines() or ["?"])[-1])
    figures = json.loads(stdout.strip().splitlines()[-1])
    return dict(figures, peak_mb=peak, cpu=cpu)


def available(variant):
    import importlib.util

    return {"dask": "distributed", "ray": "ray"}.get(variant) is None or \
        importlib.util.find_spec({"dask": "distributed", "ray": "ray"}[variant]) is not None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--formats", nargs="+", default=["opus", "flac"], choices=["opus", "flac"])
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        variant, corpus, out, fmt, workers = args.child
        child(variant, corpus, out, fmt, int(workers))
        return

    import pykestrune

    print(f"start: {load_average()} ({os.cpu_count()} CPUs; a shared machine)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus")
        os.mkdir(corpus)
        pcm = swinging_tone(args.seconds, RATE)
        for i in range(args.files):
            pykestrune.write(os.path.join(corpus, f"{i:03d}.wav"), pcm, RATE)
        audio = args.files * args.seconds
        variants = [v for v in VARIANTS if available(v)]
        print(f"{args.files} stereo {args.seconds:g} s WAV files at {RATE} Hz -> 16 kHz mono; "
              f"{args.workers} workers; median and best of {args.repeat} runs"
              + "".join(f"; {v}: extra not installed" for v in VARIANTS if v not in variants), flush=True)
        for fmt in args.formats:
            runs = {v: [] for v in variants}
            errors = {}
            for _ in range(args.repeat):
                for variant in variants:
                    out = os.path.join(tmp, f"out-{fmt}-{variant.replace(' ', '-')}")
                    os.makedirs(out, exist_ok=True)
                    f = run_child(variant, corpus, out, fmt, args.workers)
                    if "error" in f:
                        errors[variant] = f["error"]
                        continue
                    runs[variant].append(f)
            print(f"\n{fmt}:\n{'variant':20} {'wall s':>7} {'x seq':>6} {'vs pool':>8} {'best s':>7} {'best vs pool':>12} "
                  f"{'start s':>8} {'started s':>9} {'CPU s':>6} {'peak MiB':>9}", flush=True)
            for rs in runs.values():
                for r in rs:  # the batch's own time: once started for Dask and Ray
                    r["busy"] = r["warm"] if r["warm"] is not None else r["wall"]
            median = {v: {k: statistics.median(r[k] for r in rs) if rs[0][k] is not None else None
                          for k in ("wall", "busy", "startup", "warm", "cpu")}
                      | {"best": min(r["busy"] for r in rs), "peak_mb": max(r["peak_mb"] for r in rs)}
                      for v, rs in runs.items() if rs}
            seq = median.get("sequential", {}).get("wall")
            pool = median.get("process pool script", {})
            for variant in variants:
                if variant in errors:
                    print(f"{variant:20} failed: {errors[variant]}", flush=True)
                if variant not in median:
                    continue
                f = median[variant]
                print(f"{variant:20} {f['wall']:7.2f} {seq / f['busy'] if seq else 0:6.2f} "
                      f"{f['busy'] / pool['busy'] if pool else 0:8.2f} {f['best']:7.2f} "
                      f"{f['best'] / pool['best'] if pool else 0:12.2f} "
                      f"{'' if f['startup'] is None else format(f['startup'], '.2f'):>8} "
                      f"{'' if f['warm'] is None else format(f['warm'], '.2f'):>9} {f['cpu']:6.1f} "
                      f"{f['peak_mb']:9.0f}", flush=True)
            if seq:
                print(f"(sequential: {audio / seq:.0f} s of audio per second; x seq and vs pool: medians, best: the "
                      "fastest run, both of the time once started for Dask and Ray; CPU s and peak MiB: the whole "
                      "process tree, both batches for Dask and Ray)")
    print(f"\nend: {load_average()}", flush=True)


if __name__ == "__main__":
    main()
