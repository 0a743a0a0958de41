"""Tasks that batch tests send to worker processes (importable there by name)."""

import ctypes
import os
import sys
import time
from pathlib import Path

KILLED = "b.wav"  # the input whose first attempt waits to be killed


def transcode_killed_once(path, *, out_dir, marker):
    """Transcodes `path` to 16 kHz mono FLAC in out_dir. The first attempt at
    KILLED writes its process id to `marker` and waits for the test to kill
    the process; a later attempt (the engine's retry) does the work."""
    if os.path.basename(path) == KILLED and not os.path.exists(marker):
        Path(marker + ".tmp").write_text(str(os.getpid()))
        os.rename(marker + ".tmp", marker)
        time.sleep(120)
        raise TimeoutError("the test did not kill this worker")
    from pykestrune import batch  # here: this module is also the probe of what a worker starts with

    job = batch.TranscodeJob(path, os.path.join(out_dir, Path(path).stem + ".flac"), "flac", 16000, 1,
                             None, None, None)
    return batch.transcode_file(job)


def preloaded_modules(path):
    """Which of the modules the process engine preloads this worker had when its task began."""
    return [name for name in ("numpy", "pykestrune", "pykestrune.batch") if name in sys.modules]


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def keeps_freed_memory(path=None):
    """Whether this process's allocator holds a freed 24 MiB block for the
    next allocation (in its heap's free memory) instead of returning it to
    the system, as glibc's default tuning does with a block that size. Ask
    once a process: under the default tuning, freeing the block raises the
    thresholds so that a second one would be held."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.mallinfo2.restype = _Mallinfo2
    size = 24 << 20
    libc.free(libc.malloc(size))
    return libc.mallinfo2().fordblks >= size


def dask_worker_diagnostics(path=None):
    """Whether this Dask worker profiles its tasks, and how often its event loop is timed."""
    import dask

    return [dask.config.get("distributed.worker.profile.enabled"), dask.config.get("distributed.admin.tick.interval")]
