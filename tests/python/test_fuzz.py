"""Seeded mutation fuzzing of the five file readers and the five decoders
(the driver is tests/python/fuzz_driver.py; `make fuzz` runs the same with
more mutants under AddressSanitizer and UBSan)."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

DRIVER = Path(__file__).with_name("fuzz_driver.py")
MUTANTS = 200  # per reader format and per decoder


@pytest.mark.timeout(600)
def test_mutated_files_and_packets_never_crash_hang_print_or_hide_their_cause():
    # A mutant takes well under a second; 30 s tells a hang from a machine
    # that other work keeps busy.
    p = subprocess.run([sys.executable, str(DRIVER), "--mutants", str(MUTANTS), "--jobs", "2", "--timeout", "30"],
                       capture_output=True, text=True, timeout=540)
    assert p.returncode == 0 and p.stderr == "", p.stderr[-3000:]
    targets = json.loads(p.stdout)["targets"]
    assert sorted(targets) == sorted([f"reader:{f}" for f in ("wav", "mp3", "aac", "flac", "opus")] +
                                     [f"decoder:{c}" for c in ("wav", "mp3", "aac", "flac", "opus")])
    problems = {}
    for name, t in targets.items():
        assert t["mutants"] == MUTANTS
        bad = {k: t[k] for k in ("crashes", "hangs", "outputs", "unexpected") if t[k]}
        if t["unnamed_causes"]:
            bad["unnamed_causes"] = t["unnamed_causes"]
        if bad:
            bad["first failures"] = t["failures"][:5]
            problems[name] = bad
    assert problems == {}
    # The mutants reach the decoders: each target saw some refusals.
    assert all(t["messages"] for t in targets.values())
