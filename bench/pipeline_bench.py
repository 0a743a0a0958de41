"""Throughput of AsyncDynPipeline: buffers per second through 1, 2 and 4
stages of native identity nodes, native gain nodes and Python pass-through
nodes, next to the same Python node objects driven by plain Python threads
joined by queue.Queue (the obvious way to write it without this library).

Every run pushes all buffers (stereo float32 planar, 1024 samples each),
flushes and drains the output; buffers are made before the clock starts.
Each figure is the best of --repeat runs, all measured in this one process,
the variants taking turns.

Usage: python bench/pipeline_bench.py [--buffers 5000] [--repeat 3]
"""

import argparse
import collections
import os
import queue
import threading
import time

# NumPy's BLAS threads are not needed here and would compete for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pykestrune as k  # noqa: E402

RATE = 48000
SAMPLES = 1024
STAGE_COUNTS = (1, 2, 4)
FMT = k.AudioFormat(RATE, 2, "f32")


class PassThrough:
    """The Python node both drivers run: hands every buffer on unchanged."""

    def __init__(self):
        self.q = collections.deque()

    def push(self, buf):
        if buf is not None:
            self.q.append(buf)

    def flush(self):
        pass

    def pull(self):
        return self.q.popleft() if self.q else None


def make_buffers(n):
    pcm = np.random.default_rng(0).standard_normal((2, SAMPLES)).astype(np.float32)
    return [k.NodeBuffer.pcm(pcm, FMT) for _ in range(n)]


def identity_node():
    return k.make_identity_node("pcm")


def gain_node():
    return k.make_processor_node("gain", k.GainNodeConfig(FMT, 0.5))


def python_node():
    return k.make_python_node(PassThrough(), "pcm", "pcm")


def run_pipeline(make_node, stages, buffers):
    p = k.AsyncDynPipeline([make_node() for _ in range(stages)])
    start = time.perf_counter()
    for b in buffers:
        p.push(b)
    p.flush()
    got = 0
    while p.get() is not None:
        got += 1
    elapsed = time.perf_counter() - start
    del p
    assert got == len(buffers), (got, len(buffers))
    return elapsed


def run_threads(stages, buffers):
    """One thread per node, queue.Queue between them, None ends the stream."""
    nodes = [PassThrough() for _ in range(stages)]
    queues = [queue.Queue() for _ in range(stages + 1)]

    def worker(node, q_in, q_out):
        while True:
            item = q_in.get()
            if item is None:
                node.flush()
            else:
                node.push(item)
            while (out := node.pull()) is not None:
                q_out.put(out)
            if item is None:
                q_out.put(None)
                return

    threads = [threading.Thread(target=worker, args=(nodes[i], queues[i], queues[i + 1])) for i in range(stages)]
    for t in threads:
        t.start()
    start = time.perf_counter()
    first, last = queues[0], queues[-1]
    for b in buffers:
        first.put(b)
    first.put(None)
    got = 0
    while last.get() is not None:
        got += 1
    elapsed = time.perf_counter() - start
    for t in threads:
        t.join()
    assert got == len(buffers), (got, len(buffers))
    return elapsed


def best_rates(runs, n, repeat):
    """Best buffers/s of each run; the runs take turns, so that a busy
    moment of the machine does not fall on one of them only."""
    best = [0.0] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            best[i] = max(best[i], n / run(make_buffers(n)))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--buffers", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, repeat = args.buffers, args.repeat
    print(f"{n} buffers of 2x{SAMPLES} float32 per run, best of {repeat}; figures in buffers/s")
    print(f"{'stages':>6} | {'identity':>9} {'hops/s':>10} | {'gain':>9} {'gain/id':>7} | "
          f"{'py nodes':>9} {'py threads':>10} {'nodes/threads':>13}")
    for stages in STAGE_COUNTS:
        ident, gain, py_nodes, py_threads = best_rates([
            lambda b: run_pipeline(identity_node, stages, b),
            lambda b: run_pipeline(gain_node, stages, b),
            lambda b: run_pipeline(python_node, stages, b),
            lambda b: run_threads(stages, b),
        ], n, repeat)
        print(f"{stages:>6} | {ident:>9.0f} {ident * stages:>10.0f} | {gain:>9.0f} {gain / ident:>7.2f} | "
              f"{py_nodes:>9.0f} {py_threads:>10.0f} {py_nodes / py_threads:>13.2f}", flush=True)


if __name__ == "__main__":
    main()
