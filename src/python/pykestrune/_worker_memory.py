# How the worker processes the batch engines start themselves use glibc's
# allocator. By default glibc hands a file's freed memory back to the system
# (its trim threshold, raised only by chance) and the next file faults it in
# again page by page: about 14 MB and a third of a short file's CPU. These
# workers do one file after another, so they keep freed memory for the next
# file instead. Never applied to the caller's process or to a cluster the
# caller passed: those keep whatever tuning their owner chose.
from __future__ import annotations

import ctypes
import os
from typing import Any

# Fixed at the ceiling glibc's own dynamic tuning may reach on 64-bit
# systems: blocks up to 32 MiB come from the heap (larger ones, the whole
# arrays of long files, are still mapped and returned when freed), and up
# to 64 MiB of freed heap top is kept for the next file.
MMAP_THRESHOLD = 32 << 20
TRIM_THRESHOLD = 64 << 20
# mallopt's parameter numbers (malloc.h) and the environment variables that
# set the same at a process's start.
_MALLOPT = {"M_TRIM_THRESHOLD": (-1, TRIM_THRESHOLD), "M_MMAP_THRESHOLD": (-3, MMAP_THRESHOLD)}
_ENVIRONMENT = {"MALLOC_TRIM_THRESHOLD_": TRIM_THRESHOLD, "MALLOC_MMAP_THRESHOLD_": MMAP_THRESHOLD}


def on_glibc() -> bool:
    try:
        return os.confstr("CS_GNU_LIBC_VERSION") is not None
    except (ValueError, OSError):  # no such name: another C library
        return False


def environment() -> dict[str, str]:
    """The policy as environment variables, for a worker process about to be
    started (glibc reads them once, at start); empty off glibc."""
    return {name: str(value) for name, value in _ENVIRONMENT.items()} if on_glibc() else {}


def keep_freed_memory() -> None:
    """Applies the policy to this process, from now on; quietly nothing off
    glibc. Runs as a worker's initializer, so it never raises."""
    if not on_glibc():
        return
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    for parameter, value in _MALLOPT.values():
        mallopt(parameter, value)


def dask_setup(worker: Any) -> None:
    """Dask's hook for a module a worker preloads: each worker the local
    cluster starts, or restarts after a loss, applies the policy."""
    keep_freed_memory()
