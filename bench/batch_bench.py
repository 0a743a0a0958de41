"""Batch transcoding: a corpus of stereo WAV files (default 40 x 30 s at
44.1 kHz) to 16 kHz mono Opus and FLAC, side by side in one run:

- "sequential": a plain loop of pykestrune.read / pykestrune.write;
- "process pool script": the same per-file function mapped over a plain
  concurrent.futures.ProcessPoolExecutor, written the obvious way;
- batch.transcode on each engine: threads, processes, dask, ray (the
  cluster ones when their extras are installed).

Each variant runs in a fresh child process, which reports its wall time,
its start-up time (pool or cluster ready, included in the wall time), the
time once started (for Dask and Ray: a second batch on the running cluster)
and the peak memory of its whole process tree (RSS sampled every 20 ms).
The machine is shared: the load average is printed before and after.

Usage: .venv/bin/python bench/batch_bench.py [--files 40] [--seconds 30] [--workers 2]
"""

import argparse
import json
import os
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


class TreeMemory:
    """Peak RSS of this process and all its descendants, sampled in a thread."""

    def __init__(self):
        import psutil

        self.me = psutil.Process()
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import psutil

        while not self.stop.wait(0.02):
            total = 0
            for p in [self.me, *self.me.children(recursive=True)]:
                try:
                    total += p.memory_info().rss
                except psutil.Error:
                    pass
            self.peak = max(self.peak, total)

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak / 2**20


def child(variant, corpus, out, fmt, workers):
    """One variant in this (fresh) process: prints its figures as JSON."""
    from pykestrune import batch

    files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus))
    jobs = [(f, os.path.join(out, os.path.basename(f)[:-4] + "." + fmt), fmt) for f in files]
    memory = TreeMemory()
    t0 = time.perf_counter()
    startup = warm = None
    if variant == "sequential":
        for job in jobs:
            convert(job)
    elif variant == "process pool script":
        with ProcessPoolExecutor(workers) as pool:
            list(pool.map(convert, jobs))
    elif variant in ("threads", "processes"):
        report = batch.transcode(corpus, out, to=fmt, sample_rate=16000, channels=1, engine=variant, workers=workers)
        assert report.ok, report.summary()
    else:
        cluster, close = start_cluster(variant, workers)
        startup = time.perf_counter() - t0
        try:
            report = batch.transcode(corpus, out, to=fmt, sample_rate=16000, channels=1, engine=variant,
                                     cluster=cluster)
            assert report.ok, report.summary()
            t1 = time.perf_counter()  # again on the running cluster: the time once started
            report = batch.transcode(corpus, out, to=fmt, sample_rate=16000, channels=1, engine=variant,
                                     cluster=cluster)
            warm = time.perf_counter() - t1
        finally:
            close()
        wall = t1 - t0
        print(json.dumps(dict(wall=wall, startup=startup, warm=warm, peak_mb=memory.close())))
        return
    print(json.dumps(dict(wall=time.perf_counter() - t0, startup=None, warm=None, peak_mb=memory.close())))


def start_cluster(variant, workers):
    """A local cluster made ready as a user would, with one trivial task run on it."""
    if variant == "dask":
        import distributed

        local = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1",
                                         dashboard_address=None)
        client = distributed.Client(local)
        client.submit(abs, -1).result()
        return client, lambda: (client.close(), local.close())
    import ray

    ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False)
    ray.get(ray.remote(lambda: None).remote())
    return None, ray.shutdown


def available(variant):
    import importlib.util

    return {"dask": "distributed", "ray": "ray"}.get(variant) is None or \
        importlib.util.find_spec({"dask": "distributed", "ray": "ray"}[variant]) is not None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--workers", type=int, default=2)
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
        print(f"{args.files} stereo {args.seconds:g} s WAV files at {RATE} Hz -> 16 kHz mono; "
              f"{args.workers} workers", flush=True)
        for fmt in args.formats:
            print(f"\n{fmt}:\n{'variant':22} {'wall s':>7} {'x seq':>6} {'vs pool':>8} {'start s':>8} "
                  f"{'started s':>9} {'peak MiB':>9}", flush=True)
            figures = {}
            for variant in VARIANTS:
                if not available(variant):
                    print(f"{variant:22} (extra not installed)")
                    continue
                out = os.path.join(tmp, f"out-{fmt}-{variant.replace(' ', '-')}")
                os.mkdir(out)
                done = subprocess.run([sys.executable, __file__, "--child", variant, corpus, out, fmt,
                                       str(args.workers)], capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"{variant:22} failed: {done.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                f = figures[variant] = json.loads(done.stdout.strip().splitlines()[-1])
                busy = f["warm"] if f["warm"] is not None else f["wall"]
                seq = figures.get("sequential", {}).get("wall")
                pool = figures.get("process pool script", {}).get("wall")
                print(f"{variant:22} {f['wall']:7.2f} {seq / busy if seq else 0:6.2f} "
                      f"{busy / pool if pool else 0:8.2f} "
                      f"{'' if f['startup'] is None else format(f['startup'], '.2f'):>8} "
                      f"{'' if f['warm'] is None else format(f['warm'], '.2f'):>9} {f['peak_mb']:9.0f}", flush=True)
            seq = figures.get("sequential", {}).get("wall")
            if seq:
                print(f"(sequential: {audio / seq:.0f} s of audio per second; x seq and vs pool use the "
                      "time once started for Dask and Ray)")
    print(f"\nend: {load_average()}", flush=True)


if __name__ == "__main__":
    main()
