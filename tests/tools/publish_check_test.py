#!/usr/bin/env python3
"""tavin-publish --check against the HTTPS test site: a sound site, then each fault an engineer meets,
with the words the check prints for it and its exit status. Run inside tests/netns.sh (the site's
port is fixed).

Usage: publish_check_test.py TAVIN_PUBLISH TAVIN_PUBLISH_TEST SERVER_PY CERTS_DIR
tavin-publish has the shipped settings (the system's trust store only); tavin-publish-test also
trusts the test site's CA, as the test build of the launcher does."""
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

import test_build

SHIPPED, TESTED, SERVER, CERTS = sys.argv[1:5]
del sys.argv[1:5]
HOST = f"localhost:{test_build.SITE_PORT}"
SITE = f"https://{HOST}"
BASE = "/lumero/builds/7/"
FILES = {
    "index.html": b"<!doctype html><h1>seven</h1>\n",
    "app.js": b"console.log('seven');\n" * 300,
    "build.json": b'{"app":"lumero","version":"7.0","build":7}',
}


def manifest(files=None, build=7, base=BASE, app="lumero", platform="win", digests=None, sizes=False, pad=0):
    files = FILES if files is None else files
    listed = [{"name": n, "sha256": (digests or {}).get(n, hashlib.sha256(d).hexdigest())} for n, d in files.items()]
    if sizes:
        for f in listed:
            f["size"] = len(files[f["name"]])
    m = {app: {"version": "7.0", "build": build, "platforms": {platform: {"base": base, "files": listed}}}}
    if pad:
        m["padding"] = {"version": "p" * pad}
    return m


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavin-check-")
        cls.root = os.path.join(cls.tmp, "site")
        cls.rules_file = os.path.join(cls.tmp, "rules.json")
        os.makedirs(cls.root)
        cls.site = None

    @classmethod
    def tearDownClass(cls):
        cls.stop_site()
        shutil.rmtree(cls.tmp)

    @classmethod
    def start_site(cls):
        cls.site = subprocess.Popen([sys.executable, SERVER, "--root", cls.root, "--certs", CERTS,
                                     "--port", str(test_build.SITE_PORT), "--rules", cls.rules_file], stdout=subprocess.PIPE, text=True)
        if cls.site.stdout.readline().strip() != "ready":
            raise RuntimeError("the test site did not start")

    @classmethod
    def stop_site(cls):
        if cls.site:
            cls.site.kill()
            cls.site.wait()
            cls.site.stdout.close()
            cls.site = None

    def publish(self, files=None, served=None, rules=None, **entry):
        """Puts `served` (default: `files`) under BASE and a manifest listing `files` on the site."""
        shutil.rmtree(self.root)
        os.makedirs(os.path.join(self.root, BASE.strip("/")))
        for name, data in (FILES if served is None else served).items():
            if name.startswith(".") or "\x1b" in name or ".." in name:
                continue
            os.makedirs(os.path.dirname(os.path.join(self.root, BASE.strip("/"), name)), exist_ok=True)
            with open(os.path.join(self.root, BASE.strip("/"), name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.root, "updates.json"), "w") as f:
            json.dump(manifest(files, **entry), f)
        with open(self.rules_file, "w") as f:
            json.dump(rules or {}, f)

    def check(self, *args, tool=TESTED, site=SITE):
        r = subprocess.run([tool, "--check", site, *args], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout

    def test_sound_site_passes(self):
        if not self.site:
            self.start_site()
        self.publish()
        status, out = self.check()
        self.assertEqual(status, 0, out)
        self.assertIn("ok: updates.json offers lumero build 7 (version \"7.0\"): 3 files under /lumero/builds/7/", out)
        self.assertIn("ok: app.js (6600 bytes) matches its SHA-256", out)
        self.assertIn("ok: build.json names lumero build 7", out)
        self.assertTrue(out.endswith("No problems: a launcher of lumero with an older build would install build 7.\n"))
        self.assertNotIn("problem:", out)

    def test_names_as_bundlers_write_them_pass(self):
        # Each is fetched as a launcher fetches it: percent-encoded on the wire.
        if not self.site:
            self.start_site()
        names = {"_next/static/[id]/+page.js": b"p", "@scope/pkg/a b.js": b"s", "caf\u00e9/\u6587#1?.js": b"n"}
        self.publish(files=dict(FILES, **names), served=dict(FILES, **names))
        status, out = self.check()
        self.assertEqual(status, 0, out)
        for name in names:
            self.assertIn(f"ok: {name} (1 byte) matches its SHA-256", out)

        # A manifest answered with 500 but whole: launchers read it, so does the check.
        self.publish(rules={"/updates.json": {"status": 500}})
        status, out = self.check()
        self.assertEqual(status, 0, out)
        self.assertIn("note: updates.json answered status 500; launchers read its body anyway", out)

        # A build in folders, as web bundlers write it.
        tree = dict(FILES, **{"assets/app-3f2a.js": b"js", "assets/img/logo.svg": b"<svg/>"})
        self.publish(files=tree, served=tree)
        status, out = self.check()
        self.assertEqual(status, 0, out)
        self.assertIn("ok: assets/img/logo.svg (6 bytes) matches its SHA-256", out)

    def test_faults_are_named(self):
        if not self.site:
            self.start_site()
        other = dict(FILES, **{"build.json": b'{"app":"prism","version":"7.0","build":7}'})
        later = dict(FILES, **{"build.json": b'{"app":"lumero","version":"7.0","build":8}'})
        without = lambda name: {n: d for n, d in FILES.items() if n != name}  # noqa: E731
        cases = [  # what, how the site is published, the words printed
            ("no manifest", dict(rules={"/updates.json": {"status": 404, "body": "<html>404 Not Found</html>"}}),
             ["problem: updates.json (status 404) cannot be read: its body is not JSON"]),
            ("manifest of the wrong shape", dict(rules={"/updates.json": {"body": '{"lumero": {"build": "7"}}'}}),
             ["cannot be read: it is JSON, but not a manifest as the launcher reads it"]),
            ("empty manifest", dict(rules={"/updates.json": {"body": ""}}), ["cannot be read: its body is empty"]),
            ("another app only", dict(app="prism"), ['updates.json has no entry for the app "lumero" (it has "prism")']),
            ("no win entry", dict(platform="mac"), ['has no "win" platform, the one launchers read on every system '
                                                    '(it has "mac")']),
            ("relative base", dict(base="lumero/"), ['the "base" of "lumero" is "lumero/"; it must begin with "/"']),
            ("file missing on the site", dict(served=without("app.js")),
             [f"problem: app.js: the server answered status 404 for {SITE}/lumero/builds/7/app.js",
              "ok: index.html"]),
            ("file changed after publishing", dict(served=dict(FILES, **{"app.js": b"changed"})),
             ["problem: app.js: its SHA-256 is " + hashlib.sha256(b"changed").hexdigest() + " (7 bytes), but "
              "updates.json says \"" + hashlib.sha256(FILES["app.js"]).hexdigest() + "\""]),
            ("transfer cut short", dict(rules={BASE + "app.js": {"cut": 100}}),
             ["problem: app.js: the transfer broke off (libcurl: "]),
            ("no index.html", dict(files=without("index.html")),
             ["problem: the build has no index.html: launchers refuse it as incomplete"]),
            ("no build.json", dict(files=without("build.json")),
             ["problem: the build has no build.json: launchers refuse it as not matching the app"]),
            ("build.json of another app", dict(files=other, served=other),
             ['problem: build.json names the app "prism", not "lumero"']),
            ("build.json of another build", dict(files=later, served=later),
             ["problem: build.json says build 8, but updates.json offers build 7"]),
            ("names launchers refuse", dict(files=dict(FILES, **{".env": b"x", "a/../b.js": b"y"})),
             ['problem: updates.json: 2 file names are not allowed in a build:\n'
              '  ".env": a part starts with "." (a hidden file or folder)\n  "a/../b.js": a part is ".."\n',
              "\nLaunchers refuse the whole build.\n"]),
        ]
        for what, site, words in cases:
            with self.subTest(what):
                self.publish(**site)
                status, out = self.check()
                self.assertEqual(status, 1, out)
                for w in words:
                    self.assertIn(w, out)
                self.assertRegex(out, r"\n\d+ problems?: a launcher would not install an update from this site\.\n$")

    def test_launchers_limits_apply(self):
        if not self.site:
            self.start_site()
        cases = [  # what, how the site is published, the words printed, what launchers say
            ("never-ending manifest", dict(rules={"/updates.json": {"body": '{"lumero": {"version": "',
                                                                    "endless": "v" * 4096}}),
             "problem: updates.json is larger than 8388608 bytes, the most launchers read",
             "The update information couldn't be read. Try again later."),
            ("9 MiB manifest", dict(pad=9 << 20),
             "problem: updates.json is larger than 8388608 bytes, the most launchers read",
             "The update information couldn't be read. Try again later."),
            ("never-ending file", dict(sizes=True, rules={BASE + "app.js": {"endless": "x" * 4096}}),
             "problem: app.js: the server sends more than its published size of 6600 bytes; launchers stop the "
             "download there", "app.js didn't match its published checksum"),
            ("file longer than its size", dict(sizes=True, served=dict(FILES, **{"app.js": FILES["app.js"] + b"!"})),
             "problem: app.js: the server sends more than its published size of 6600 bytes",
             "app.js didn't match its published checksum"),
            ("a name with an escape sequence", dict(files=dict(FILES, **{"a\x1b[2Jb.js": b"x"})),
             'problem: updates.json: 1 file name is not allowed in a build:\n  "a\\x1b[2Jb.js": it holds a control character',
             "The update has an unexpected file name and was not installed."),
        ]
        for what, site, words, says in cases:
            with self.subTest(what):
                self.publish(**site)
                status, out = self.check()
                self.assertEqual(status, 1, out)
                self.assertIn(words, out)
                self.assertIn(f'Launchers say: "{says}', out)
                self.assertNotIn("\x1b", out)

    def key(self, name):
        path = os.path.join(self.tmp, name)
        if not os.path.exists(path):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", path], check=True,
                           capture_output=True)
        return path

    def sign(self, pem, data):
        source = os.path.join(self.tmp, "to-sign")
        with open(source, "wb") as f:
            f.write(data)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", pem, "-rawin", "-in", source],
                             check=True, capture_output=True).stdout
        return base64.b64encode(sig).decode() + "\n"

    def test_signatures_as_launchers_with_keys_check_them(self):
        if not self.site:
            self.start_site()
        old, new = self.key("old.pem"), self.key("new.pem")
        public = {pem: subprocess.run([TESTED, "--public-key", pem], capture_output=True, text=True,
                                      check=True).stdout.strip() for pem in (old, new)}
        manifest_path = os.path.join(self.root, "updates.json")

        def signed_by(*pems, stale=False):
            with open(manifest_path, "rb") as f:
                data = f.read() + (b" " if stale else b"")
            with open(manifest_path + ".sig", "w") as f:
                f.write("".join(self.sign(pem, data) for pem in pems))

        unverified = 'Launchers say: "The update information couldn\'t be verified. Try again later."'
        cases = [  # what, how the signature file is made, the words printed
            ("no signature file", lambda: None,
             f"problem: updates.json.sig: the server answered status 404 for {SITE}/updates.json.sig, and "
             "launchers built with update keys install nothing unsigned"),
            ("stale signature file", lambda: signed_by(old, stale=True),
             "problem: updates.json.sig has no line that verifies this updates.json under any of the 1 key "
             "launchers hold"),
            ("signed by a key launchers do not hold", lambda: signed_by(new),
             "problem: updates.json.sig has no line that verifies this updates.json under any of the 1 key"),
        ]
        for what, make, words in cases:
            with self.subTest(what):
                self.publish()
                make()
                status, out = self.check("--public-key", old)
                self.assertEqual(status, 1, out)
                self.assertIn(words, out)
                self.assertIn(unverified, out)

        # Mid-rotation: launchers with either key; the file verifies under the new key only.
        self.publish()
        signed_by(new)
        status, out = self.check("--public-key", old, "--public-key", new)
        self.assertEqual(status, 0, out)
        self.assertIn(f"ok: updates.json.sig verifies updates.json under key 2 of 2 ({public[new]})", out)
        self.assertIn(f"note: updates.json.sig has no line that verifies updates.json under key 1 of 2 "
                      f"({public[old]}): launchers that hold only that key refuse it", out)
        # The tool's own build has no keys: its launchers take the manifest unsigned, and it says so.
        status, out = self.check()
        self.assertEqual(status, 0, out)
        self.assertIn("note: launchers of this build take updates.json without a signature", out)

    def test_every_channel_and_the_dates(self):
        if not self.site:
            self.start_site()
        manifest_path = os.path.join(self.root, "updates.json")

        def add(**members):
            with open(manifest_path) as f:
                m = json.load(f)
            m["lumero"].update(members)
            with open(manifest_path, "w") as f:
                json.dump(m, f)
            return m

        self.publish()
        add(channels={"beta": {"staged": {"build": 9, "share": 20000}}})
        status, out = self.check()
        self.assertEqual(status, 1, out)
        self.assertIn("problem: updates.json breaks the release rules: the share of build 9 is 20000; a share is 0 "
                      "to 10000", out)
        self.assertIn('Launchers say: "The update information isn\'t valid (the share of build 9 is 20000', out)

        # A staged build is checked like the channel's own: here its files are not on the site.
        self.publish()
        staged = manifest(build=8, base="/lumero/builds/8/")["lumero"]
        add(staged=dict(staged, share=100))
        status, out = self.check()
        self.assertEqual(status, 1, out)
        self.assertIn('ok: updates.json offers lumero build 8 in the staged build of the channel "stable" (share 100 '
                      "of 10000): 3 files under /lumero/builds/8/", out)
        self.assertIn("problem: index.html: the server answered status 404", out)

        # A signed manifest two days from its expiry: a warning, not a fault.
        pem = self.key("dates.pem")
        self.publish()
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")  # noqa: E731
        add(issued=stamp(now), expires=stamp(now + datetime.timedelta(days=2)))
        with open(manifest_path, "rb") as f:
            signature = self.sign(pem, f.read())
        with open(manifest_path + ".sig", "w") as f:
            f.write(signature)
        status, out = self.check("--public-key", pem)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"warning: updates.json expires at \S+, in 4[78] hours: run tavin-publish --refresh")

    def test_http_address(self):
        status, out = self.check(site="http://localhost:47843")
        self.assertEqual(status, 1, out)
        self.assertIn("problem: updates.json: launchers use https only, and this address is not https (libcurl: ",
                      out)

    def test_app_option_checks_that_app(self):
        if not self.site:
            self.start_site()
        prism = dict(FILES, **{"build.json": b'{"app":"prism","version":"7.0","build":7}'})
        self.publish(files=prism, served=prism, app="prism")
        self.assertEqual(self.check("--app", "prism")[0], 0)
        self.assertEqual(self.check()[0], 1)

    def test_untrusted_certificate_then_stopped_server(self):
        if not self.site:
            self.start_site()
        self.publish()
        # The shipped tool trusts only the system's store, where the test CA is not.
        status, out = self.check(tool=SHIPPED)
        self.assertEqual(status, 1, out)
        self.assertIn("problem: updates.json: TLS verification failed: launchers will not trust the certificate of "
                      f"{HOST} (checked against the system's trust store) (libcurl: SSL certificate problem: ",
                      out)
        self.stop_site()
        status, out = self.check()
        self.assertEqual(status, 1, out)
        self.assertIn(f"problem: updates.json: nothing accepts connections at {HOST} (a stopped server, a "
                      "wrong port or a firewall) (libcurl: ", out)
        self.assertTrue(out.endswith('Launchers say: "TAVIN couldn\'t reach localhost. Check your connection and try '
                                     'again."\n1 problem: a launcher would not install an update from this site.\n'))

    def test_bad_command_lines(self):
        for args in (["--check"], ["--check", "localhost"], ["--check", SITE, "--app"], ["--check", SITE, "extra"]):
            with self.subTest(args=args):
                r = subprocess.run([TESTED, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: tavin-publish --check SITE_URL [--app ID]", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
