#!/usr/bin/env python3
"""tavin-repo: the signed apt and RPM repositories it writes from small packages made here, what
it keeps, what it refuses (leaving the repository as it was), publishing the same again, and
signing with two keys while one is replaced. Signatures are checked with gpgv and rpmkeys against
the public keys the tool exports; throwaway keys live in the test's temporary folder.

Usage: repo_test.py <tavin-repo>"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from signing_keys import make_signing_key, stop_agent
from trees import tree_of

REPO_TOOL = sys.argv.pop(1)


def sh(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


def make_deb(folder, version, marker="", arch="amd64"):
    root = os.path.join(folder, f"acme-{version}{marker}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share", "acme"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: acme\nVersion: {version}\nArchitecture: {arch}\nMaintainer: Acme <packages@acme.example>\n"
                "Description: a test package\n")
    with open(os.path.join(root, "usr", "share", "acme", "version"), "w") as f:
        f.write(version + marker)
    out = root + ".deb"
    sh(["dpkg-deb", "--root-owner-group", "--build", root, out])
    return out


def make_rpm(folder, version):
    top = os.path.join(folder, "rpmbuild")
    recipe = os.path.join(folder, f"acme-{version}.spec")
    with open(recipe, "w") as f:
        f.write(f"Name: acme\nVersion: {version}\nRelease: 1\nSummary: a test package\nLicense: MIT\n"
                "BuildArch: noarch\n%description\nA test package.\n%install\nmkdir -p %{buildroot}/usr/share/acme\n"
                f"echo {version} > %{{buildroot}}/usr/share/acme/version\n%files\n/usr/share/acme/version\n")
    sh(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", recipe])
    return os.path.join(top, "RPMS", "noarch", f"acme-{version}-1.noarch.rpm")


def good_signers(keyring, sig, data=None):
    """The primary fingerprints of the good signatures that gpgv finds in sig."""
    out = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring, sig] + ([data] if data else []),
                         capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.startswith("[GNUPG:] VALIDSIG "))


class Repo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavin-repo-test-")
        cls.home = os.path.join(cls.tmp, "gnupg")
        cls.old_fpr, cls.old_key = make_signing_key(cls.home, "Old")
        cls.new_fpr, cls.new_key = make_signing_key(cls.home, "New")
        pkgs = os.path.join(cls.tmp, "packages")
        os.makedirs(pkgs)
        cls.deb1, cls.deb2 = make_deb(pkgs, "1.0"), make_deb(pkgs, "2.0")
        cls.deb2_other = make_deb(pkgs, "2.0", marker="-other")
        cls.deb3 = make_deb(pkgs, "3.0")
        cls.rpm1, cls.rpm2 = make_rpm(pkgs, "1.0"), make_rpm(pkgs, "2.0")

    @classmethod
    def tearDownClass(cls):
        stop_agent(cls.home)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.repo = tempfile.mkdtemp(prefix="repo-", dir=self.tmp)
        self.addCleanup(shutil.rmtree, self.repo, ignore_errors=True)

    def publish(self, *args, key=None):
        keys = key if isinstance(key, list) else [key or self.old_key]
        argv = [REPO_TOOL, self.repo] + [a for k in keys for a in ("--key", k)] + list(args)
        return subprocess.run(argv, capture_output=True, text=True)

    def published(self, *args, **kw):
        r = self.publish(*args, **kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def packages_index(self):
        with open(os.path.join(self.repo, "apt/dists/stable/main/binary-amd64/Packages")) as f:
            return f.read()

    def test_apt_repository(self):
        self.published(self.deb1)
        dist = os.path.join(self.repo, "apt", "dists", "stable")
        keyring = os.path.join(self.repo, "archive-keyring.gpg")
        self.assertEqual(good_signers(keyring, os.path.join(dist, "InRelease")), [self.old_fpr])
        self.assertEqual(good_signers(keyring, os.path.join(dist, "Release.gpg"), os.path.join(dist, "Release")),
                         [self.old_fpr])
        # The exported keys are public halves only, and the armored file holds the same key.
        shown = sh(["gpg", "--batch", "--with-colons", "--show-keys", keyring])
        self.assertNotRegex(shown, r"(?m)^(sec|ssb):")
        self.assertIn(self.old_fpr, sh(["gpg", "--batch", "--with-colons", "--show-keys",
                                        os.path.join(self.repo, "archive-key.asc")]))
        with open(os.path.join(dist, "Release")) as f:
            release = f.read()
        self.assertIn("Origin: Acme\n", release)
        self.assertRegex(release, r"(?m)^Suite: stable$")
        # Release lists every index with its SHA-256, and the compressed indices hold the same text.
        index = os.path.join(dist, "main", "binary-amd64", "Packages")
        for suffix in ("", ".gz", ".xz"):
            digest = sh(["sha256sum", index + suffix]).split()[0]
            self.assertRegex(release, rf" {digest} +\d+ main/binary-amd64/Packages{re.escape(suffix)}\n")
        with gzip.open(index + ".gz", "rt") as f:
            self.assertEqual(f.read(), self.packages_index())
        self.assertIn("Filename: pool/main/a/acme/acme_1.0_amd64.deb\n", self.packages_index())

        # The same package again: not one byte changes. A new version joins the old one.
        before = tree_of(self.repo)
        self.assertIn("nothing changed", self.published(self.deb1))
        self.assertEqual(tree_of(self.repo), before)
        self.published(self.deb2)
        self.assertEqual(re.findall(r"(?m)^Version: (.*)$", self.packages_index()), ["1.0", "2.0"])
        self.assertEqual(good_signers(keyring, os.path.join(dist, "InRelease")), [self.old_fpr])

        # --keep 2 with a third version: the oldest leaves the pool and the index.
        self.published("--keep", "2", self.deb3)
        self.assertEqual(sorted(re.findall(r"(?m)^Version: (.*)$", self.packages_index())), ["2.0", "3.0"])
        self.assertFalse(os.path.exists(os.path.join(self.repo, "apt/pool/main/a/acme/acme_1.0_amd64.deb")))

    def test_refusals_leave_the_repository_as_it_was(self):
        self.published(self.deb2)
        other_home = os.path.join(self.tmp, "empty-gnupg")
        os.makedirs(other_home, mode=0o700, exist_ok=True)
        inside = os.path.join(self.repo, "key.sec")
        shutil.copyfile(self.old_key, inside)
        public = os.path.join(self.tmp, "public.asc")
        sh(["gpg", "--batch", "--homedir", self.home, "--armor", "--export", "-o", public, "--yes", self.old_fpr])
        before = tree_of(self.repo)
        cases = [  # (arguments, keys, what the message says)
            ([self.deb1, self.deb2_other], None, "acme 2.0 (amd64) is already published with other contents"),
            ([self.deb1], inside, "lies inside the repository"),
            ([self.deb1], public, "holds no secret key"),
            ([self.deb1, "--gpg-home", other_home], "Nobody", "no secret signing key: Nobody in"),
            ([self.deb1, os.path.join(self.tmp, "missing.deb")], None, "missing.deb: no such file"),
            ([self.deb1, public], None, "neither a .deb nor an .rpm"),
            (["--keep", "0", self.deb1], None, "--keep must be 1 or more"),
        ]
        for args, key, message in cases:
            with self.subTest(message):
                r = self.publish(*args, key=key)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertEqual(tree_of(self.repo), before)

    def test_key_replacement_signs_with_both_then_the_new_alone(self):
        self.published(self.deb1)
        release = os.path.join(self.repo, "apt/dists/stable/Release")
        with open(release) as f:
            first = f.read()
        # Nothing new, but another set of keys: the indices are signed again, the keyring lists both.
        out = self.published(self.deb1, key=[self.old_key, self.new_key])
        self.assertIn("apt/dists/stable: indexed and signed", out)
        keyring = os.path.join(self.repo, "archive-keyring.gpg")
        inrelease = os.path.join(self.repo, "apt/dists/stable/InRelease")
        self.assertEqual(good_signers(keyring, inrelease), sorted([self.old_fpr, self.new_fpr]))
        # A user who holds only the old key still verifies it.
        old_only = os.path.join(self.tmp, "old-only.gpg")
        sh(["gpg", "--batch", "--homedir", self.home, "--export", "-o", old_only, "--yes", self.old_fpr])
        self.assertEqual(good_signers(old_only, inrelease), [self.old_fpr])
        self.published(self.deb1, key=self.new_key)
        self.assertEqual(good_signers(keyring, inrelease), [self.new_fpr])
        self.assertEqual(good_signers(old_only, inrelease), [])
        with open(release) as f:
            self.assertEqual(re.sub(r"(?m)^Date: .*\n", "", f.read()), re.sub(r"(?m)^Date: .*\n", "", first))

    def test_key_from_a_keyring(self):
        self.assertIn("published", self.published(self.deb1, "--gpg-home", self.home, key="New"))
        self.assertEqual(good_signers(os.path.join(self.repo, "archive-keyring.gpg"),
                                      os.path.join(self.repo, "apt/dists/stable/InRelease")), [self.new_fpr])

    def test_rpm_repository(self):
        self.published("--url", "https://packages.acme.example/linux", self.rpm1, self.deb1)
        rpmdir = os.path.join(self.repo, "rpm")
        repomd = os.path.join(rpmdir, "repodata", "repomd.xml")
        keyring = os.path.join(self.repo, "archive-keyring.gpg")
        self.assertEqual(good_signers(keyring, repomd + ".asc", repomd), [self.old_fpr])
        # The package itself is signed: rpm verifies it with the exported key, and not without.
        db = os.path.join(self.repo + "-rpmdb")
        self.addCleanup(shutil.rmtree, db, ignore_errors=True)
        os.makedirs(db)
        package = os.path.join(rpmdir, "packages", "acme-1.0-1.noarch.rpm")
        unsigned = subprocess.run(["rpmkeys", "--dbpath", db, "--checksig", package], capture_output=True, text=True)
        self.assertNotEqual(unsigned.returncode, 0, unsigned.stdout)
        sh(["rpmkeys", "--dbpath", db, "--import", os.path.join(self.repo, "archive-key.asc")])
        self.assertIn("signatures OK", sh(["rpmkeys", "--dbpath", db, "--checksig", package]))
        with open(os.path.join(rpmdir, "acme.repo")) as f:
            self.assertEqual(f.read(), "[acme]\nname=acme\nbaseurl=https://packages.acme.example/linux/rpm\n"
                             "enabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
                             "gpgkey=https://packages.acme.example/linux/archive-key.asc\n")

        # The same package again (unsigned, as built) is recognised under its signature: nothing changes.
        before = tree_of(self.repo)
        self.assertIn("nothing changed", self.published(self.rpm1, self.deb1))
        self.assertEqual(tree_of(self.repo), before)
        self.published(self.rpm2)
        primary = [n for n in os.listdir(os.path.join(rpmdir, "repodata")) if n.endswith("primary.xml.gz")]
        self.assertEqual(len(primary), 1, primary)
        with gzip.open(os.path.join(rpmdir, "repodata", primary[0]), "rt") as f:
            self.assertEqual(sorted(re.findall(r'<version epoch="0" ver="([^"]+)"', f.read())), ["1.0", "2.0"])
        self.assertEqual(good_signers(keyring, repomd + ".asc", repomd), [self.old_fpr])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
