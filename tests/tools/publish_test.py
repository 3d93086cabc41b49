#!/usr/bin/env python3
"""tavin-publish: the site tree it writes, merging into a manifest, the builds it refuses, and the
signing keys (made with openssl, the signatures checked with openssl)."""
import base64
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from trees import tree_of

PUBLISH = sys.argv.pop(1)


def run(*args):
    return subprocess.run([PUBLISH, *args], capture_output=True, text=True)


def make_build(root, build, files, app="lumero"):
    os.makedirs(root, exist_ok=True)
    files = dict(files, **{"build.json": json.dumps({"app": app, "version": f"v{build}", "build": build})})
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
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
        self.assertEqual(r.stdout.splitlines()[-1], "Upload the files first, then updates.json.")

    def test_builds_in_folders_named_as_bundlers_name_them(self):
        site = os.path.join(self.dir, "site")
        build = os.path.join(self.dir, "b")
        names = ["_next/static/chunks/pages/_app-3f2a.js", "node_modules/@scope/pkg/index.js",
                 "vs/editor/_.contribution.js", "routes/[id]/+page.js", "assets/my file (1).svg",
                 "fonts/caf\u00e9/\u6587\u5b57.woff2", "assets/img/logo.svg"]
        make_build(build, 3, dict({"index.html": "<h1>"}, **{n: n for n in names}))
        r = run(build, site)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(site, "updates.json"), encoding="utf-8") as f:
            win = json.load(f)["lumero"]["platforms"]["win"]
        self.assertEqual([f["name"] for f in win["files"]], sorted(names + ["build.json", "index.html"]))
        for n in names:
            with open(os.path.join(site, "lumero/builds/3", n), encoding="utf-8") as f:
                self.assertEqual(f.read(), n)

    def test_flat_manifest_keeps_its_bytes(self):
        # A flat build's manifest, written out here byte for byte as launchers in the field read it.
        site = os.path.join(self.dir, "site")
        files = make_build(os.path.join(self.dir, "b"), 2, {"index.html": "<h1>", "a.js": ""})
        self.assertEqual(run(os.path.join(self.dir, "b"), site).returncode, 0)
        listed = [{"name": n, "sha256": hashlib.sha256(files[n].encode()).hexdigest(), "size": len(files[n])}
                  for n in sorted(files)]
        entry = {"version": "v2", "build": 2, "platforms": {"win": {"base": "/lumero/builds/2/", "files": listed}}}
        with open(os.path.join(site, "updates.json")) as f:
            self.assertEqual(f.read(), json.dumps({"lumero": entry}, separators=(",", ":")) + "\n")

    def test_publishing_the_same_again_changes_nothing(self):
        site = os.path.join(self.dir, "site")
        make_build(os.path.join(self.dir, "b"), 6, {"index.html": "six", "assets/a.js": "a"})
        self.assertEqual(run(os.path.join(self.dir, "b"), site).returncode, 0)
        before = tree_of(site)
        r = run(os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f"{site}/updates.json already offers lumero build 6 with these files and "
                                   "bytes: nothing changed.\n")
        self.assertEqual(tree_of(site), before)
        # One byte different on the site is not the same publication: refused as before.
        with open(os.path.join(site, "lumero/builds/6/assets/a.js"), "w") as f:
            f.write("b")
        r = run(os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 1)
        self.assertIn("build 6 is that build", r.stderr)

    def test_a_file_published_before_is_stored_once(self):
        site = os.path.join(self.dir, "site")
        big = "b" * 100000
        for build, app_js in ((1, "one"), (2, "two"), (3, "two")):
            make_build(os.path.join(self.dir, f"b{build}"), build,
                       {"index.html": "<h1>same</h1>", "big.bin": big, "assets/app.js": app_js})
            r = run("--force", os.path.join(self.dir, f"b{build}"), site)
            self.assertEqual(r.returncode, 0, r.stderr)
            if build == 2:
                # A stored file whose bytes are no longer its digest's (same size) is not shared again.
                stored = os.path.join(site, "lumero/files", hashlib.sha256(big.encode()).hexdigest())
                os.unlink(stored)
                with open(stored, "w") as f:
                    f.write("x" * len(big))

        def node(build, name):
            return os.stat(os.path.join(site, f"lumero/builds/{build}", name)).st_ino

        self.assertEqual(node(1, "index.html"), node(3, "index.html"))
        self.assertEqual(node(2, "assets/app.js"), node(3, "assets/app.js"))
        self.assertNotEqual(node(1, "assets/app.js"), node(2, "assets/app.js"))
        self.assertEqual(node(1, "big.bin"), node(2, "big.bin"))
        self.assertNotEqual(node(2, "big.bin"), node(3, "big.bin"))
        # Every name serves its listed bytes, and the store holds one file per distinct content.
        with open(os.path.join(site, "updates.json")) as f:
            m = json.load(f)
        for f in m["lumero"]["platforms"]["win"]["files"]:
            with open(os.path.join(site, "lumero/builds/3", f["name"]), "rb") as data:
                self.assertEqual(hashlib.sha256(data.read()).hexdigest(), f["sha256"])
        stored = sorted(os.listdir(os.path.join(site, "lumero/files")))
        self.assertEqual(len(stored), 7)  # index.html, big.bin, two app.js, three build.json
        self.assertTrue(all(len(n) == 64 for n in stored), stored)

    def test_two_apps_share_a_site(self):
        site = os.path.join(self.dir, "site")
        for app in ("lumero", "prism"):
            make_build(os.path.join(self.dir, app), 7, {"index.html": f"<h1>{app}</h1>"}, app)
            r = run(os.path.join(self.dir, app), site)
            if app == "prism":
                # An app the manifest does not list and the tool is not built for: most likely a typo.
                self.assertEqual(r.returncode, 1)
                self.assertIn(f'{self.dir}/prism/build.json names the app "prism", which {site}/updates.json '
                              'does not list and this tool is not built for ("lumero"). Check "app" in '
                              'build.json, or use --force to publish a new app.', r.stderr)
                self.assertEqual(tree_of(os.path.join(site, "prism")), {})
                r = run("--force", os.path.join(self.dir, app), site)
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
            return tree_of(site)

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
        secret = os.path.join(self.dir, "secret")
        with open(secret, "w") as f:
            f.write("root:SECRET-HASH:0:0")

        def link_index(d):
            os.remove(os.path.join(d, "index.html"))
            os.symlink(secret, os.path.join(d, "index.html"))

        def write(d, name, text=""):
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "w") as f:
                f.write(text)

        cases = {  # what: how the build is spoilt, words of the refusal ({d}: the build folder)
            "dot folder": (lambda d: write(d, ".cache/x"),
                           '{d}: 1 file name is not allowed in a build:\n  ".cache/x": a part starts with "."'),
            "dot name": (lambda d: write(d, ".hidden"), '  ".hidden": a part starts with "."'),
            "17 levels": (lambda d: write(d, "d/" * 16 + "f"), '  "' + "d/" * 16 + 'f": it is more than 16 levels deep'),
            "a launcher address": (lambda d: write(d, "__version"), '"__version": a top-level name starting with "__"'),
            "no build number": (lambda d: write(d, "build.json", '{"app":"lumero"}'),
                                '{d}/build.json: needs "app" (text) and "build" (an integer above 0)'),
            "build.json not JSON": (lambda d: write(d, "build.json", '{"app":'), "{d}/build.json: not JSON ("),
            "no index.html": (lambda d: os.remove(os.path.join(d, "index.html")), "{d}: has no index.html"),
            "link to a secret": (lambda d: os.symlink(secret, os.path.join(d, "passwd")),
                                 "{d}/passwd: symbolic link leads outside"),
            "index.html linked outside": (link_index, "{d}/index.html: symbolic link leads outside"),
            "folder linked outside": (lambda d: os.symlink(self.dir, os.path.join(d, "up")),
                                      "{d}/up: symbolic link leads outside"),
            "escape in a name": (lambda d: write(d, "a\x1b[2Jb\x07.js"),
                                 '  "a\\x1b[2Jb\\x07.js": it holds a control character'),
        }
        for what, (spoil, words) in cases.items():
            with self.subTest(what):
                d = os.path.join(self.dir, what)
                make_build(d, 3, {"index.html": "x"})
                spoil(d)
                site = os.path.join(self.dir, what + "-site")
                r = run(d, site)
                self.assertEqual(r.returncode, 1)
                self.assertIn(words.format(d=d), r.stderr)
                self.assertTrue(r.stderr.startswith("tavin-publish: "), r.stderr)
                self.assertNotIn("\x1b", r.stderr)
                self.assertNotIn("boost", r.stderr)  # the user's file is named, not the library's source
                self.assertNotIn("SECRET", r.stderr + r.stdout)
                self.assertFalse(os.path.exists(site), "a refused build leaves nothing behind")

    def test_one_message_lists_every_refused_name(self):
        d = os.path.join(self.dir, "b")
        make_build(d, 3, {"index.html": "x", ".env": "", "a/.DS_Store": "", "ok/[id].js": "", "a\\b.js": ""})
        r = run(d, os.path.join(self.dir, "site"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"tavin-publish: {d}: 3 file names are not allowed in a build:\n"
                         '  ".env": a part starts with "." (a hidden file or folder)\n'
                         '  "a/.DS_Store": a part starts with "." (a hidden file or folder)\n'
                         '  "a\\\\b.js": it holds a backslash\n'
                         'A name is parts joined by "/": any UTF-8 text but control characters and "\\", none '
                         'empty, "." or ".." or starting with ".", none over 255 bytes; at most 16 levels and '
                         '1024 bytes in all; and no top-level name starting with "__".\n')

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

        # The next signature file keeps the lines of the manifest it replaces (those under a key it is
        # signed with: the old key's launchers cannot verify the new manifest anyway), after the new
        # one's: a launcher that reads it beside the old manifest, mid-upload, still finds its line.
        make_build(os.path.join(self.dir, "b"), 5, {"index.html": "y"})
        r = run("--sign-key", new, os.path.join(self.dir, "b"), site)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "Upload the files first, then updates.json.sig, then updates.json.")
        with open(manifest + ".sig") as f:
            now = f.read().splitlines()
        self.assertEqual(now[1:], lines[1:])
        self.assertTrue(self.verifies(new, manifest, base64.b64decode(now[0])))
        # Two publications on, the first manifest's line is gone: one generation is kept.
        make_build(os.path.join(self.dir, "b"), 6, {"index.html": "z"})
        self.assertEqual(run("--sign-key", new, os.path.join(self.dir, "b"), site).returncode, 0)
        with open(manifest + ".sig") as f:
            self.assertEqual(len(f.read().splitlines()), 2)

        # Publishing again unsigned leaves no signature that could only fail.
        make_build(os.path.join(self.dir, "b"), 7, {"index.html": "y"})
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


