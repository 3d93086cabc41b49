#!/usr/bin/env python3
"""Installs the launcher with the build's own install script into temporary prefixes (with and
without DESTDIR, and a prefix that needs quoting in the desktop entry), checks what lands where,
then removes it again with `make uninstall` and checks that nothing installed is left.

Usage: install_test.py <source dir> <build dir>"""

import configparser
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
APP_ID, WM_CLASS = "lumero", "TAVIN Lumero"
COMPONENT = "lumero"


def desktop_exec_argv(value):
    """Splits an Exec value the way a desktop reads it: first the value's escapes, then quoting."""
    text, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            text += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            text += value[i]
            i += 1
    argv, cur, quoted, i = [], None, False, 0
    while i < len(text):
        ch = text[i]
        if quoted:
            if ch == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                cur += text[i + 1]
                i += 1
            elif ch == '"':
                quoted = False
            else:
                cur += ch
        elif ch == '"':
            quoted, cur = True, cur or ""
        elif ch == " ":
            if cur is not None:
                argv.append(cur)
            cur = None
        else:
            cur = (cur or "") + ch
        i += 1
    if cur is not None:
        argv.append(cur)
    return [a.replace("%%", "%") for a in argv]


def files_under(root):
    return {os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs}


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavin-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def install(self, prefix, destdir, fake_build):
        """Runs the build's install script for our component, with its folder list in fake_build;
        returns the files it lists."""
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        folders = os.path.join(fake_build, "install_folders.txt")
        subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", f"-DCMAKE_INSTALL_COMPONENT={COMPONENT}",
                        f"-DTAVIN_INSTALL_FOLDERS={folders}", "-P", os.path.join(BUILD, "cmake_install.cmake")],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(BUILD, f"install_manifest_{COMPONENT}.txt")) as f:
            return [line for line in f.read().split("\n") if line]

    def uninstall(self, manifest, fake_build):
        """`make uninstall` as users run it, on a build folder holding this manifest and the
        folder list the install wrote."""
        with open(os.path.join(fake_build, "install_manifest.txt"), "w") as f:
            f.write("\n".join(manifest) + "\n")
        subprocess.run(["make", "-s", "-C", SOURCE, "uninstall", f"BUILD={fake_build}"], check=True,
                       stdout=subprocess.DEVNULL)

    def test_install_and_uninstall(self):
        shared = os.path.join(self.tmp, "shared")  # a prefix in use: its applications folder holds another entry
        other = os.path.join(shared, "share", "applications", "other.desktop")
        os.makedirs(os.path.dirname(other))
        open(other, "w").close()
        cases = [  # (name, prefix, DESTDIR or None): where files land and what Exec names
            ("plain prefix", os.path.join(self.tmp, "prefix"), None),
            ("staged for /usr", "/usr", os.path.join(self.tmp, "stage")),
            ("prefix that needs quoting", os.path.join(self.tmp, "my apps $HOME 100%"), None),
            ("prefix in use", shared, None),
        ]
        for i, (name, prefix, destdir) in enumerate(cases):
            with self.subTest(name):
                root = (destdir or "") + prefix
                fake_build = os.path.join(self.tmp, f"fake-build-{i}")
                os.makedirs(fake_build)
                manifest = self.install(prefix, destdir, fake_build)

                launcher = os.path.join(root, "bin", "lumero")
                desktop = os.path.join(root, "share", "applications", f"{APP_ID}.desktop")
                icon = os.path.join(root, "share", "icons", "hicolor", "scalable", "apps", f"{APP_ID}.svg")
                # The manifest names the final places; DESTDIR only stages them.
                final = [p[len(destdir or ""):] for p in (launcher, desktop, icon)]
                self.assertEqual(sorted(manifest), sorted(final))
                self.assertEqual(files_under(root) - {other}, {launcher, desktop, icon})

                self.assertTrue(os.access(launcher, os.X_OK))
                self.assertTrue(filecmp.cmp(launcher, os.path.join(BUILD, "lumero"), shallow=False))

                entry = configparser.ConfigParser(interpolation=None)
                entry.optionxform = str
                entry.read(desktop)
                d = entry["Desktop Entry"]
                self.assertEqual(d["Type"], "Application")
                self.assertEqual(d["StartupWMClass"], WM_CLASS)
                self.assertEqual(d["Icon"], APP_ID)
                self.assertEqual(desktop_exec_argv(d["Exec"]), [os.path.join(prefix, "bin", "lumero"), "%u"])
                self.assertEqual(d["MimeType"], f"x-scheme-handler/{APP_ID};")
                check = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

                self.assertEqual(ET.parse(icon).getroot().tag, "{http://www.w3.org/2000/svg}svg")

                if destdir:  # a staged manifest names /usr: never remove those, record no folder
                    self.assertFalse(os.path.exists(os.path.join(fake_build, "install_folders.txt")))
                    continue
                self.uninstall(manifest, fake_build)
                if prefix == shared:
                    # The folders it made go; the one it found in use, and the prefix, stay.
                    self.assertEqual(files_under(root), {other})
                    self.assertEqual(sorted(os.listdir(root)), ["share"])
                    self.assertEqual(sorted(os.listdir(os.path.join(root, "share"))), ["applications"])
                else:
                    self.assertFalse(os.path.exists(root), f"{root} left behind: {files_under(root)}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
