#!/usr/bin/env python3
"""The launcher's own updates through apt, for real: a vendor's build that offers its package
repository, published with tavin-repo and served on loopback; version 1 installed with apt, which
adds the repository (or not, when the admin says no); version 2, built with a new update key,
reaches the system through `apt-get update && apt-get upgrade` while version 1 runs; a tampered
Release or package is refused by apt with nothing of version 1 lost; and the new launcher installs
a web-app update signed with the new key, and refuses one signed with the old.

Both versions come from one vendor build folder beside the main one (the same depth, so ccache
finds the main build's objects); only the settings and the app's build record change between them.
apt reads only this test's source, with lists and downloads in the test's temporary folder;
everything installed is purged again, the source removed, in a finally. Needs root; runs in a
network namespace of its own (the launcher binds its shipped port, the test site 47843).

Usage: apt_test.py <source dir> <build dir>"""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from signing_keys import make_signing_key
from trees import tree_of

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
APP, NAME = "acme-viewer", "Acme Viewer"
SITE_PORT = 47843
SOURCES = f"/etc/apt/sources.list.d/{APP}.sources"
KEYRING = f"/usr/share/keyrings/{APP}-archive-keyring.gpg"
QUESTION = f"{APP}/add-repository"
ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
ENV["DEBIAN_FRONTEND"] = "noninteractive"


def sh(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, env=ENV, **kw).stdout


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def installed_version():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", APP], capture_output=True, text=True)
    m = re.fullmatch(r"install ok installed (\S+)", out.stdout)
    return m and m.group(1)


