#!/usr/bin/env python3
"""Writes a deterministic web-app build of about 2,000 files and 80 MB into a folder, shaped like a
real editor's: a few large models and images, many small scripts, styles and fonts, in folders.
The same arguments always give the same bytes (a seeded generator, no clock, no randomness of the
system), so benchmarks on two branches compare like with like.

Usage: make_app_tree.py DIR [--files N] [--megabytes M] [--build B] [--seed S]
"""
import argparse
import json
import os
import random


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--megabytes", type=float, default=80)
    ap.add_argument("--build", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    total = int(args.megabytes * 1e6)
    n = args.files - 2  # index.html and build.json besides
    # Sizes: 1 % large (half the bytes), the rest spread over small files with a long tail.
    large = max(1, n // 100)
    weights = [rng.paretovariate(1.2) for _ in range(n - large)]
    small_total = total // 2
    sizes = [max(64, int(small_total * w / sum(weights))) for w in weights]
    sizes += [(total - sum(sizes)) // large] * large
    kinds = [("js", "assets/js"), ("css", "assets/css"), ("woff2", "fonts"), ("png", "images"),
             ("json", "data"), ("glb", "models"), ("hdr", "env")]
    os.makedirs(args.dir, exist_ok=True)
    for i, size in enumerate(sizes):
        ext, folder = kinds[-1 - i % 2] if i >= n - large else kinds[i % 5]
        path = os.path.join(args.dir, folder, f"{i // 100:02d}", f"f{i:05d}.{ext}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
    with open(os.path.join(args.dir, "index.html"), "w") as f:
        f.write("<!doctype html><h1>bench app</h1>\n")
    with open(os.path.join(args.dir, "build.json"), "w") as f:
        json.dump({"app": "lumero", "version": f"v{args.build}", "build": args.build}, f)


if __name__ == "__main__":
    main()
