"""What the benchmark scripts share (not a benchmark itself)."""

import os


def load_average():
    """The machine's 1, 5 and 15 minute load: figures from a shared machine mean little without it."""
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())
