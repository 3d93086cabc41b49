#!/usr/bin/env python3
"""tavin-publish: the site tree it writes, merging into a manifest, the builds it refuses, and the
signing keys (made with openssl, the signatures checked with openssl)."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PUBLISH = sys.argv.pop(1)


def run(*args):
    return subprocess.run([PUBLISH, *args], capture_output=True, text=True)


def make_build(root, build, files, app="lumero"):
    os.makedirs(root, exist_ok=True)
    files = dict(files, **{"build.json": json.dumps({"app": app, "version": f"v{build}", "build": build})})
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
        self.assertEqual(win["base"], "/lumero/builds/12/")
        self.assertEqual([f["name"] for f in win["files"]], sorted(files))
        for f in win["files"]:
            with open(os.path.join(site, "lumero/builds/12", f["name"]), "rb") as data:
                body = data.read()
            self.assertEqual(hashlib.sha256(body).hexdigest(), f["sha256"])
            self.assertEqual(f["size"], len(body))
        self.assertFalse(os.path.exists(os.path.join(site, "updates.json.sig")))
        size = sum(len(data.encode()) for data in files.values())
        self.assertEqual(r.stdout.splitlines()[0],
                         f"Published lumero v12, build 12: 3 files, {size} bytes, base /lumero/builds/12/")

    def test_two_apps_share_a_site(self):
        site = os.path.join(self.dir, "site")
        for app in ("lumero", "prism"):
            make_build(os.path.join(self.dir, app), 7, {"index.html": f"<h1>{app}</h1>"}, app)
            r = run(os.path.join(self.dir, app), site)
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(site, "updates.json")) as f:
            m = json.load(f)
        for app in ("lumero", "prism"):
            win = m[app]["platforms"]["win"]
            self.assertEqual(win["base"], f"/{app}/builds/7/")
            index = next(f for f in win["files"] if f["name"] == "index.html")
            with open(os.path.join(site, app, "builds/7/index.html"), "rb") as data:
                self.assertEqual(hashlib.sha256(data.read()).hexdigest(), index["sha256"])

    def test_refuses_to_republish_and_leaves_the_site_as_it_was(self):
        site = os.path.join(self.dir, "site")
        make_build(os.path.join(self.dir, "b9"), 9, {"index.html": "nine"})
        self.assertEqual(run(os.path.join(self.dir, "b9"), site).returncode, 0)
        self.assertEqual(run("--base", "/fixed/", os.path.join(self.dir, "b9"), site, "--force").returncode, 0)

        def tree():
            found = {}
            for d, _, names in os.walk(site):
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        found[os.path.relpath(os.path.join(d, n), site)] = f.read()
            return found

        cases = [  # what, build number, files, extra arguments, words of the refusal
            ("older build", 8, {"index.html": "eight"}, [],
             "updates.json already offers build 9 of lumero; build 8 is older. Give the build a higher number"),
            ("same build again", 9, {"index.html": "nine"}, [], "build 9 is that build"),
            ("same folder, other bytes", 10, {"index.html": "ten"}, ["--base", "/fixed/"],
             "fixed/build.json already holds other bytes than"),
            ("app that cannot name a folder", 10, {"index.html": "ten"}, [], "cannot name a folder on the site: give --base"),
        ]
        for what, build, files, extra, words in cases:
            with self.subTest(what):
                d = os.path.join(self.dir, what)
                make_build(d, build, files, "lumero/x" if what.startswith("app") else "lumero")
                before = tree()
                r = run(*extra, d, site)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(words, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(tree(), before)
                shutil.rmtree(d)

        # --force publishes an older build (a roll-back) and over other bytes.
        make_build(os.path.join(self.dir, "b8"), 8, {"index.html": "eight"})
        r = run("--force", "--base", "/fixed/", os.path.join(self.dir, "b8"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(site, "fixed/index.html")) as f:
            self.assertEqual(f.read(), "eight")
        with open(os.path.join(site, "updates.json")) as f:
            self.assertEqual(json.load(f)["lumero"]["build"], 8)

    def test_refuses_bad_builds(self):
        cases = {
            "subfolder": lambda d: os.makedirs(os.path.join(d, "sub")),
            "dot name": lambda d: open(os.path.join(d, ".hidden"), "w").close(),
            "no build number": lambda d: open(os.path.join(d, "build.json"), "w").write('{"app":"lumero"}'),
            "no index.html": lambda d: os.remove(os.path.join(d, "index.html")),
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
                self.assertFalse(os.path.exists(site), "a refused build leaves nothing behind")

    def key(self, name, algorithm="ed25519"):
        path = os.path.join(self.dir, name)
        subprocess.run(["openssl", "genpkey", "-algorithm", algorithm, "-out", path], check=True,
                       capture_output=True)
        return path

    def raw_public(self, pem):
        der = subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        return der[-32:]

    def verifies(self, pem, data_path, signature):
        sig = os.path.join(self.dir, "sig.bin")
        with open(sig, "wb") as f:
            f.write(signature)
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-inkey", pem, "-rawin", "-in", data_path,
                            "-sigfile", sig], capture_output=True)
        return r.returncode == 0

    def test_signs_manifest_with_every_key(self):
        old, new = self.key("old.pem"), self.key("new.pem")
        for pem in (old, new):
            r = run("--public-key", pem)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(base64.b64decode(r.stdout.strip(), validate=True), self.raw_public(pem))
        site = os.path.join(self.dir, "site")
        make_build(os.path.join(self.dir, "b"), 4, {"index.html": "x"})
        r = run("--sign-key", old, "--sign-key", new, os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        manifest = os.path.join(site, "updates.json")
        with open(manifest + ".sig") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        sigs = [base64.b64decode(line, validate=True) for line in lines]
        self.assertEqual([len(s) for s in sigs], [64, 64])
        self.assertTrue(self.verifies(old, manifest, sigs[0]))
        self.assertTrue(self.verifies(new, manifest, sigs[1]))
        self.assertFalse(self.verifies(new, manifest, sigs[0]))

        # Publishing again unsigned leaves no signature that could only fail.
        make_build(os.path.join(self.dir, "b"), 5, {"index.html": "y"})
        r = run(os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(manifest + ".sig"))

    def test_refuses_unusable_keys_without_showing_them(self):
        rsa = self.key("rsa.pem", "rsa")
        with open(rsa) as f:
            secret = f.read().splitlines()[1]
        garbage = os.path.join(self.dir, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
        make_build(os.path.join(self.dir, "b"), 4, {"index.html": "x"})
        for pem in (rsa, garbage, os.path.join(self.dir, "missing.pem")):
            with self.subTest(os.path.basename(pem)):
                site = os.path.join(self.dir, "site-" + os.path.basename(pem))
                r = run("--sign-key", pem, os.path.join(self.dir, "b"), site)
                self.assertEqual(r.returncode, 1)
                self.assertIn(pem, r.stderr)
                self.assertNotIn(secret, r.stderr + r.stdout)
                self.assertFalse(os.path.exists(os.path.join(site, "updates.json")))
                self.assertEqual(run("--public-key", pem).returncode, 1)


if __name__ == "__main__":
    unittest.main()
