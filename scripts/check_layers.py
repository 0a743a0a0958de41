#!/usr/bin/env python3
"""Fails when a source file includes one of a higher layer.

The core is layered, lowest first, one folder under src/ per layer: base
(frames, formats, FIFO, conversions, errors, FFmpeg utilities), runtime,
dsp, codec, io, pipeline, stream (sinks, sources, runner), python. A file may
include its own layer and the ones below it, never one above
(docs/ARCHITECTURE.md). Usage: check_layers.py [SRC_DIR]
"""
import pathlib
import re
import sys

LAYERS = ["base", "runtime", "dsp", "codec", "io", "pipeline", "stream", "python"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    top = rel.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: in no layer (every file lives in one of the layer folders)")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (src / target).exists():
                continue  # not one of ours (a system or third-party header)
            other = layer_of(target)
            if other is not None and other > own:
                problems.append(f"{rel} ({LAYERS[own]}) includes {target} ({LAYERS[other]})")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(f"layer check: {len(problems)} include(s) against the layer order")
    print("layer check: ok")


if __name__ == "__main__":
    main()
