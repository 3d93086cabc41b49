#!/usr/bin/env python3
"""Writes a web app build of about 2,000 files and 80 MiB, shaped like a real editor's bundler
output (many small scripts, style sheets and JSON in folders, fonts, images, wasm, three large
bundles), deterministically: the same arguments always give the same bytes, so benchmarks on
two branches compare like with like.

Usage: make_app_tree.py DIR BUILD              writes the whole tree into DIR as build BUILD
       make_app_tree.py DIR BUILD CHANGE N     rewrites N files of the tree in DIR (chosen by the
                                               number CHANGE), sets its build to BUILD and prints
                                               the bytes of the files changed
"""
import base64
import json
import os
import random
import sys


FILES, TOTAL = 2000, 80 << 20
# kind: (share of the files, smallest, largest bytes, text?)
KINDS = {"js": (0.55, 1 << 10, 60 << 10, True), "css": (0.12, 512, 30 << 10, True),
         "json": (0.12, 200, 16 << 10, True), "woff2": (0.03, 20 << 10, 200 << 10, False),
         "png": (0.15, 2 << 10, 300 << 10, False), "wasm": (0.03, 100 << 10, 1 << 20, False)}
FOLDERS = {"js": "out/vs/%s", "css": "out/media/%s", "json": "extensions/%s", "woff2": "fonts",
           "png": "resources/%s", "wasm": "out/wasm"}

def layout():
    rng = random.Random(29)
    names = []
    for kind, (share, lo, hi, text) in KINDS.items():
        for i in range(int(FILES * share)):
            sub = "group%02d" % rng.randrange(24)
            folder = FOLDERS[kind] % sub if "%s" in FOLDERS[kind] else FOLDERS[kind]
            size = int(lo * (hi / lo) ** (rng.random() ** 1.6))  # skewed towards small files
            names.append(["%s/%s-%04d.%s" % (folder, kind, i, kind), size, text])
    # Three large bundles carry what is left of the total.
    rest = TOTAL - sum(n[1] for n in names)
    for i in range(3):
        names.append(["out/bundle-%d.js" % i, max(rest // 3, 1 << 20), True])
    return names

def content(rng, size, text):
    raw = rng.randbytes(size)
    if not text:
        return raw
    return base64.b64encode(raw)[:size].replace(b"+", b"\n").replace(b"/", b" ")

def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def main():
    folder, build = sys.argv[1], int(sys.argv[2])
    names = layout()
    if len(sys.argv) == 3:
        rng = random.Random(2000)
        for name, size, text in names:
            write(folder, name, content(rng, size, text))
        write(folder, "index.html", b"<!doctype html><h1>editor</h1><script src=out/bundle-0.js></script>\n")
    else:
        rng = random.Random(int(sys.argv[3]))
        changed = rng.sample([n for n in names if n[1] < (1 << 20)], int(sys.argv[4]))
        for name, size, text in changed:
            write(folder, name, content(rng, size, text))
        print(sum(size for _, size, _ in changed))
    write(folder, "build.json", json.dumps({"app": "lumero", "version": "tree-%d" % build,
                                            "build": build}).encode())

main()


if __name__ == "__main__":
    main()
