"""Runs every benchmark script in this directory, one after another, and
prints the machine's load average before and after (figures from a shared
machine mean little without it).

Usage: .venv/bin/python bench/run_all.py [--quick] [--only NAME ...]

--quick runs each script on short inputs with one repeat: a check that the
benchmarks work, in minutes, not figures to compare. The peers (PyAV,
soundfile, pedalboard, soxr) come from the project's `bench` extra, which
scripts/setup.sh installs; nothing is installed here.
"""

import argparse
import pathlib
import subprocess
import sys

from _common import load_average

# Short inputs per script for --quick; scripts not named run with their
# own defaults.
QUICK_ARGS = {
    "batch_bench.py": ["--files", "4", "--seconds", "5", "--repeat", "1"],
    "files_bench.py": ["--seconds", "20", "--repeat", "1"],
    "parallel_read_bench.py": ["--seconds", "20", "--repeat", "1"],
    "parallel_writer_bench.py": ["--seconds", "20", "--repeat", "1"],
    "pipeline_bench.py": ["--buffers", "500", "--repeat", "1"],
    "processing_bench.py": ["--seconds", "5"],
    "processors_vs_peers.py": ["--seconds", "20", "--repeat", "1"],
    "read_bench.py": ["--seconds", "20", "--repeat", "1"],
    "read_memory_bench.py": ["--seconds", "20"],
    "reducer_bench.py": ["--calls", "200", "--repeat", "1"],
    "runner_bench.py": ["--minutes", "1", "--repeat", "1"],
    "sink_bench.py": ["--minutes", "0.5", "--repeat", "1"],
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short inputs, one repeat: checks that every benchmark runs")
    ap.add_argument("--only", nargs="+", metavar="NAME", help="run only these scripts (e.g. files_bench.py)")
    args = ap.parse_args()

    here = pathlib.Path(__file__).resolve().parent
    # Modules whose names start with "_" are shared code, not benchmarks.
    scripts = sorted(p for p in here.glob("*.py") if p.name != pathlib.Path(__file__).name and not p.name.startswith("_"))
    if args.only:
        unknown = set(args.only) - {p.name for p in scripts}
        if unknown:
            ap.error("no such benchmark: " + ", ".join(sorted(unknown)))
        scripts = [p for p in scripts if p.name in args.only]
    print(f"start: {load_average()}", flush=True)
    failed = []
    for script in scripts:
        extra = QUICK_ARGS.get(script.name, []) if args.quick else []
        print(f"== {script.name} {' '.join(extra)}".rstrip(), flush=True)
        if subprocess.run([sys.executable, str(script), *extra]).returncode != 0:
            failed.append(script.name)
    print(f"end: {load_average()}", flush=True)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
