#!/usr/bin/env python3
"""A vendor's build: one configure with an app of its own (id, name, folder, PNG icon, desktop-entry
texts, update site), then the vendor's launcher, `make install` and the package from it, with
nothing of the demo app left in any of them; and the configure errors a vendor meets first. Builds
in a folder beside the main build folder (the same depth, so ccache finds the main build's
objects), only the targets it needs. Run in a network namespace of its own (the vendor's launcher
binds the shipped port).

Usage: vendor_test.py <source dir> <build dir>"""

import configparser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zlib

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
APP, NAME, MAKER = "acme-notes", "Notes", "Acme"
DEMO = re.compile(rb"lumero|3D viewer|3DGraphics", re.I)
# The maker's brand as a person reads it: in every text, and in the launcher's words. The pack's
# trailer ("TAVINPK1") and the identity note's owner are file formats, not words anyone reads.
BRAND = re.compile(rb"TAVIN(?!PK1|\x00)")


def png(size):
    """A plain square PNG of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x20\x60\xa0" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else ""


class VendorBuild(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavin-vendor-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.build = BUILD + "-vendor"
        shutil.rmtree(self.build, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.build, ignore_errors=True)
        self.app = os.path.join(self.tmp, "notes")
        os.makedirs(os.path.join(self.app, "web"))
        self.write("web/index.html", "<!doctype html><title>Notes</title><h1>Acme Notes</h1>\n")
        os.makedirs(os.path.join(self.app, "web", "_app", "@scope"))
        self.write("web/_app/@scope/[id] +1.js", "// a name as bundlers write it\n")
        self.write("web/build.json", json.dumps({"app": APP, "version": "2.1.0", "build": 7}))
        self.icon = os.path.join(self.tmp, "notes.png")
        with open(self.icon, "wb") as f:
            f.write(png(48))

    def write(self, name, text):
        with open(os.path.join(self.app, name), "w") as f:
            f.write(text)

    def configure(self, **settings):
        args = {"TAVIN_APP_ID": APP, "TAVIN_APP_NAME": NAME, "TAVIN_MAKER": MAKER, "TAVIN_APP_DIR": self.app, "TAVIN_APP_ICON": self.icon,
                "TAVIN_APP_COMMENT": "Write notes", "TAVIN_APP_CATEGORIES": "Office;TextTools;",
                "TAVIN_APP_MAINTAINER": "Acme <packages@acme.example>", "TAVIN_SITE_URL": "https://updates.acme.example",
                "TAVIN_BENCH": "OFF", "CMAKE_BUILD_TYPE": "RelWithDebInfo"}
        for launcher in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER"):
            if cache_value(launcher):
                args[launcher] = cache_value(launcher)
        copyright_file = os.path.join(self.tmp, "copyright")
        with open(copyright_file, "w") as f:
            f.write("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
                    "Files: *\nCopyright: 2026 Acme\nLicense: Proprietary\n All rights reserved.\n")
        args["TAVIN_APP_COPYRIGHT"] = copyright_file
        args.update(settings)
        return subprocess.run(["cmake", "-S", SOURCE, "-B", self.build, "-G", "Ninja"] +
                              [f"-D{k}={v}" for k, v in args.items()], capture_output=True, text=True)

    def test_configure_errors(self):
        other = os.path.join(self.tmp, "other")
        shutil.copytree(self.app, other)
        with open(os.path.join(other, "web", "build.json"), "w") as f:
            f.write('{"app": "lumero", "version": "1.0.0", "build": 1}')
        wide = os.path.join(self.tmp, "wide.png")
        with open(wide, "wb") as f:
            f.write(png(40))
        cases = [  # (settings, what the message says)
            ({"TAVIN_APP_DIR": other}, 'web/build.json: "app" is "lumero", but TAVIN_APP_ID is "acme-notes"'),
            ({"TAVIN_APP_DIR": self.tmp}, "web/index.html is missing"),
            ({"TAVIN_APP_ID": "Acme_Notes"}, 'TAVIN_APP_ID "Acme_Notes": use lower-case letters'),
            ({"TAVIN_APP_ICON": wide}, "must be square and 16, 22, 24"),
            ({"TAVIN_APP_ICON": os.path.join(self.app, "web", "build.json")}, "is neither a PNG nor an SVG"),
            ({"TAVIN_MAKER": "Acme/Labs"}, 'TAVIN_MAKER "Acme/Labs": use letters, digits'),
            ({"TAVIN_PACKAGE_REPO_URL": "https://packages.acme.example/"}, "without spaces, quotes or a trailing slash"),
            ({"TAVIN_PACKAGE_REPO_URL": "https://packages.acme.example"}, "needs TAVIN_PACKAGE_REPO_KEY"),
        ]
        for settings, message in cases:
            with self.subTest(message):
                shutil.rmtree(self.build, ignore_errors=True)
                out = self.configure(**settings)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, re.sub(r"\s*\n\s*", " ", out.stderr))

    def test_vendor_launcher_install_and_package(self):
        out = self.configure()
        self.assertEqual(out.returncode, 0, out.stderr)
        subprocess.run(["cmake", "--build", self.build, "--target", "lumero_packed", "tavin_deb"], check=True,
                       stdout=subprocess.DEVNULL)
        launcher = os.path.join(self.build, APP)
        self.assertTrue(os.access(os.path.join(self.build, APP + "-bare"), os.X_OK), "the bare launcher is named after the app")

        # The vendor's launcher serves the vendor's app under the vendor's id.
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home"))
        env.pop("XDG_DATA_HOME", None)
        p = subprocess.Popen([launcher, "-serve"], env=env, stdout=subprocess.PIPE, text=True)
        try:
            base = re.match(r"serving (\S+) from (.*)/acme/Notes\n$", p.stdout.readline()).group(1)
            with urllib.request.urlopen(base + "__version", timeout=10) as r:
                self.assertEqual(json.loads(r.read())["app"], APP)
            with urllib.request.urlopen(base, timeout=10) as r:
                self.assertIn(b"<h1>Acme Notes</h1>", r.read())
            with urllib.request.urlopen(base + "_app/@scope/%5Bid%5D%20+1.js", timeout=10) as r:
                self.assertEqual(r.read(), b"// a name as bundlers write it\n")
        finally:
            p.kill()
            p.wait()

        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", self.build, "--prefix", prefix, "--component", "lumero"], check=True,
                       stdout=subprocess.DEVNULL)
        installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
        self.assertEqual(installed, [f"bin/{APP}", f"share/applications/{APP}.desktop",
                                     f"share/icons/hicolor/48x48/apps/{APP}.png"])
        with open(self.icon, "rb") as a, open(os.path.join(prefix, installed[2]), "rb") as b:
            self.assertEqual(a.read(), b.read())
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(prefix, installed[1]))
        d = dict(entry["Desktop Entry"])
        self.assertEqual({k: d[k] for k in ("Name", "Comment", "Icon", "Categories", "MimeType", "StartupWMClass")},
                         {"Name": f"{MAKER} {NAME}", "Comment": "Write notes", "Icon": APP, "Categories": "Office;TextTools;",
                          "MimeType": f"x-scheme-handler/{APP};", "StartupWMClass": f"{MAKER} {NAME}"})
        self.assertEqual(d["Exec"], os.path.join(prefix, "bin", APP) + " %u")

        deb = os.path.join(self.build, f"{APP}_2.1.0_amd64.deb")
        unpacked = os.path.join(self.tmp, "deb")
        subprocess.run(["dpkg-deb", "-R", deb, unpacked], check=True)
        self.assertTrue(os.path.isfile(os.path.join(unpacked, "usr", "share", "icons", "hicolor", "48x48", "apps",
                                                    f"{APP}.png")))
        # Nothing of the demo app or of the maker's brand anywhere: not in the launcher, its pack, the
        # entry, the package's control data, copyright, changelog or manual page.
        for root in (prefix, unpacked):
            for d, _, fs in os.walk(root):
                for f in fs:
                    path = os.path.join(d, f)
                    with open(path, "rb") as fh:
                        data = fh.read()
                    if f.endswith(".gz"):
                        data = zlib.decompress(data, 16 + zlib.MAX_WBITS)
                    with self.subTest(path=os.path.relpath(path, root)):
                        for trace in (DEMO, BRAND):
                            self.assertIsNone(trace.search(data), trace.search(data) and data[
                                max(0, trace.search(data).start() - 40):trace.search(data).end() + 40])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
