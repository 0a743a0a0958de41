"""What the benchmark scripts share (not a benchmark itself)."""

import os
import time


def load_average():
    """The machine's 1, 5 and 15 minute load: figures from a shared machine mean little without it."""
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def optional(name):
    """The peer module `name`, or None (said on stderr) when the bench extra lacks it."""
    import importlib
    import sys

    try:
        return importlib.import_module(name)
    except ImportError:
        print(f"{name} not installed (the bench extra, scripts/setup.sh): its column is left out", file=sys.stderr)
        return None


def cpu_seconds():
    """CPU time of this process (all its threads) and of its waited-for children.

    On a loaded shared machine it moves with the work done, where the wall
    clock also counts the time other processes held the cores."""
    import resource

    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best_of(repeat, fn, clock=time.perf_counter):
    """The shortest of `repeat` timed calls of fn, in seconds of `clock`."""
    best = None
    for _ in range(repeat):
        t0 = clock()
        fn()
        dt = clock() - t0
        best = dt if best is None else min(best, dt)
    return best


def swinging_tone(seconds, rate):
    """Stereo float32 (channels, samples): a tone whose level swings through
    a compressor's threshold, plus a little noise."""
    import numpy as np

    n = int(seconds * rate)
    t = np.arange(n, dtype=np.float64) / rate
    rng = np.random.default_rng(1)
    env = 0.05 + 0.9 * (0.5 + 0.5 * np.sin(2 * np.pi * 0.5 * t))
    left = env * np.sin(2 * np.pi * 440.0 * t) + 0.01 * rng.standard_normal(n)
    right = env * np.sin(2 * np.pi * 660.0 * t) + 0.01 * rng.standard_normal(n)
    return np.stack([left, right]).astype(np.float32)
