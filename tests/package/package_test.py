#!/usr/bin/env python3
"""The Debian package, as users get it: `make package`'s target builds it, lintian reviews it, apt
installs it into the real system, the installed launcher serves its app, and a purge leaves
nothing of it on disk (the user's data folder stays). Needs root; run in a network namespace of
its own (the installed launcher binds the shipped port).

Usage: package_test.py <build dir> <app id>"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import pack_trailer
from signing_keys import make_signing_key

BUILD, APP = os.path.abspath(sys.argv[1]), sys.argv[2]
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"]


def deb_path():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        app_dir = re.search(r"^TAVIN_APP_DIR:\w+=(.*)$", f.read(), re.M).group(1)
    with open(os.path.join(app_dir, "web", "build.json")) as f:
        version = json.load(f)["version"]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    return os.path.join(BUILD, f"{APP}_{version}_{arch}.deb")


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def sections(path):
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["cmake", "--build", BUILD, "--target", "tavin_deb"], check=True, stdout=subprocess.DEVNULL)
        cls.deb = deb_path()
        cls.tmp = tempfile.mkdtemp(prefix="tavin-package-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tmp], check=True)
        listing = subprocess.run(["dpkg-deb", "-c", cls.deb], capture_output=True, text=True, check=True).stdout
        cls.files = sorted(line.split()[-1][1:] for line in listing.splitlines() if not line.startswith("d"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_contents(self):
        self.assertEqual(self.files, sorted([
            f"/usr/bin/{APP}", f"/usr/share/applications/{APP}.desktop",
            f"/usr/share/doc/{APP}/changelog.gz", f"/usr/share/doc/{APP}/copyright",
            f"/usr/share/man/man1/{APP}.1.gz"] + [f for f in self.files if f.startswith("/usr/share/icons/hicolor/")]))
        self.assertEqual(len([f for f in self.files if f.startswith("/usr/share/icons/hicolor/")]), 1, self.files)

        depends = field(self.deb, "Depends")
        self.assertRegex(depends, r"(^|, )libc6 \(>= ")
        self.assertRegex(depends, r"(^|, )libcurl4 ")  # loaded at run time: no linker records it
        self.assertIn("chromium", field(self.deb, "Recommends"))

        # Stripped before the pack was appended: no symbols, and the pack still there (it serves).
        launcher = os.path.join(self.tmp, "usr", "bin", APP)
        found = sections(launcher)
        self.assertIn(".text", found)
        self.assertFalse({".symtab", ".debug_info"} & found, found)
        image = pack_trailer.archive_offset(launcher)
        self.assertIsNotNone(image, "no pack at the launcher's end")
        self.assertLess(image, 1 << 20, "the stripped launcher without its pack")

        # The debug information lies apart, found by build id.
        notes = subprocess.run(["readelf", "-n", launcher], capture_output=True, text=True, check=True).stdout
        bid = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
        debug = os.path.join(BUILD, "package", "debug", ".build-id", bid[:2], bid[2:] + ".debug")
        self.assertIn(".debug_info", sections(debug))

    def test_lintian_finds_no_error(self):
        out = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotRegex(out.stdout, r"(?m)^E: ")

    def test_install_serve_purge(self):
        data_home = os.path.join(self.tmp, "home")
        os.makedirs(data_home)
        try:
            subprocess.run(APT + ["install", self.deb], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", APP], capture_output=True, text=True)
            self.assertEqual(status.stdout, "install ok installed")
            for f in self.files:
                self.assertTrue(os.path.isfile(f), f)

            env = dict(os.environ, HOME=data_home, PATH="/usr/bin:/bin")
            env.pop("XDG_DATA_HOME", None)
            p = subprocess.Popen([f"/usr/bin/{APP}", "-serve"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            try:
                line = p.stdout.readline()
                m = re.match(r"serving (http://127\.0\.0\.1:\d+/) from (.*)\n$", line)
                self.assertIsNotNone(m, line + p.stderr.read() if p.poll() is not None else line)
                base, data_dir = m.groups()
                with urllib.request.urlopen(base, timeout=10) as r:
                    self.assertEqual(r.status, 200)
                    self.assertIn(b"<html", r.read())
                with urllib.request.urlopen(base + "__version", timeout=10) as r:
                    self.assertEqual(json.loads(r.read())["app"], APP)
            finally:
                p.kill()
                p.wait()
            self.assertTrue(data_dir.startswith(data_home + "/"), data_dir)
            self.assertTrue(os.path.isdir(data_dir))
        finally:
            subprocess.run(APT + ["purge", APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            subprocess.run(["dpkg", "--purge", APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", APP], capture_output=True, text=True)
        self.assertNotIn("installed", status.stdout)
        self.assertEqual([f for f in self.files if os.path.lexists(f)], [])
        self.assertFalse(os.path.exists(f"/usr/share/doc/{APP}"))
        self.assertTrue(os.path.isdir(data_dir), "removal never touches the user's data")


class RpmPackage(unittest.TestCase):
    """The RPM from the same build: listed and extracted, it holds what the Debian package holds
    (without Debian's changelog), the very same launcher, and rpmlint finds no error in it."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["cmake", "--build", BUILD, "--target", "tavin_rpm"], check=True, stdout=subprocess.DEVNULL)
        deb = deb_path()
        version = field(deb, "Version")
        cls.rpm = os.path.join(BUILD, f"{APP}-{version}-1.{os.uname().machine}.rpm")
        cls.tmp = tempfile.mkdtemp(prefix="tavin-rpm-")
        cls.deb_root, cls.rpm_root = os.path.join(cls.tmp, "deb"), os.path.join(cls.tmp, "rpm")
        subprocess.run(["dpkg-deb", "-x", deb, cls.deb_root], check=True)
        os.makedirs(cls.rpm_root)
        subprocess.run(f"rpm2cpio '{cls.rpm}' | cpio -idm --quiet", shell=True, cwd=cls.rpm_root, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def query(self, *args):
        return subprocess.run(["rpm", "-qp", "--nosignature", *args, self.rpm], capture_output=True, text=True,
                              check=True).stdout

    def test_contents_as_the_debian_package(self):
        def files(root):
            return sorted("/" + os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
        listed = sorted(self.query("--list").split())
        self.assertEqual(listed, files(self.rpm_root))
        self.assertEqual(listed, [f for f in files(self.deb_root) if f != f"/usr/share/doc/{APP}/changelog.gz"])
        for f in listed:
            with self.subTest(f), open(self.rpm_root + f, "rb") as a, open(self.deb_root + f, "rb") as b:
                self.assertEqual(a.read(), b.read())
        modes = dict(reversed(line.split(" ", 1)) for line in self.query("--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]")
                     .splitlines())
        self.assertEqual(modes[f"/usr/bin/{APP}"], "-rwxr-xr-x")
        self.assertEqual({m for f, m in modes.items() if f != f"/usr/bin/{APP}"}, {"-rw-r--r--"})

        requires = self.query("--requires")
        self.assertIn("libcurl.so.4()(64bit)", requires)  # loaded at run time: no scanner finds it
        self.assertRegex(requires, r"libc\.so\.6\(GLIBC_[0-9.]+\)\(64bit\)")
        self.assertIn("chromium or google-chrome-stable", self.query("--recommends"))
        self.assertIsNotNone(pack_trailer.archive_offset(os.path.join(self.rpm_root, "usr", "bin", APP)))

    def test_rpmlint_finds_no_error_in_the_published_package(self):
        # rpmlint reads the package as users get it: signed by tavin-repo (a throwaway key here).
        _, key = make_signing_key(os.path.join(self.tmp, "gnupg"), "Test")
        repo = os.path.join(self.tmp, "repo")
        subprocess.run([os.path.join(BUILD, "tavin-repo"), repo, "--key", key, self.rpm], check=True,
                       capture_output=True)
        signed = os.path.join(repo, "rpm", "packages", os.path.basename(self.rpm))
        # rpmlint checks the signature against rpm's keyring: a keyring of the test's own, which
        # rpm finds through the macros file of the home rpmlint runs with.
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, "rpmdb"))
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write(f"%_dbpath {home}/rpmdb\n")
        subprocess.run(["rpmkeys", "--dbpath", os.path.join(home, "rpmdb"), "--import",
                        os.path.join(repo, "archive-key.asc")], check=True)
        out = subprocess.run(["rpmlint", signed], capture_output=True, text=True,
                             env=dict(os.environ, HOME=home)).stdout
        self.assertRegex(out, r" 0 errors, \d+ warnings", out)
        # Debian's rpmlint has no distribution's settings: it expects bzip2 manual pages (Fedora and
        # openSUSE compress them with gzip, as the package does) and knows no license names.
        known = {"name-repeated-in-summary", "manpage-not-compressed", "no-manual-page-for-binary", "invalid-license"}
        self.assertLessEqual(set(re.findall(r"(?m)^\S+: W: (\S+)", out)), known, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
