"""Peak memory of reading a whole file into one array, ours and soundfile's.

Makes a 10-minute stereo 48 kHz file in each of the five formats, then reads
each whole into float32 in a fresh child process per reader and reports the
child's peak resident memory over what it held before the read, beyond
the result's own size. A reader that fills one preallocated array needs the
result plus a frame or so (and, for MP3 and AAC, which are read whole, the
compressed file).

Usage: .venv/bin/python bench/read_memory_bench.py [--seconds 600]
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

from _common import load_average
from read_bench import FORMATS, make_files

CHILD = r"""
import json, sys
import numpy as np
reader, path = sys.argv[1], sys.argv[2]
if reader == "pykestrune":
    import pykestrune as pk
    run = lambda: pk.read(path)[0]
else:
    import soundfile as sf
    run = lambda: sf.read(path, dtype="float32", always_2d=True)[0]
def status_kib(key):
    # VmHWM is this process's own peak; ru_maxrss would carry the parent's across the exec.
    line = next(l for l in open("/proc/self/status") if l.startswith(key + ":"))
    return int(line.split()[1])
# Resident now, not the peak so far: imports may have peaked higher.
base = status_kib("VmRSS")
a = run()
peak = status_kib("VmHWM")
print(json.dumps(dict(result=a.nbytes / 2**20, growth=(peak - base) / 1024)))
"""


def measure(reader, path):
    done = subprocess.run([sys.executable, "-c", CHILD, reader, str(path)], capture_output=True, text=True)
    return json.loads(done.stdout) if done.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=600)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        make_files(d, args.seconds)
        print(f"peak memory growth reading a {args.seconds} s stereo file whole into float32; {load_average()}")
        print(f"  {'format':6s} {'file MiB':>9s} {'result MiB':>11s} {'pykestrune +MiB':>16s} {'soundfile +MiB':>15s}"
              "   (+: growth beyond the result)")
        for fmt, name, _ in FORMATS:
            path = d / name
            ours, peer = measure("pykestrune", path), measure("soundfile", path)
            over = lambda m: f"{'-':>15s}" if m is None else f"{m['growth'] - m['result']:15.1f}"
            print(f"  {fmt:6s} {path.stat().st_size / 2**20:9.1f} {ours['result']:11.1f} {over(ours):>16s} {over(peer)}")


if __name__ == "__main__":
    main()