def request(base, method, path, headers=None):
    req = urllib.request.Request(base + path.lstrip("/"), method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Launcher:
    """The installed launcher in -serve mode for one user's home, kept alive by signs of life.
    With a CA bundle, it runs in a mount namespace of its own where the system's trust store is
    that bundle (the system's CAs and the test site's), so the shipped build reaches the test site."""

    def __init__(self, home, bundle=None):
        env = dict(ENV, HOME=home, PATH="/usr/bin:/bin")
        env.pop("XDG_DATA_HOME", None)
        argv = [f"/usr/bin/{APP}", "-serve"]
        if bundle:
            argv = ["unshare", "--mount", "sh", "-c",
                    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', bundle] + argv
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"serving (http://127\.0\.0\.1:\d+/) from (.*)\n$", line)
        if not m:
            self.stop()
            raise AssertionError(f"no serving line: {line!r} {self.proc.stderr.read()}")
        self.base, self.data_dir = m.groups()
        self.done = threading.Event()
        self.pinger = threading.Thread(target=self.ping, daemon=True)
        self.pinger.start()

    def ping(self):
        while not self.done.wait(3):
            try:
                request(self.base, "GET", "/__alive")
            except OSError:
                pass

    def get(self, path):
        return request(self.base, "GET", path)

    def version(self):
        status, body = self.get("/__version")
        assert status == 200, status
        return json.loads(body)["version"]

    def update(self):
        status, body = request(self.base, "POST", "/__update", {"Origin": self.base.rstrip("/")})
        assert status == 200, status
        return json.loads(body)

    def stop(self):
        if hasattr(self, "done"):
            self.done.set()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class AptUpgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavin-apt-")
        os.chmod(cls.tmp, 0o755)  # apt's downloads run as _apt
        cls.procs = []
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        tmp = cls.tmp
        # The vendor's archive key, made for the test; the repository exports its public half, which
        # the build puts into the package.
        cls.gnupg = os.path.join(tmp, "gnupg")
        _, cls.archive_key = make_signing_key(cls.gnupg, "Acme Packages")
        cls.repo = os.path.join(tmp, "repo")
        cls.repo_tool = os.path.join(BUILD, "tavin-repo")
        sh([cls.repo_tool, cls.repo, "--key", cls.archive_key])

        # The update keys: version 1 trusts the first, version 2 only the second.
        publish = os.path.join(BUILD, "tavin-publish")
        cls.update_keys = []
        for n in (1, 2):
            pem = os.path.join(tmp, f"update{n}.pem")
            sh(["openssl", "genpkey", "-algorithm", "ed25519", "-out", pem])
            cls.update_keys.append((pem, sh([publish, "--public-key", pem]).strip()))

        cls.apt_port = free_port()
        cls.url = f"http://127.0.0.1:{cls.apt_port}"
        app = os.path.join(tmp, "app")
        os.makedirs(os.path.join(app, "web"))
        cls.vendor = BUILD + "-apt"
        shutil.rmtree(cls.vendor, ignore_errors=True)
        settings = {"TAVIN_APP_ID": APP, "TAVIN_APP_NAME": NAME, "TAVIN_APP_DIR": app,
                    "TAVIN_APP_COMMENT": "View Acme's things", "TAVIN_APP_MAINTAINER": "Acme <packages@acme.example>",
                    "TAVIN_SITE_URL": f"https://localhost:{SITE_PORT}", "TAVIN_PACKAGE_REPO_URL": cls.url,
                    "TAVIN_PACKAGE_REPO_KEY": os.path.join(cls.repo, "archive-keyring.gpg"),
                    "TAVIN_BENCH": "OFF", "CMAKE_BUILD_TYPE": "RelWithDebInfo"}
        for launcher in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER"):
            if cache_value(launcher):
                settings[launcher] = cache_value(launcher)
        cls.debs = {}
        for n in (1, 2):
            cls.write_app(app, n)
            settings["TAVIN_UPDATE_KEYS"] = cls.update_keys[n - 1][1]
            sh(["cmake", "-S", SOURCE, "-B", cls.vendor, "-G", "Ninja"] + [f"-D{k}={v}" for k, v in settings.items()])
            sh(["cmake", "--build", cls.vendor, "--target", "tavin_deb"])
            cls.debs[n] = os.path.join(tmp, f"{APP}_{n}.0.0_amd64.deb")
            shutil.copyfile(os.path.join(cls.vendor, f"{APP}_{n}.0.0_amd64.deb"), cls.debs[n])

        cls.procs.append(subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", cls.repo, str(cls.apt_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.site = os.path.join(tmp, "site")
        os.makedirs(cls.site)
        site = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "testsite", "server.py"), "--root",
                                 cls.site, "--certs", os.path.join(BUILD, "testsite"), "--port", str(SITE_PORT)],
                                stdout=subprocess.PIPE, text=True)
        cls.procs.append(site)
        if site.stdout.readline().strip() != "ready":
            raise RuntimeError("the test site did not start")
        cls.bundle = os.path.join(tmp, "ca-certificates.crt")
        with open(cls.bundle, "wb") as out:
            for path in ("/etc/ssl/certs/ca-certificates.crt", os.path.join(BUILD, "testsite", "ca.pem")):
                with open(path, "rb") as f:
                    out.write(f.read())
        end = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.apt_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)

    @staticmethod
    def write_app(app, n):
        with open(os.path.join(app, "web", "index.html"), "w") as f:
            f.write(f"<!doctype html><title>Viewer</title><h1>Version {n}</h1>\n")
        with open(os.path.join(app, "web", "build.json"), "w") as f:
            json.dump({"app": APP, "version": f"{n}.0.0", "build": n}, f)

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.kill()
            p.wait()
        if hasattr(cls, "vendor"):
            shutil.rmtree(cls.vendor, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- apt, reading only this test's source, its lists and downloads in the temporary folder ----

    def apt(self, *args):
        state = os.path.join(self.tmp, "apt")
        for d in ("lists/partial", "archives/partial"):
            os.makedirs(os.path.join(state, d), exist_ok=True)
        opts = {"Dir::Etc::SourceList": SOURCES, "Dir::Etc::SourceParts": "-", "APT::Get::List-Cleanup": "0",
                "Dir::State::Lists": os.path.join(state, "lists"),
                "Dir::Cache::Archives": os.path.join(state, "archives"),
                "Dir::Cache::pkgcache": "", "Dir::Cache::srcpkgcache": "", "DPkg::Lock::Timeout": "600"}
        argv = ["apt-get", "-y", "-q"] + [a for k, v in opts.items() for a in ("-o", f"{k}={v}")] + list(args)
        return subprocess.run(argv, capture_output=True, text=True, env=ENV)

    def publish(self, n):
        sh([self.repo_tool, self.repo, "--key", self.archive_key, self.debs[n]])

    def purge(self):
        """Purges the package; returns what the purge left behind, then removes that too."""
        subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "purge", APP], capture_output=True,
                       env=ENV)
        left = [p for p in (SOURCES, KEYRING, f"/usr/bin/{APP}") if os.path.lexists(p)]
        if installed_version():
            left.append(f"the package {APP}")
        if QUESTION in subprocess.run(["debconf-show", APP], capture_output=True, text=True, env=ENV).stdout:
            left.append(f"the answer to {QUESTION}")
        subprocess.run(["dpkg", "--purge", APP], capture_output=True, env=ENV)
        if os.path.exists(SOURCES):
            os.remove(SOURCES)
        subprocess.run(["debconf-communicate", APP], input="PURGE\n", capture_output=True, text=True, env=ENV)
        return left

    def install(self, n):
        r = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "--no-install-recommends",
                            "install", self.debs[n]], capture_output=True, text=True, env=ENV)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(installed_version(), f"{n}.0.0")

    @staticmethod
    def edit(path, old, new):
        with open(path, "rb") as f:
            data = f.read()
        assert old in data, (path, old)
        with open(path, "wb") as f:
            f.write(data.replace(old, new, 1))
        return data

    # -- the tests --------------------------------------------------------------------------------

    def test_lintian_finds_no_error_or_warning(self):
        # The package that offers the repository: its key, debconf question and maintainer scripts.
        out = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.debs[2]],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotRegex(out.stdout, r"(?m)^[EW]: ")

    def test_admin_says_no(self):
        try:
            sh(["debconf-set-selections"], input=f"{APP} {QUESTION} boolean false\n")
            self.install(1)
            self.assertTrue(os.path.isfile(KEYRING), "the key is installed either way")
            self.assertFalse(os.path.lexists(SOURCES), "the admin said no: no source")
            # Asked once: an upgrade keeps the answer.
            self.install(2)
            self.assertFalse(os.path.lexists(SOURCES))
        finally:
            left = self.purge()
        self.assertEqual(left, [])

    def test_upgrade_through_apt(self):
        launchers = []
        try:
            self.publish(1)
            self.install(1)
            # Asked with the default answer, yes: the source names the repository and its key.
            with open(SOURCES) as f:
                source = f.read()
            self.assertIn(f"\nURIs: {self.url}/apt\n", source)
            self.assertIn(f"\nSigned-By: {KEYRING}\n", source)
            shown = sh(["gpg", "--batch", "--homedir", self.gnupg, "--with-colons", "--show-keys",
                        KEYRING])
            self.assertRegex(shown, r"^pub:")
            self.assertNotRegex(shown, r"(?m)^(sec|ssb):")
            r = self.apt("update")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotRegex(r.stdout + r.stderr, r"(?m)^(W|E):")

            # A user's running instance of version 1, and what its data folder holds.
            home = os.path.join(self.tmp, "home")
            old = Launcher(home)
            launchers.append(old)
            self.assertEqual(old.version(), "1.0.0")
            data_dir = old.data_dir
            data_before = tree_of(data_dir)
            self.assertTrue(data_before or os.path.isdir(data_dir))
            launcher_v1 = sha256(f"/usr/bin/{APP}")

            self.publish(2)
            dist = os.path.join(self.repo, "apt", "dists", "stable")
            pooled = os.path.join(self.repo, "apt", "pool", "main", "a", APP, f"{APP}_2.0.0_amd64.deb")

            def nothing_lost():
                self.assertEqual(installed_version(), "1.0.0")
                self.assertEqual(sha256(f"/usr/bin/{APP}"), launcher_v1)
                verify = subprocess.run(["dpkg", "--verify", APP], capture_output=True, text=True)
                self.assertEqual((verify.returncode, verify.stdout), (0, ""))
                self.assertEqual(old.version(), "1.0.0")

            # A Release whose text was changed after signing: apt refuses the new indices (and says
            # so) and keeps the previous ones, so nothing is offered.
            with self.subTest("tampered Release"):
                saved = {n: self.edit(os.path.join(dist, n), b"Suite: stable", b"Suite: stablf")
                         for n in ("InRelease", "Release")}
                try:
                    r = self.apt("update")
                    self.assertIn("The following signatures were invalid: BADSIG", r.stdout + r.stderr)
                    r = self.apt("upgrade")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    nothing_lost()
                finally:
                    for n, data in saved.items():
                        with open(os.path.join(dist, n), "wb") as f:
                            f.write(data)

            # The indices verify, but the package's bytes are not the listed ones: apt refuses it.
            with self.subTest("tampered package"):
                with open(pooled, "rb") as f:
                    good = f.read()
                with open(pooled, "wb") as f:
                    f.write(good[:-100] + bytes(b ^ 0xFF for b in good[-100:]))
                try:
                    r = self.apt("update")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    r = self.apt("upgrade")
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("Hash Sum mismatch", r.stdout + r.stderr)
                    nothing_lost()
                finally:
                    with open(pooled, "wb") as f:
                        f.write(good)

            r = self.apt("update")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = self.apt("upgrade")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(installed_version(), "2.0.0")
            self.assertTrue(os.path.isfile(SOURCES), "the upgrade keeps the source")

            # The running instance goes on serving version 1; the person's data is as it was.
            status, body = old.get("/")
            self.assertEqual((status, b"<h1>Version 1</h1>" in body), (200, True))
            self.assertEqual(old.version(), "1.0.0")
            self.assertEqual(tree_of(data_dir), data_before)
            old.stop()

            # The new launcher trusts the new update key only.
            new = Launcher(home, bundle=self.bundle)
            launchers.append(new)
            self.assertEqual(new.version(), "2.0.0")
            self.assertEqual(new.data_dir, data_dir)
            update = os.path.join(self.tmp, "update3")
            os.makedirs(update)
            with open(os.path.join(update, "index.html"), "w") as f:
                f.write("<!doctype html><title>Viewer</title><h1>Version 3</h1>\n")
            with open(os.path.join(update, "build.json"), "w") as f:
                json.dump({"app": APP, "version": "3.0.0", "build": 3}, f)
            publish = os.path.join(BUILD, "tavin-publish")
            for (pem, _), answer in zip(self.update_keys, (
                    {"error": "The update information couldn't be verified. Try again later.", "ok": False},
                    {"build": 3, "ok": True})):
                shutil.rmtree(self.site)
                os.makedirs(self.site)
                sh([publish, "--force", "--sign-key", pem, update, self.site])
                self.assertEqual(new.update(), answer)
            status, body = new.get("/")
            self.assertEqual((status, b"<h1>Version 3</h1>" in body), (200, True))
        finally:
            for launcher in launchers:
                launcher.stop()
            left = self.purge()
        self.assertEqual(left, [], "purge removes the package, its source and key, and forgets the answer")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
