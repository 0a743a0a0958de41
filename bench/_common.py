"""What the benchmark scripts share (not a benchmark itself)."""

import os
import time


def load_average():
    """The machine's 1, 5 and 15 minute load: figures from a shared machine mean little without it."""
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def best_of(repeat, fn):
    """The shortest of `repeat` timed calls of fn, in seconds."""
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best
