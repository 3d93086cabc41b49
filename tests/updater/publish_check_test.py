#!/usr/bin/env python3
"""tavin-publish --check against the HTTPS test site: a sound site, then each fault an engineer meets,
with the words the check prints for it and its exit status. Run inside tests/netns.sh (the site's
port is fixed).

Usage: publish_check_test.py TAVIN_PUBLISH TAVIN_PUBLISH_TEST SERVER_PY CERTS_DIR
tavin-publish has the shipped settings (the system's trust store only); tavin-publish-test also
trusts the test site's CA, as the test build of the launcher does."""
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


def manifest(files=None, build=7, base=BASE, app="lumero", platform="win", digests=None):
    files = FILES if files is None else files
    listed = [{"name": n, "sha256": (digests or {}).get(n, hashlib.sha256(d).hexdigest())} for n, d in files.items()]
    return {app: {"version": "7.0", "build": build, "platforms": {platform: {"base": base, "files": listed}}}}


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
            with open(os.path.join(self.root, BASE.strip("/"), name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.root, "updates.json"), "w") as f:
            json.dump(manifest(files, **entry), f)
        with open(self.rules_file, "w") as f:
            json.dump(rules or {}, f)

    def check(self, *args, tool=TESTED):
        r = subprocess.run([tool, "--check", SITE, *args], capture_output=True, text=True, timeout=60)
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

        # A manifest answered with 500 but whole: launchers read it, so does the check.
        self.publish(rules={"/updates.json": {"status": 500}})
        status, out = self.check()
        self.assertEqual(status, 0, out)
        self.assertIn("note: updates.json answered status 500; launchers read its body anyway", out)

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
            ("name launchers refuse", dict(files=dict(FILES, **{".env": b"x"})),
             ["problem: updates.json lists the file name \".env\", which launchers refuse"]),
        ]
        for what, site, words in cases:
            with self.subTest(what):
                self.publish(**site)
                status, out = self.check()
                self.assertEqual(status, 1, out)
                for w in words:
                    self.assertIn(w, out)
                self.assertRegex(out, r"\n\d+ problems?: a launcher would not install an update from this site\.\n$")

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
        self.assertTrue(out.endswith("1 problem: a launcher would not install an update from this site.\n"))

    def test_bad_command_lines(self):
        for args in (["--check"], ["--check", "localhost"], ["--check", SITE, "--app"], ["--check", SITE, "extra"]):
            with self.subTest(args=args):
                r = subprocess.run([TESTED, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn("usage: tavin-publish --check SITE_URL [--app ID]", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
