#!/usr/bin/env python3
"""Fails when a unit under launcher/ includes a header of a layer above its own.

The layers, bottom up: the foundations in launcher/ (text, settings, state, paths, the pack reader),
then http/, delivery/, updater/, routes/, and last the program itself (main.cpp, the command line,
start-up and the platform layer, also in launcher/). A unit may include its own layer and the ones
below it. Usage: check-layers.py <launcher folder> [<stamp file to touch on success>]
"""
import pathlib
import re
import sys

FOUNDATIONS = {"text", "settings", "state", "paths", "sha256", "pack", "byte_source"}
LAYERS = {"": 0, "http": 1, "delivery": 2, "updater": 3, "routes": 4}
TOP = 5
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel: pathlib.PurePosixPath) -> int:
    if len(rel.parts) == 1:
        stem = rel.name.split(".")[0]
        stem = stem[: -len("_fuzz")] if stem.endswith("_fuzz") else stem
        return LAYERS[""] if stem in FOUNDATIONS else TOP
    return LAYERS.get(rel.parts[0], TOP)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        own = layer_of(rel)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = pathlib.PurePosixPath(name)
            if not (root / target).exists():
                continue  # a system or generated header
            if layer_of(target) > own:
                faults.append(f"launcher/{rel}: includes {name}, a layer above its own")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
