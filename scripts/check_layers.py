#!/usr/bin/env python3
"""Fails when a source file includes one of a higher layer.

The core is layered, lowest first: runtime and audio; errors and FFmpeg
utilities; DSP functions; codecs; file I/O; pipeline; sinks and runner;
Python. A file may include its own layer and the ones below it, never one
above (docs/ARCHITECTURE.md). Layers are given by path prefixes under src/,
the longest matching prefix wins. Usage: check_layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

LAYERS = [
    ("runtime and audio", ["runtime/", "common/audio/"]),
    ("errors and FFmpeg utilities", ["codec/error.", "common/io/error.", "runner/error.", "common/ffmpeg_util."]),
    ("DSP functions", ["function/"]),
    ("codecs", ["codec/"]),
    ("file I/O", ["common/io/"]),
    ("pipeline", ["pipeline/"]),
    ("sinks and runner", ["pipeline/sink/", "pipeline/source/", "runner/"]),
    ("Python", ["python/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    best = None
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if rel.startswith(prefix) and (best is None or len(prefix) > best[1]):
                best = (index, len(prefix))
    return None if best is None else best[0]


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: in no layer (add its directory to scripts/check_layers.py)")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / target).exists():
                continue  # not one of ours (a system or third-party header)
            other = layer_of(target)
            if other is not None and other > own:
                problems.append(f"{rel} ({LAYERS[own][0]}) includes {target} ({LAYERS[other][0]})")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(f"layer check: {len(problems)} include(s) against the layer order")
    print("layer check: ok")


if __name__ == "__main__":
    main()
