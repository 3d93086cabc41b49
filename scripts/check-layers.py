#!/usr/bin/env python3
"""Fails when a unit under launcher/ includes a header of a folder above its own.

Each folder is a floor, bottom up: base/, pack/, http/, delivery/, updater/, routes/, desktop/, and
last main.cpp alone at the root. A unit may include its own floor and the ones below it; the floor
is read from the folder alone. A source at the root other than main.cpp, or a folder that is no
floor, fails too, so a new unit has to be given its place here. libcurl's header belongs to the
HTTP client alone: a unit outside http/ that includes <curl/...> fails.
Usage: check-layers.py <launcher folder> [<stamp file to touch on success>]
"""
import pathlib
import re
import sys

FLOORS = ["base", "pack", "http", "delivery", "updater", "routes", "desktop"]
LEVEL = {name: i for i, name in enumerate(FLOORS)}
ROOT_LEVEL = len(FLOORS)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CURL_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]curl/', re.M)
SOURCES = (".h", ".cpp", ".in")


def level_of(rel: pathlib.PurePosixPath):
    """The floor of a path relative to launcher/, or None when it has none."""
    if len(rel.parts) == 1:
        return ROOT_LEVEL if rel.name == "main.cpp" else None
    return LEVEL.get(rel.parts[0])


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES:
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        own = level_of(rel)
        if own is None:
            faults.append(f"launcher/{rel}: not in a floor's folder ({', '.join(FLOORS)}); only main.cpp "
                          "sits at the root")
            continue
        text = path.read_text(encoding="utf-8")
        if rel.parts[0] != "http" and CURL_INCLUDE.search(text):
            faults.append(f"launcher/{rel}: includes libcurl's header, which only http/ may (use http/client.h)")
        for name in INCLUDE.findall(text):
            target = pathlib.PurePosixPath(name)
            if not (root / target).exists():
                continue  # a system or generated header
            floor = level_of(target)
            if floor is None or floor > own:
                faults.append(f"launcher/{rel}: includes {name}, a floor above its own")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if len(sys.argv) > 2:
        pathlib.Path(sys.argv[2]).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
