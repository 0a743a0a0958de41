"""Calls per second of ReduceSum and ReduceMean over 4 items of 2x1024
samples, float32 and int16, next to NumPy computing the same result from the
same arrays (to float64, combine, and for int16 clip, round half away from
zero and cast back). The target is at least NumPy's rate.

A reducer call takes its NodeBuffers (they are moved), so every timed call
gets a fresh set made beforehand, outside the timing, in small batches made
just before their calls: the buffers are then as warm in the caches as the
arrays the NumPy side reuses. Both results are checked equal before timing.

Usage: .venv/bin/python bench/reducer_bench.py [--calls 2000] [--repeat 5]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's BLAS pool would only compete for the cores
import numpy as np  # noqa: E402

import pykestrune as pk  # noqa: E402
from _common import load_average  # noqa: E402

ITEMS = 4
SHAPE = (2, 1024)


def numpy_reduce(arrays, mean, scale):
    """The reducers' arithmetic in NumPy; `scale` is None for float32."""
    acc = arrays[0].astype(np.float64)
    for a in arrays[1:]:
        acc += a
    if scale is not None:
        acc /= scale  # samples as fractions of full scale
    if mean:
        acc /= len(arrays)
    if scale is None:
        return acc.astype(np.float32)
    np.clip(acc, -1.0, 1.0, out=acc)
    acc *= scale
    rounded = np.copysign(np.floor(np.abs(acc) + 0.5), acc)  # half away from zero
    return np.clip(rounded, -scale, scale - 1).astype(np.int16)


def make_arrays(dtype, seed):
    rng = np.random.default_rng(seed)
    if dtype == np.float32:
        return [(rng.standard_normal(SHAPE) * 0.3).astype(np.float32) for _ in range(ITEMS)]
    return [rng.integers(-20000, 20000, SHAPE, dtype=np.int16) for _ in range(ITEMS)]


BATCH = 8  # sets of buffers made at a time: 8 x 4 x 16 KiB at most, cache-sized


def numpy_rate(arrays, mean, scale, calls):
    start = time.perf_counter()
    for _ in range(calls):
        numpy_reduce(arrays, mean, scale)
    return calls / (time.perf_counter() - start)


def reducer_rate(reducer, arrays, fmt, calls):
    spent = 0.0
    for _ in range(calls // BATCH):
        sets = [[pk.NodeBuffer.pcm(a, fmt) for a in arrays] for _ in range(BATCH)]
        start = time.perf_counter()
        for items in sets:
            reducer(items)
        spent += time.perf_counter() - start
    return calls // BATCH * BATCH / spent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    print(f"{ITEMS} items of {SHAPE[0]}x{SHAPE[1]}, {args.calls} calls per round, best and median of "
          f"{args.repeat} rounds, {os.cpu_count()} cores, {load_average()}")

    for dtype, sample_type, scale in [(np.float32, "f32", None), (np.int16, "i16", 32768.0)]:
        fmt = pk.AudioFormat(48000, SHAPE[0], sample_type)
        arrays = make_arrays(dtype, seed=7)
        for name, reducer, mean in [("ReduceSum", pk.ReduceSum(), False), ("ReduceMean", pk.ReduceMean(), True)]:
            ours_out = reducer([pk.NodeBuffer.pcm(a, fmt) for a in arrays]).as_pcm()
            np.testing.assert_array_equal(ours_out, numpy_reduce(arrays, mean, scale), err_msg=f"{name} {sample_type}")

            ours, theirs = [], []
            for _ in range(args.repeat):
                ours.append(reducer_rate(reducer, arrays, fmt, args.calls))
                theirs.append(numpy_rate(arrays, mean, scale, args.calls))
            best_ratio = max(ours) / max(theirs)
            print(f"{name:<10} {sample_type}: ours {max(ours):9.0f} calls/s (median {statistics.median(ours):9.0f})"
                  f" | NumPy {max(theirs):9.0f} calls/s (median {statistics.median(theirs):9.0f})"
                  f" | ours/NumPy {best_ratio:5.2f}x", flush=True)
    print(load_average())


if __name__ == "__main__":
    main()
