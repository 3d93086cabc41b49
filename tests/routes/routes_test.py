#!/usr/bin/env python3
"""The app and content routes, the status endpoints and content-server mode, driven through the real
launcher (test build) with a pack made for the test. Run inside tests/netns.sh:

    routes_test.py LAUNCHER_BARE TAVIN_PACK
"""
import email.utils
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from test_build import CONTENT_PORT, DESKTOP_PORT

BARE = PACKER = None

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8
SCRIPT = b"console.log('app');\n" * 400
BIG_TEXT = b"".join(b"line %06d of the content text\n" % i for i in range(4000))
WEB = {
    "index.html": b"<!doctype html><h1>packed app</h1><script>fetch('/__alive')</script>\n",  # pings itself
    "build.json": b'{"app":"lumero","version":"1.0.0","build":5}',
    "app.js": SCRIPT,
    "logo.png": PNG,
    "_x.txt": b"underscore\n",
    "a/__b.txt": b"deep dunder\n",
    "sub/page.html": b"<p>sub page</p>\n",
    # Names as bundlers write them.
    "_next/static/[id]/+page.js": b"next page\n",
    "@scope/pkg/a b.js": b"scoped\n",
    "caf\u00e9/\u6587.js": b"non-ascii\n",
}
KEEPALIVE_TAG = b'<script src="/__keepalive.js" async></script>\n'


def kept_alive(page):
    """A start page without a ping of its own (and without head or body tags) as the launcher serves it."""
    return page + KEEPALIVE_TAG


CONTENT = {
    "index.json": b'{"files":[]}',
    "a/b.png": PNG,
    "__x.txt": b"content dunder\n",
    "big.txt": BIG_TEXT,
}


