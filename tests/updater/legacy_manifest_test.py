#!/usr/bin/env python3
"""Launchers built before channels, stages, notes and dates (their own decoder, taken from the
history) read every manifest tavin-publish writes along a vendor's release, and are offered the
fallback build, never one still held back, until the stage is complete."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

LEGACY, PUBLISH = sys.argv[1:3]
del sys.argv[1:3]


class LegacyLaunchers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.site = os.path.join(self.tmp.name, "site")
        self.key = os.path.join(self.tmp.name, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True,
                       capture_output=True)

    def tearDown(self):
        self.tmp.cleanup()

    def build(self, number):
        folder = os.path.join(self.tmp.name, "b%d" % number)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("<h1>%d</h1>" % number)
        with open(os.path.join(folder, "build.json"), "w") as f:
            json.dump({"app": "lumero", "version": "v%d" % number, "build": number}, f)
        return folder

    def publish(self, *args):
        r = subprocess.run([PUBLISH, "--sign-key", self.key, *args], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def legacy_sees(self):
        r = subprocess.run([LEGACY, os.path.join(self.site, "updates.json"), "lumero"], capture_output=True,
                           text=True, check=True)
        return r.stdout.strip()

    def test_a_release_as_old_launchers_see_it(self):
        steps = [
            ("first build, with notes and a minimum", ["--notes", "First.\nSecond line.", "--minimum-build", "5",
                                                       self.build(5), self.site], 5),
            ("build 6 staged at 10 %", ["--share", "1000", "--minimum-launcher", "2.0", "--notes", "Six.",
                                        self.build(6), self.site], 5),
            ("a beta channel", ["--channel", "beta", self.build(7), self.site], 5),
            ("a stage in beta", ["--channel", "beta", "--share", "500", self.build(8), self.site], 5),
            ("the stage halted", ["--share", "0", self.site], 5),
            ("the stage raised", ["--share", "5000", self.site], 5),
            ("the dates refreshed", ["--refresh", "--lifetime", "3", self.site], 5),
            ("the stage complete", ["--share", "10000", self.site], 6),
        ]
        for what, args, fallback in steps:
            with self.subTest(what):
                self.publish(*args)
                self.assertEqual(self.legacy_sees(), "build %d base /lumero/builds/%d/" % (fallback, fallback))
        with open(os.path.join(self.site, "updates.json")) as f:
            entry = json.load(f)["lumero"]
        # The completed build carries its own notes and launcher minimum; beta keeps its stage.
        self.assertEqual((entry["build"], entry["notes"], entry["minimumLauncher"]), (6, "Six.", "2.0"))
        self.assertNotIn("staged", entry)
        self.assertEqual(entry["channels"]["beta"]["staged"]["build"], 8)


if __name__ == "__main__":
    unittest.main()