class Releases(unittest.TestCase):
    """Channels, stages, notes, minimums and dates as tavin-publish writes them, the bad input it
    refuses without writing anything, and the site folder it never leaves."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.site = os.path.join(self.dir, "site")

    def tearDown(self):
        self.tmp.cleanup()

    def build(self, number, extra=None):
        folder = os.path.join(self.dir, "b%d" % number)
        make_build(folder, number, dict({"index.html": "<h1>%d" % number}, **(extra or {})))
        return folder

    def manifest(self):
        with open(os.path.join(self.site, "updates.json")) as f:
            return json.load(f)

    def test_bad_input_writes_nothing(self):
        self.assertEqual(run("--notes", "Five.", self.build(5), self.site).returncode, 0)
        long_notes = os.path.join(self.dir, "notes.txt")
        with open(long_notes, "w") as f:
            f.write("n" * 4001)
        cases = [
            (["--share", "10001", self.build(6), self.site], "--share takes a whole number from 0 to 10000"),
            (["--share", "-1", self.build(6), self.site], "--share takes a whole number from 0 to 10000"),
            (["--share", "ten", self.build(6), self.site], "--share takes a whole number"),
            (["--notes-file", long_notes, self.build(6), self.site], "the notes are 4001 bytes; at most 4000"),
            (["--minimum-build", "7", self.build(6), self.site], "the minimum build 7 of build 6 is not between 0"),
            (["--minimum-launcher", "2.x", self.build(6), self.site], "--minimum-launcher \"2.x\" is not a version"),
            (["--channel", "Beta", self.build(6), self.site], "--channel \"Beta\""),
            (["--channel", "beta", "--share", "10", self.build(6), self.site], "has no build to fall back on"),
            (["--share", "0", self.site], "the channel \"stable\" has no staged build"),
            (["--refresh", self.site], "--refresh signs the manifest with new dates: give --sign-key"),
            (["--lifetime", "0", "--share", "5", self.site], "--lifetime takes a whole number from 1 to 3650"),
        ]
        before = tree_of(self.dir)
        for args, words in cases:
            with self.subTest(" ".join(args[:2])):
                r = run(*args)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(words, r.stderr)
                self.assertEqual(tree_of(self.dir), before)

    def test_stage_halt_raise_and_complete(self):
        self.assertEqual(run(self.build(5), self.site).returncode, 0)
        r = run("--share", "1000", "--notes", "Six.", self.build(6), self.site)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  staged: offered to 1000 of 10000 installs; the others keep build 5\n", r.stdout)
        entry = self.manifest()["lumero"]
        self.assertEqual(entry["build"], 5)
        self.assertEqual({k: entry["staged"][k] for k in ("build", "share", "notes")},
                         {"build": 6, "share": 1000, "notes": "Six."})
        # A build at or below the stage's is refused like one at or below the channel's.
        r = run(self.build(6), self.site)
        self.assertIn("already offers build 6 of lumero", r.stderr)
        for share, said in (("0", "held build 6 back (share 0)"), ("2500", "build 6 now goes to 2500 of 10000"),
                            ("10000", "build 6 now goes to every install")):
            r = run("--share", share, self.site)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(said, r.stdout)
        entry = self.manifest()["lumero"]
        self.assertEqual((entry["build"], entry["notes"], entry["platforms"]["win"]["base"]),
                         (6, "Six.", "/lumero/builds/6/"))
        self.assertNotIn("staged", entry)
        self.assertNotIn("issued", entry, "unsigned manifests carry no dates")

    def test_dates_and_refresh(self):
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
        self.assertEqual(run("--sign-key", key, "--lifetime", "2", self.build(5), self.site).returncode, 0)
        first = self.manifest()["lumero"]
        issued = first["issued"]
        self.assertRegex(issued, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        def days(e):
            parse = lambda t: datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
            return (parse(e["expires"]) - parse(e["issued"])).total_seconds() / 86400
        self.assertEqual(days(first), 2)
        with open(os.path.join(self.site, "updates.json.sig")) as f:
            old_sig = f.read()
        r = run("--refresh", "--sign-key", key, "--lifetime", "9", self.site)
        self.assertEqual(r.returncode, 0, r.stderr)
        now = self.manifest()["lumero"]
        self.assertGreaterEqual(now["issued"], issued)
        self.assertEqual(days(now), 9)
        now.pop("issued"), now.pop("expires"), first.pop("issued"), first.pop("expires")
        self.assertEqual(now, first, "the build is untouched")
        with open(os.path.join(self.site, "updates.json.sig")) as f:
            self.assertNotEqual(f.read(), old_sig)

    def test_never_writes_through_a_link(self):
        outside = os.path.join(self.dir, "outside")
        os.makedirs(outside)
        cases = {
            "a linked folder": lambda: os.symlink(outside, os.path.join(self.site, "lumero")),
            "a dangling link for a file": lambda: (os.makedirs(os.path.join(self.site, "lumero", "builds", "5")),
                                                   os.symlink(os.path.join(outside, "made"),
                                                              os.path.join(self.site, "lumero", "builds", "5",
                                                                           "index.html"))),
            "a link as the manifest's temporary file": lambda: os.symlink(
                os.path.join(outside, "tmp"), os.path.join(self.site, "updates.json.tmp")),
        }
        for what, arrange in cases.items():
            with self.subTest(what):
                shutil.rmtree(self.site, ignore_errors=True)
                os.makedirs(self.site)
                arrange()
                r = run(self.build(5), self.site)
                self.assertEqual(os.listdir(outside), [])
                if what.startswith("a link as the manifest"):
                    # The link is removed and replaced, never followed.
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertFalse(os.path.islink(os.path.join(self.site, "updates.json")))
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("is a symbolic link", r.stderr)
                    self.assertNotIn("Published", r.stdout)
                    self.assertFalse(os.path.exists(os.path.join(self.site, "updates.json")))

    def test_refuses_a_file_where_the_manifest_goes(self):
        for name in ("updates.json", "updates.json.sig"):
            with self.subTest(name):
                r = run("--base", "/", self.build(5, {name: "{}"}), self.site)
                self.assertEqual(r.returncode, 1)
                self.assertIn("where the manifest and its signatures go", r.stderr)
                self.assertFalse(os.path.exists(self.site))
                shutil.rmtree(os.path.join(self.dir, "b5"))


if __name__ == "__main__":
    unittest.main()