def write_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def request(port, method, target, headers=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.endheaders()
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        conn.close()


def wait_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("launcher ended early with status %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d never opened" % port)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Desktop(unittest.TestCase):
    """Desktop mode: one launcher with its own pack; builds are installed and removed while it runs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavin-routes-")
        src = os.path.join(cls.tmp, "src")
        write_tree(os.path.join(src, "web"), WEB)
        write_tree(os.path.join(src, "content"), CONTENT)
        cls.exe = os.path.join(cls.tmp, "lumero-test")
        subprocess.run([PACKER, BARE, src, cls.exe], check=True)
        cls.data = os.path.join(cls.tmp, "xdg", "tavin", "Lumero")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.tmp, "xdg"), HOME=cls.tmp)
        cls.proc = subprocess.Popen([cls.exe, "-serve"], env=env, stdout=subprocess.DEVNULL)
        wait_port(DESKTOP_PORT, cls.proc)
        # Signs of life keep the (shortened) watchdog of the test build from ending the launcher.
        cls.alive = threading.Event()
        cls.pinger = threading.Thread(target=cls.ping, daemon=True)
        cls.pinger.start()

    @classmethod
    def ping(cls):
        while not cls.alive.wait(0.5):
            try:
                request(DESKTOP_PORT, "GET", "/__alive")
            except OSError:
                pass

    @classmethod
    def tearDownClass(cls):
        cls.alive.set()
        cls.pinger.join()
        stop(cls.proc)
        shutil.rmtree(cls.tmp)

    def get(self, target, method="GET", headers=None):
        return request(DESKTOP_PORT, method, target, headers)

    def install(self, files, build=6):
        web = os.path.join(self.data, "web")
        shutil.rmtree(web, ignore_errors=True)
        files = dict(files)
        files["build.json"] = json.dumps({"app": "lumero", "version": "2.0.0", "build": build}).encode()
        write_tree(web, files)
        self.addCleanup(shutil.rmtree, web, True)
        return web

    def test_reply_table_from_pack(self):
        NO = None
        cases = [
            # target, status, Cache-Control, body (None: not checked)
            ("/", 200, "no-cache", WEB["index.html"]),
            ("/index.html", 200, "no-cache", WEB["index.html"]),
            ("/app.js", 200, "no-cache", SCRIPT),
            ("/_x.txt", 200, "no-cache", WEB["_x.txt"]),
            ("/a/__b.txt", 200, "no-cache", WEB["a/__b.txt"]),
            ("/sub/page.html", 200, "no-cache", WEB["sub/page.html"]),
            ("/%2e%2e/index.html", 200, "no-cache", WEB["index.html"]),
            ("/__x", 404, NO, b"404 page not found\n"),
            ("/__", 404, NO, b"404 page not found\n"),
            ("/__version/x", 404, NO, b"404 page not found\n"),
            ("/%5F%5Fx", 404, NO, b"404 page not found\n"),
            ("/missing.html", 404, "no-cache", b"404 page not found\n"),
            ("/sub", 404, "no-cache", None),
            ("/sub/", 404, "no-cache", None),
            ("/content/a/b.png", 200, "public, max-age=31536000, immutable", PNG),
            ("/content/big.txt", 200, "public, max-age=31536000, immutable", BIG_TEXT),
            ("/content/__x.txt", 200, "public, max-age=31536000, immutable", CONTENT["__x.txt"]),
            ("/content/missing.png", 404, NO, b"404 page not found\n"),
            ("/content/", 404, NO, b"404 page not found\n"),
            ("/content/%2e%2e/web/index.html", 404, NO, None),
            ("/content/..%2fweb%2findex.html", 404, NO, None),
        ]
        for target, status, cache, body in cases:
            with self.subTest(target=target):
                got, headers, data = self.get(target)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("cache-control"), cache)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                if body is not None:
                    self.assertEqual(data, body)

    def test_bundler_names_reached_however_the_browser_encodes_them(self):
        installed = {"_next/static/[id]/+page.js": b"installed next page\n", "index.html": b"<h1>i</h1>\n"}
        for where, files in (("pack", WEB), ("installed build", installed)):
            if where != "pack":
                self.install(installed)
            cases = [  # target, the file it names
                ("/_next/static/[id]/+page.js", "_next/static/[id]/+page.js"),
                ("/_next/static/%5Bid%5D/%2Bpage.js", "_next/static/[id]/+page.js"),
                ("/_next/static/%5bid%5d/+page.js", "_next/static/[id]/+page.js"),
                ("/@scope/pkg/a%20b.js", "@scope/pkg/a b.js"),
                ("/%40scope/pkg/a%20b.js", "@scope/pkg/a b.js"),
                ("/@scope%2Fpkg%2Fa%20b.js", "@scope/pkg/a b.js"),
                ("/caf%C3%A9/%E6%96%87.js", "caf\u00e9/\u6587.js"),
                ("/caf%c3%a9/%e6%96%87.js", "caf\u00e9/\u6587.js"),
            ]
            for target, name in cases:
                with self.subTest(where=where, target=target):
                    got, _, data = self.get(target)
                    self.assertEqual(got, 200)
                    self.assertEqual(data, files.get(name, WEB.get(name)))
            # An encoded separator or dot never leads out of the app's folder.
            for target in ("/..%2f..%2f..%2fetc%2fpasswd", "/%2e%2e%2f%2e%2e%2fetc/passwd", "/a%5c..%5c..%5cbuild.json"):
                with self.subTest(where=where, target=target):
                    got, _, data = self.get(target)
                    self.assertIn(got, (400, 404))
                    self.assertNotIn(b"root:", data)

    def test_media_types(self):
        for target, want in [("/app.js", "text/javascript; charset=utf-8"), ("/logo.png", "image/png"),
                             ("/content/a/b.png", "image/png"), ("/", "text/html; charset=utf-8")]:
            with self.subTest(target=target):
                self.assertEqual(self.get(target)[1]["content-type"], want)

    def test_head_range_and_conditional_alike_for_stored_and_deflated(self):
        # logo.png and a/b.png are stored entries; app.js and big.txt are deflated.
        for target, data in [("/logo.png", PNG), ("/app.js", SCRIPT), ("/content/a/b.png", PNG),
                             ("/content/big.txt", BIG_TEXT)]:
            with self.subTest(target=target):
                status, headers, body = self.get(target, "HEAD")
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers["content-length"], str(len(data)))
                modified = headers["last-modified"]
                status, headers, body = self.get(target, headers={"Range": "bytes=10-19"})
                self.assertEqual((status, body), (206, data[10:20]))
                self.assertEqual(headers["content-range"], "bytes 10-19/%d" % len(data))
                status, _, _ = self.get(target, headers={"Range": "bytes=%d-" % (len(data) + 5)})
                self.assertEqual(status, 416)
                if target.startswith("/content/"):  # content: dated, immutable, no entity tag
                    self.assertNotIn("etag", headers)
                    status, _, body = self.get(target, headers={"If-Modified-Since": modified})
                    self.assertEqual((status, body), (304, b""))
                    continue
                # The app: its entity tag validates; a date alone says nothing about which build.
                tag = headers["etag"]
                status, h304, body = self.get(target, headers={"If-None-Match": tag})
                self.assertEqual((status, body, h304["etag"]), (304, b"", tag))
                status, _, body = self.get(target, headers={"If-Modified-Since": modified})
                self.assertEqual((status, body), (200, data))
                status, _, body = self.get(target, headers={"Range": "bytes=10-19", "If-Range": tag})
                self.assertEqual((status, body), (206, data[10:20]))
                status, _, body = self.get(target, headers={"Range": "bytes=10-19", "If-Range": modified})
                self.assertEqual((status, body), (200, data))

    def test_deflated_entries_go_out_as_gzip_to_clients_that_take_it(self):
        # app.js and big.txt are deflated: a whole GET that accepts gzip gets the entry's own deflate
        # bytes as a gzip member, which a real decoder turns back into the file.
        import gzip
        for target, data in [("/app.js", SCRIPT), ("/content/big.txt", BIG_TEXT)]:
            with self.subTest(target=target):
                status, headers, body = self.get(target, headers={"Accept-Encoding": "gzip, deflate"})
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-encoding"], "gzip")
                self.assertEqual(headers["vary"], "Accept-Encoding")
                self.assertEqual(headers["content-length"], str(len(body)))
                self.assertEqual(gzip.decompress(body), data)
                gz_tag = headers["etag"]
                status, plain, body = self.get(target)
                self.assertEqual((status, body), (200, data))
                self.assertNotIn("content-encoding", plain)
                self.assertEqual(plain["vary"], "Accept-Encoding")
                self.assertNotEqual(plain.get("etag"), gz_tag)
                status, _, body = self.get(target, headers={"Accept-Encoding": "gzip", "If-None-Match": gz_tag})
                self.assertEqual((status, body), (304, b""))
                status, h, body = self.get(target, headers={"Accept-Encoding": "gzip;q=0"})
                self.assertEqual((status, body), (200, data))
                self.assertNotIn("content-encoding", h)
                status, h, body = self.get(target, headers={"Accept-Encoding": "gzip", "Range": "bytes=10-19"})
                self.assertEqual((status, body), (206, data[10:20]))
                self.assertNotIn("content-encoding", h)
        status, h, body = self.get("/logo.png", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, body), (200, PNG))
        self.assertNotIn("content-encoding", h)
        self.assertNotIn("vary", h)

    def test_pack_entries_carry_executable_time(self):
        stamp = email.utils.formatdate(int(os.stat(self.exe).st_mtime), usegmt=True)
        self.assertEqual(self.get("/app.js")[1]["last-modified"], stamp)
        self.assertEqual(self.get("/content/a/b.png")[1]["last-modified"], stamp)

    def test_version_byte_for_byte(self):
        want = b'{"app":"lumero","build":5,"content":true,"updater":1,"version":"1.0.0"}\n'
        for method in ("GET", "POST"):
            status, headers, body = self.get("/__version", method)
            self.assertEqual((status, body), (200, want))
            self.assertEqual(headers["content-type"], "application/json")
            self.assertEqual(headers["cache-control"], "no-store")
        status, headers, body = self.get("/__version", "HEAD")
        self.assertEqual((status, body), (200, b""))

    def test_installed_build_takes_precedence_file_by_file(self):
        web = self.install({"index.html": b"<h1>installed</h1>\n", "sub/index.html": b"<p>sub</p>\n",
                            "dir/.keep": b"", ".digests": b"tavin build digests 1\n", ".digests.tmp": b"x"})
        cases = [
            ("/", 200, kept_alive(b"<h1>installed</h1>\n"), None),
            ("/index.html", 301, None, "./"),
            ("/index.html?x=1", 301, None, "./?x=1"),
            ("/sub/index.html", 301, None, "./"),
            ("/sub/", 404, None, None),
            ("/app.js", 200, SCRIPT, None),  # missing from the installed build: from the pack
            ("/dir", 404, None, None),  # a directory on disk falls through to the pack
            ("/%2e%2e/index.html", 400, b"invalid URL path\n", None),
            ("/%2e%2e/app.js", 200, SCRIPT, None),  # not installed: cleaned, then from the pack
            ("/index.html%00.png", 404, None, None),  # a NUL never shortens the name to a real file
            ("/content/a/b.png", 200, PNG, None),  # content is always from the pack
            # The launcher's own record beside the build's files is never served.
            ("/.digests", 404, b"404 page not found\n", None),
            ("/.digests.tmp", 404, b"404 page not found\n", None),
        ]
        for target, status, body, location in cases:
            with self.subTest(target=target):
                got, headers, data = self.get(target)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)
                if location is not None:
                    self.assertEqual(headers["location"], location)
        _, headers, _ = self.get("/")
        self.assertEqual(headers["cache-control"], "no-cache")
        stamp = email.utils.formatdate(int(os.stat(os.path.join(web, "index.html")).st_mtime), usegmt=True)
        self.assertEqual(headers["last-modified"], stamp)
        want = b'{"app":"lumero","build":6,"content":true,"updater":1,"version":"2.0.0"}\n'
        self.assertEqual(self.get("/__version")[2], want)

    def test_installed_build_must_be_newer_and_complete(self):
        for build, files in [(5, {"index.html": b"same number\n"}), (9, {"other.html": b"no index\n"})]:
            with self.subTest(build=build):
                self.install(files, build)
                self.assertEqual(self.get("/")[2], WEB["index.html"])
                self.assertIn(b'"build":5', self.get("/__version")[2])

    def test_presence_endpoints(self):
        for path in ("/__alive", "/__bye"):
            for method in ("GET", "POST", "HEAD"):
                with self.subTest(path=path, method=method):
                    status, headers, body = self.get(path, method)
                    self.assertEqual((status, body), (204, b""))
                    self.assertNotIn("content-type", headers)
                    self.assertEqual(headers["referrer-policy"], "no-referrer")
        self.assertEqual(request(DESKTOP_PORT, "GET", "/__alive", host="example.com")[0], 403)

    def test_keepalive_script_and_joins(self):
        status, headers, body = self.get("/__keepalive.js")
        self.assertEqual((status, headers["content-type"], headers["cache-control"]),
                         (200, "text/javascript; charset=utf-8", "no-cache"))
        self.assertIn(b"const EVERY_MS = 1000;", body)  # 10 s, scaled like the test build's watchdog
        self.assertEqual(self.get("/__keepalive.js", "HEAD")[:3:2], (200, b""))
        # A page that pings by itself is served byte for byte (the reply table above); one that does
        # not gets the script, also in part and with HEAD, under a tag of the bytes sent.
        web = self.install({"index.html": b"<html><head></head><p>silent</p></html>"})
        status, headers, body = self.get("/")
        self.assertEqual((status, body), (200, b"<html><head>" + KEEPALIVE_TAG + b"</head><p>silent</p></html>"))
        self.assertEqual(request(DESKTOP_PORT, "GET", "/", {"Range": "bytes=0-5"})[2], b"<html>")
        self.assertEqual(request(DESKTOP_PORT, "GET", "/", {"If-None-Match": headers["etag"]})[0], 304)
        self.assertEqual(self.get("/", "HEAD")[1]["content-length"], str(len(body)))
        with open(os.path.join(web, "index.html"), "wb") as f:
            f.write(b"<html><head></head><p>changed</p></html>")
        self.assertEqual(request(DESKTOP_PORT, "GET", "/", {"If-None-Match": headers["etag"]})[0], 200)
        # A join comes as POST from this user's own socket; anything else is refused.
        self.assertEqual(self.get("/__join")[0], 405)
        self.assertEqual(request(DESKTOP_PORT, "POST", "/__join")[0], 204)


class Revalidation(unittest.TestCase):
    """A browser's copy of an app file never validates against other bytes: not after the installed
    build is removed (the pack's files carry an older time), not from a newer executable whose
    file time is older. Each step revalidates as a browser does, with the tag and the date it kept."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavin-routes-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "xdg"), HOME=self.tmp)
        self.web = os.path.join(self.tmp, "xdg", "tavin", "Lumero", "web")

    def launch(self, index, mtime):
        src = os.path.join(self.tmp, "src")
        shutil.rmtree(src, ignore_errors=True)
        write_tree(os.path.join(src, "web"), {"index.html": index, "build.json": WEB["build.json"]})
        exe = os.path.join(self.tmp, "lumero-test")
        subprocess.run([PACKER, BARE, src, exe], check=True)
        os.utime(exe, (mtime, mtime))
        proc = subprocess.Popen([exe, "-serve"], env=self.env, stdout=subprocess.DEVNULL)
        self.addCleanup(stop, proc)
        wait_port(DESKTOP_PORT, proc)
        return proc

    def fetch(self, kept=None):
        """GET / as a browser revalidating the copy `kept` (status, headers, body) would."""
        headers = {}
        if kept:
            headers = {"If-None-Match": kept[1]["etag"], "If-Modified-Since": kept[1]["last-modified"]}
        status, got, body = request(DESKTOP_PORT, "GET", "/", headers)
        return (kept if status == 304 else (status, got, body)), status

    def test_copy_from_another_build_or_executable_is_sent_again(self):
        day = 86400
        now = int(time.time())
        proc = self.launch(b"<h1>pack one</h1>", now - 10 * day)
        packed, status = self.fetch()
        self.assertEqual((status, packed[2]), (200, kept_alive(b"<h1>pack one</h1>")))
        self.assertEqual(self.fetch(packed)[1], 304)

        # An update is installed: its page, with a tag of its own.
        write_tree(self.web, {"index.html": b"<h1>update</h1>",
                              "build.json": b'{"app":"lumero","version":"2","build":6}'})
        updated, status = self.fetch(packed)
        self.assertEqual((status, updated[2]), (200, kept_alive(b"<h1>update</h1>")))
        self.assertNotEqual(updated[1]["etag"], packed[1]["etag"])
        self.assertEqual(self.fetch(updated)[1], 304)

        # The update goes away (removed, or by recovery): the pack's page, although the copy's date
        # is later than the executable's.
        shutil.rmtree(self.web)
        again, status = self.fetch(updated)
        self.assertEqual((status, again[2]), (200, kept_alive(b"<h1>pack one</h1>")))
        self.assertEqual(again[1]["etag"], packed[1]["etag"])

        # The same build number in a newer executable whose file time is older: its own page.
        stop(proc)
        self.launch(b"<h1>pack two</h1>", now - 20 * day)
        newer, status = self.fetch(again)
        self.assertEqual((status, newer[2]), (200, kept_alive(b"<h1>pack two</h1>")))
        self.assertEqual(self.fetch(newer)[1], 304)


class ByeAndLifetime(unittest.TestCase):
    def test_bye_after_alive_ends_the_launcher_soon(self):
        with tempfile.TemporaryDirectory(prefix="tavin-routes-") as tmp:
            src = os.path.join(tmp, "src")
            write_tree(os.path.join(src, "web"), {"index.html": b"x", "build.json": b'{"app":"lumero","build":1}'})
            exe = os.path.join(tmp, "lumero-test")
            subprocess.run([PACKER, BARE, src, exe], check=True)
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "xdg"), HOME=tmp)
            proc = subprocess.Popen([exe, "-serve"], env=env, stdout=subprocess.DEVNULL)
            try:
                wait_port(DESKTOP_PORT, proc)
                # No content/index.json in this pack; a build record without a version (tavin-pack
                # refuses one without a build number).
                self.assertEqual(request(DESKTOP_PORT, "GET", "/__version")[2],
                                 b'{"app":"lumero","build":1,"content":false,"updater":1,"version":""}\n')
                request(DESKTOP_PORT, "GET", "/__alive")
                request(DESKTOP_PORT, "GET", "/__bye")
                # 25 s count as passed, more than the test build's whole idle limit.
                self.assertEqual(proc.wait(15), 0)
            finally:
                stop(proc)


