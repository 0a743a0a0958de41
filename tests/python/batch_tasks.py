"""Tasks that batch tests send to worker processes (importable there by name)."""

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
