import importlib.util
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

SAMPLE_TYPES = {
    "u8": np.uint8,
    "i16": np.int16,
    "i32": np.int32,
    "i64": np.int64,
    "f32": np.float32,
    "f64": np.float64,
}


def random_pcm(dtype, shape, seed=0):
    """Full-range random samples of the dtype (every bit pattern matters)."""
    rng = np.random.default_rng(seed)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize, dtype=np.uint8)
    arr = raw.view(dtype).reshape(shape)
    if np.issubdtype(dtype, np.floating):
        arr = np.nan_to_num(arr, nan=0.5, posinf=1.0, neginf=-1.0)
    return arr


@pytest.fixture
def sample_types():
    return SAMPLE_TYPES


# The cluster engines are optional extras (CI installs them): their tests skip cleanly without.
needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="the [dask] extra is not installed")
needs_ray = pytest.mark.skipif(importlib.util.find_spec("ray") is None, reason="the [ray] extra is not installed")


@pytest.fixture(scope="session")
def ray_local():
    """A local Ray of two CPUs for the whole run (started once: it takes seconds)."""
    ray = pytest.importorskip("ray")
    # Ray's workers import the tests' task module by name, as a user's workers import theirs.
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))}})
    yield ray
    ray.shutdown()


def errors_on_threads(work, threads=3, timeout=60):
    """Runs `work` on several threads at once, each within the deadline;
    returns the exceptions they raised."""
    errors = []

    def run():
        try:
            work()
        except Exception as e:  # noqa: BLE001 - returned to the caller
            errors.append(e)

    started = [threading.Thread(target=run) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join(timeout=timeout)
    assert not any(t.is_alive() for t in started), "a thread missed the deadline"
    return errors


def python_child(code, *args, **popen_kwargs):
    """Starts `python -c code args...` for a test that sends it Ctrl-C.

    The child gets Python's own SIGINT handling even when this process was
    started with SIGINT ignored (a background job of a non-interactive shell
    is), which Python would otherwise keep, and no KeyboardInterrupt would come."""
    return subprocess.Popen([sys.executable, "-c", code, *args],
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **popen_kwargs)