class ContentServer(unittest.TestCase):
    """Content-server mode with a folder and with a pack, and every way out of the folder we know."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavin-routes-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.folder = os.path.join(self.tmp, "content")
        write_tree(self.folder, {"a/b.png": PNG, "big.txt": BIG_TEXT, ".hidden": b"top dot\n",
                                 "sub/.hidden": b"deep dot\n", "sub/x.txt": b"x\n", "a\\secret": b"odd name\n"})
        write_tree(self.tmp, {"secret.txt": b"outside\n", "outside/o.txt": b"through a link\n"})
        os.symlink(os.path.join(self.tmp, "outside", "o.txt"), os.path.join(self.folder, "link.txt"))
        os.symlink(os.path.join(self.tmp, "outside"), os.path.join(self.folder, "linkdir"))
        with open(os.path.join(os.fsencode(self.folder), b"\xff.txt"), "wb") as f:
            f.write(b"invalid utf-8 name\n")
        os.mkfifo(os.path.join(self.folder, "fifo.txt"))

    def start(self, *args, capture=False):
        pipe = subprocess.PIPE if capture else subprocess.DEVNULL
        proc = subprocess.Popen([BARE, *args], stdout=pipe, stderr=pipe)
        self.addCleanup(stop, proc)
        return proc

    def served(self, source, port=None):
        args = ["-serve-content", source] + (["-port", str(port)] if port is not None else [])
        proc = self.start(*args)
        wait_port(port or CONTENT_PORT, proc)
        return proc

    def assert_headers(self, headers):
        self.assertEqual(headers.get("access-control-allow-origin"), "*")
        self.assertEqual(headers.get("cache-control"), "public, max-age=31536000, immutable")

    def test_folder(self):
        proc = self.served(self.folder)
        cases = [
            ("/content/a/b.png", 200, PNG),
            ("/content/big.txt", 200, BIG_TEXT),
            ("/content/sub/.hidden", 200, b"deep dot\n"),
            ("/content/link.txt", 200, b"through a link\n"),  # links placed inside are followed
            ("/content/linkdir/o.txt", 200, b"through a link\n"),
            ("/content/a%5Csecret", 200, b"odd name\n"),  # a backslash is an ordinary character
            ("/content/.hidden", 404, None),
            ("/content/sub", 404, None),
            ("/content/linkdir", 404, None),
            ("/content/fifo.txt", 404, None),
            ("/content/", 404, None),
            ("/content/missing", 404, None),
            # ways out of the folder
            ("/content/%2e%2e/secret.txt", 404, None),
            ("/content/..%2fsecret.txt", 404, None),
            ("/content/%2e%2e%2f%2e%2e%2fsecret.txt", 404, None),
            ("/content/a/%2e%2e/%2e%2e/secret.txt", 404, None),
            ("/content/%2F" + self.tmp.lstrip("/") + "/secret.txt", 404, None),
            ("/content/..%5C..%5Csecret.txt", 404, None),
            ("/content/a%00b", 404, None),
            ("/content/%ff.txt", 404, None),  # the file exists, but its name is not UTF-8
            ("/content/a/b.png%00.txt", 404, None),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                got, headers, data = request(CONTENT_PORT, "GET", target)
                self.assertEqual(got, status)
                self.assert_headers(headers)
                self.assertNotIn(b"outside", data)
                if body is not None:
                    self.assertEqual(data, body)
                if status == 404:
                    self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(request(CONTENT_PORT, "GET", "/content/a/b.png")[1]["content-type"], "image/png")
        stamp = email.utils.formatdate(int(os.stat(os.path.join(self.folder, "big.txt")).st_mtime), usegmt=True)
        self.assertEqual(request(CONTENT_PORT, "HEAD", "/content/big.txt")[1]["last-modified"], stamp)
        self.assertIsNone(proc.poll())

    def test_other_routes_and_guard(self):
        self.served(self.folder)
        for target, status in [("/", 404), ("/__version", 404), ("/__bye", 404), ("/__alive", 204)]:
            with self.subTest(target=target):
                got, headers, _ = request(CONTENT_PORT, "GET", target)
                self.assertEqual(got, status)
                if status == 404:
                    self.assertNotIn("access-control-allow-origin", headers)
        self.assertEqual(request(CONTENT_PORT, "GET", "/content/a/b.png", host="example.com")[0], 403)

    def test_pack(self):
        src = os.path.join(self.tmp, "src")
        write_tree(os.path.join(src, "web"), {"index.html": b"x", "build.json": WEB["build.json"]})
        write_tree(os.path.join(src, "content"), {"a/b.png": PNG, "big.txt": BIG_TEXT, "sub/.hidden": b"d\n"})
        pack = os.path.join(self.tmp, "content.pack")
        subprocess.run([PACKER, "--pack-only", src, pack], check=True)
        self.served(pack, 47931)
        cases = [("/content/a/b.png", 200, PNG), ("/content/big.txt", 200, BIG_TEXT),
                 ("/content/sub/.hidden", 200, b"d\n"), ("/content/a", 404, None), ("/content/", 404, None),
                 ("/content/%2e%2e/web/index.html", 404, None), ("/content/.x", 404, None),
                 ("/content/missing.png", 404, None)]
        for target, status, body in cases:
            with self.subTest(target=target):
                got, headers, data = request(47931, "GET", target)
                self.assertEqual(got, status)
                self.assert_headers(headers)
                if body is not None:
                    self.assertEqual(data, body)
        stamp = email.utils.formatdate(int(os.stat(pack).st_mtime), usegmt=True)
        _, headers, _ = request(47931, "GET", "/content/big.txt", {"Range": "bytes=0-9"})
        self.assertEqual(headers["last-modified"], stamp)
        self.assertEqual(headers["content-range"], "bytes 0-9/%d" % len(BIG_TEXT))

    def test_quiet_ends(self):
        plain = os.path.join(self.tmp, "plain.txt")
        with open(plain, "w") as f:
            f.write("not a pack\n")
        holder = self.served(self.folder)
        for args in (["-serve-content", plain], ["-serve-content", self.folder],
                     ["-serve-content", self.folder, "-port", "-1"],
                     ["-serve-content", self.folder, "-port", "70000"]):
            with self.subTest(args=args):
                out, err = self.start(*args, capture=True).communicate(timeout=10)
                self.assertEqual((out, err), (b"", b""))
        self.assertIsNone(holder.poll())

    def test_missing_folder_serves_nothing(self):
        self.served(os.path.join(self.tmp, "nowhere"), 47932)
        self.assertEqual(request(47932, "GET", "/content/a/b.png")[0], 404)
        self.assertEqual(request(47932, "GET", "/__alive")[0], 204)


if __name__ == "__main__":
    BARE, PACKER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
