#!/usr/bin/env python3
"""Fails when docs/ARCHITECTURE.md no longer matches the code.

Two checks, no build needed:
- every header under launcher/ has a row in the units table ("## Units and what each may touch"),
  named in backticks by its path below launcher/ without ".h" (`http/server`, `pack`);
- every name written in backticks in the two walks ("## Walk 1", "## Walk 2") still exists: a file
  name (`http/server.cpp`) as a file under launcher/ or tools/, an identifier (`runUpdate`,
  `Connection::sendFile`, `update()`) as a whole word in their sources, anything else without spaces
  (`web.new`, `/__update`) as text in them.
Usage: check-docs.py [<project root>]   (the default is the folder above this script's)
"""
import pathlib
import re
import sys

DOC = "docs/ARCHITECTURE.md"
TABLE = "## Units and what each may touch"
WALKS = ("## Walk 1", "## Walk 2")
SOURCES = (".h", ".cpp", ".in")
TICKED = re.compile(r"`([^`]+)`")
IDENTIFIER = re.compile(r"^[A-Za-z_]\w*(::[A-Za-z_]\w*)*$")
LIBRARY = re.compile(r"add_library\(\s*(\w+)([^)]*)\)", re.S)


def sections(text: str, heading: str) -> str:
    """The body of the section whose heading line begins with `heading`, up to the next "## "."""
    out, inside = [], False
    for line in text.splitlines():
        if line.startswith("## "):
            inside = line.startswith(heading)
            continue
        if inside:
            out.append(line)
    return "\n".join(out)


def library_of(root: pathlib.Path, header: pathlib.Path) -> str:
    """The library whose source list in the folder's CMakeLists.txt holds the header's .cpp."""
    cmake = header.parent / "CMakeLists.txt"
    if cmake.exists():
        for name, body in LIBRARY.findall(cmake.read_text(encoding="utf-8")):
            if re.search(r"(^|[\s/])" + re.escape(header.stem) + r"\.cpp\b", body):
                return name
    return "<its library>"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    launcher = root / "launcher"
    text = (root / DOC).read_text(encoding="utf-8")
    faults = []

    table = sections(text, TABLE)
    rows = {name for line in table.splitlines() if line.startswith("|") for name in TICKED.findall(line)}
    for header in sorted(launcher.rglob("*.h")):
        unit = header.relative_to(launcher).with_suffix("").as_posix()
        if unit not in rows:
            faults.append(
                f"launcher/{unit}.h has no row in {DOC}: add one to the table under \"{TABLE}\", "
                f"in its folder's rows, bottom up:\n"
                f"    | `{unit}` [{library_of(root, header)}] | what it holds | what it may touch |")

    files = [p for folder in (launcher, root / "tools") for p in folder.rglob("*") if p.suffix in SOURCES]
    code = "\n".join(p.read_text(encoding="utf-8") for p in files)
    words = set(re.findall(r"\w+", code))
    paths = {p.relative_to(root).as_posix() for p in files}
    for walk in WALKS:
        for name in dict.fromkeys(TICKED.findall(sections(text, walk))):
            if any(c in name for c in " <>{}\"'"):
                continue  # an example (a request line, a reply), not a name
            bare = name[:-2] if name.endswith("()") else name
            if bare.endswith(SOURCES):
                found = any(p == "launcher/" + bare or p == "tools/" + bare for p in paths)
            elif IDENTIFIER.match(bare):
                found = all(part in words for part in bare.split("::"))
            else:
                found = bare in code
            if not found:
                faults.append(
                    f"{DOC}, {walk[3:]}: `{name}` no longer exists in launcher/ or tools/: write the walk "
                    f"with the name the code uses now (a file by its path below launcher/)")

    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
