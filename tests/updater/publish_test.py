#!/usr/bin/env python3
"""tavin-publish: the site tree it writes, merging into a manifest, and the builds it refuses."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

PUBLISH = sys.argv.pop(1)


def run(*args):
    return subprocess.run([PUBLISH, *args], capture_output=True, text=True)


def make_build(root, build, files):
    os.makedirs(root, exist_ok=True)
    files = dict(files, **{"build.json": json.dumps({"app": "lumero", "version": f"v{build}", "build": build})})
    for name, data in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(data)
    return files


class Publish(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_writes_files_and_merges_manifest(self):
        site = os.path.join(self.dir, "site")
        os.makedirs(site)
        with open(os.path.join(site, "updates.json"), "w") as f:
            json.dump({"other": {"build": 1}, "lumero": {"build": 2, "platforms": {"mac": {"base": "/m/"}}}}, f)
        files = make_build(os.path.join(self.dir, "b"), 12, {"index.html": "<h1>", "app.js": "x" * 70000})
        r = run(os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(site, "updates.json")) as f:
            m = json.load(f)
        self.assertEqual(m["other"], {"build": 1})
        entry = m["lumero"]
        self.assertEqual((entry["build"], entry["version"]), (12, "v12"))
        self.assertEqual(entry["platforms"]["mac"], {"base": "/m/"})
        win = entry["platforms"]["win"]
        self.assertEqual(win["base"], "/builds/12/")
        self.assertEqual([f["name"] for f in win["files"]], sorted(files))
        for f in win["files"]:
            with open(os.path.join(site, "builds/12", f["name"]), "rb") as data:
                self.assertEqual(hashlib.sha256(data.read()).hexdigest(), f["sha256"])

    def test_refuses_bad_builds(self):
        cases = {
            "subfolder": lambda d: os.makedirs(os.path.join(d, "sub")),
            "dot name": lambda d: open(os.path.join(d, ".hidden"), "w").close(),
            "no build number": lambda d: open(os.path.join(d, "build.json"), "w").write('{"app":"lumero"}'),
        }
        for what, spoil in cases.items():
            with self.subTest(what):
                d = os.path.join(self.dir, what)
                make_build(d, 3, {"index.html": "x"})
                spoil(d)
                site = os.path.join(self.dir, what + "-site")
                r = run(d, site)
                self.assertEqual(r.returncode, 1)
                self.assertIn("tavin-publish:", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(site, "updates.json")))


if __name__ == "__main__":
    unittest.main()
