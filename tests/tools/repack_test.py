#!/usr/bin/env python3
"""`make` repacks the launcher after any change to the app folder: an edit, an added file, and also
a removed or renamed one (which a dependency on the files alone misses). A small CMake project uses
cmake/TavinPack.cmake as the build does, with a stand-in bare launcher and a stand-in pack tool that
writes the names and bytes it packs, so each build's output shows what was packed.

Usage: repack_test.py <source dir>"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(repack C)
include({source}/cmake/TavinPack.cmake)
add_executable(bare bare.c)
add_executable(fakepack fakepack.c)
tavin_add_packed_launcher(packed bare app-out APP_DIR ${{CMAKE_SOURCE_DIR}}/app TOOL fakepack)
"""
# Writes OUTPUT: each regular file under FOLDER/web and FOLDER/content, "name=bytes", sorted by the
# shell's sort for a stable output.
FAKEPACK = r"""#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static FILE* out;
static size_t skip;
static int one(const char* path, const struct stat* st, int kind, struct FTW* f) {
  (void)f;
  if (kind != FTW_F) return 0;
  FILE* in = fopen(path, "r");
  char buf[256] = {0};
  size_t n = in ? fread(buf, 1, sizeof buf - 1, in) : 0;
  if (in) fclose(in);
  buf[n] = 0;
  fprintf(out, "%s=%s|%ld\n", path + skip, buf, (long)st->st_size);
  return 0;
}
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  out = fopen(argv[3], "w");
  if (!out) return 1;
  skip = strlen(argv[2]) + 1;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/web", argv[2]);
  nftw(dir, one, 16, FTW_PHYS);
  snprintf(dir, sizeof dir, "%s/content", argv[2]);
  nftw(dir, one, 16, FTW_PHYS);
  return fclose(out) == 0 ? 0 : 1;
}
"""


class Repack(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavin-repack-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.src = os.path.join(self.tmp, "src")
        self.app = os.path.join(self.src, "app")
        for name, text in (("CMakeLists.txt", PROJECT.format(source=SOURCE)), ("bare.c", "int main(void){return 0;}\n"),
                           ("fakepack.c", FAKEPACK)):
            self.write(os.path.join(self.src, name), text)
        self.write(os.path.join(self.app, "web", "index.html"), "i")
        self.write(os.path.join(self.app, "web", "a", "old.js"), "o")
        self.write(os.path.join(self.app, "content", "m.glb"), "m")
        self.build = os.path.join(self.tmp, "build")
        subprocess.run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja"], check=True, capture_output=True)

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def packed(self):
        subprocess.run(["cmake", "--build", self.build], check=True, capture_output=True)
        with open(os.path.join(self.build, "app-out")) as f:
            return sorted(f.read().splitlines())

    def test_every_change_to_the_app_folder_repacks(self):
        self.assertEqual(self.packed(), ["content/m.glb=m|1", "web/a/old.js=o|1", "web/index.html=i|1"])
        steps = [  # what changes, how, then what the pack must hold
            ("an edit", lambda: self.write(os.path.join(self.app, "web", "index.html"), "i2"),
             ["content/m.glb=m|1", "web/a/old.js=o|1", "web/index.html=i2|2"]),
            ("an added file", lambda: self.write(os.path.join(self.app, "web", "_next", "[id].js"), "n"),
             ["content/m.glb=m|1", "web/_next/[id].js=n|1", "web/a/old.js=o|1", "web/index.html=i2|2"]),
            ("a rename", lambda: os.rename(os.path.join(self.app, "web", "a", "old.js"),
                                           os.path.join(self.app, "web", "a", "new.js")),
             ["content/m.glb=m|1", "web/_next/[id].js=n|1", "web/a/new.js=o|1", "web/index.html=i2|2"]),
            ("a removal", lambda: os.remove(os.path.join(self.app, "content", "m.glb")),
             ["web/_next/[id].js=n|1", "web/a/new.js=o|1", "web/index.html=i2|2"]),
            ("a folder renamed", lambda: os.rename(os.path.join(self.app, "web", "_next"), os.path.join(self.app, "web", "_app")),
             ["web/_app/[id].js=n|1", "web/a/new.js=o|1", "web/index.html=i2|2"]),
        ]
        for what, change, want in steps:
            with self.subTest(what):
                change()
                self.assertEqual(self.packed(), want)
        # Nothing changed: nothing is packed again.
        out = subprocess.run(["cmake", "--build", self.build], check=True, capture_output=True, text=True).stdout
        self.assertNotIn("Packing", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
