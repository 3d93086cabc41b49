#!/usr/bin/env python3
"""The update run through the real launcher (test build) against the HTTPS test site.

Covers what only the whole program shows: the new build served at once after a run, the refused
requests, the exchange failures, and crash safety: the launcher is killed (SIGKILL) at each point of
a run and the next start must leave one whole build in force, no web.new and no web.old, and an
install that the next update replaces normally.

Usage (inside tests/netns.sh): update_launcher_test.py LUMERO_TEST TAVIN_PUBLISH TAVIN_PACK TESTSITE_DIR
"""
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from test_build import DESKTOP_PORT as PORT

LAUNCHER, PUBLISH, PACK, CERTS = sys.argv[1:5]
del sys.argv[1:5]
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testsite", "server.py")
ORIGIN = "http://127.0.0.1:%d" % PORT
STRACE = shutil.which("strace")
MiB = 1 << 20

# Every build has the same page files with its own bytes, so a mix of two builds shows.
PAGE_FILES = ("index.html", "app.js", "style.css")


def build_files(build, big=0):
    files = {name: ("/* %s of build %d */\n" % (name, build)).encode() for name in PAGE_FILES}
    files["index.html"] += b"<script>fetch('/__alive')</script>\n"  # a page that pings by itself
    files["build.json"] = json.dumps({"app": "lumero", "version": "v%d" % build, "build": build}).encode()
    # The same in every build: an update hard-links it from the installed build when that build's
    # digests record vouches for it.
    files["shared.bin"] = b"shared by every build\n" * 64
    if big:
        # Listed second (names are published in byte order), so a stall there is mid-download.
        files["big.bin"] = hashlib.sha256(b"big").digest() * (big // 32)
    return files


PACKED, INSTALLED, OFFERED, FIXED = 3, 5, 6, 7
BUILDS = {PACKED: build_files(PACKED), INSTALLED: build_files(INSTALLED), OFFERED: build_files(OFFERED, 2 * MiB),
          FIXED: build_files(FIXED)}
SET_ASIDE = ("This update didn't start on this computer and was set aside. A newer one will be installed when it "
             "is published.")


def write_tree(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def read_tree(folder):
    """The build's files: the launcher's own digests record beside them (a "." name) is left out."""
    out = {}
    for name in os.listdir(folder):
        if name.startswith("."):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def wait_for(cond, what, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def request(method, path, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def pairs(body):
    return json.loads(body, object_pairs_hook=lambda kv: [list(p) for p in kv])


class Site:
    """The HTTPS test site on its own mkdtemp folder, with a rules file and a request log."""

    def __init__(self, root):
        self.root = os.path.join(root, "site")
        self.rules_file = os.path.join(root, "rules.json")
        self.log = os.path.join(root, "site.log")
        os.makedirs(self.root)
        self.rules({})
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--root", self.root, "--certs", CERTS, "--rules", self.rules_file,
             "--log", self.log], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the test site did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def rules(self, rules):
        with open(self.rules_file + ".tmp", "w") as f:
            json.dump(rules, f)
        os.replace(self.rules_file + ".tmp", self.rules_file)

    def publish(self, build_folder, *options):
        # The tests share one site and offer the same build again and again: --force says so.
        subprocess.run([PUBLISH, "--force", *options, build_folder, self.root], check=True, capture_output=True)

    def requested(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line)["path"] for line in f]


class LauncherUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="update_launcher.")
        os.chmod(cls.tmp, 0o755)
        # The launcher with a pack of known contents (build 3), so "the old build" is well defined.
        pack_src = os.path.join(cls.tmp, "pack")
        write_tree(os.path.join(pack_src, "web"), BUILDS[PACKED])
        cls.launcher = os.path.join(cls.tmp, "lumero-test")
        subprocess.run([PACK, LAUNCHER, pack_src, cls.launcher], check=True, capture_output=True)
        for build, files in BUILDS.items():
            write_tree(os.path.join(cls.tmp, "builds", str(build)), files)
        cls.site = Site(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home.", dir=self.tmp)
        self.data = os.path.join(self.home, "data")
        self.dir = os.path.join(self.data, "tavin", "Lumero")
        shutil.rmtree(self.site.root)
        os.makedirs(self.site.root)
        self.site.rules({})
        if os.path.exists(self.site.log):
            os.remove(self.site.log)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            # A launcher under strace is its child and would outlive a killed tracer.
            for child in children(p.pid):
                os.kill(child, signal.SIGKILL)
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
        self.procs = []

    # -- helpers --------------------------------------------------------------------------------

    def start(self, wrapper=(), extra_env=None):
        """Starts the launcher (optionally under a wrapper command) and waits for its serving line."""
        env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": "/usr/bin:/bin", **(extra_env or {})}
        errors = os.path.join(self.home, "stderr")
        with open(errors, "a") as err:
            p = subprocess.Popen([*wrapper, self.launcher, "-serve"], env=env, stdout=subprocess.PIPE,
                                 stderr=err, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        if not line.startswith("serving "):
            with open(errors) as err:
                self.fail("the launcher did not start: %r %s" % (line, err.read()))
        return p

    def offer(self, build):
        self.site.publish(os.path.join(self.tmp, "builds", str(build)))

    def install(self, build, name="web"):
        write_tree(os.path.join(self.dir, name), BUILDS[build])

    def post_update(self, headers=None):
        status, body = request("POST", "/__update", headers or {"Origin": ORIGIN}, timeout=60)
        self.assertEqual(status, 200)
        return dict(pairs(body))

    def post_in_background(self):
        """Sends POST /__update without waiting for its reply (the launcher is killed mid-run)."""
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        conn.request("POST", "/__update")
        self.addCleanup(conn.close)

    def served(self):
        """The build in force as the page sees it; fails unless every page file is of that build."""
        status, body = request("GET", "/__version")
        self.assertEqual(status, 200)
        build = json.loads(body)["build"]
        self.assertIn(build, BUILDS)
        for name in PAGE_FILES:
            path = "/" if name == "index.html" else "/" + name
            status, body = request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertEqual(body, BUILDS[build][name], "%s is not of build %d" % (path, build))
        return build

    def trial_file(self):
        return os.path.join(self.dir, "web.trial")

    def trial(self):
        """The trial record, or None."""
        if not os.path.exists(self.trial_file()):
            return None
        with open(self.trial_file()) as f:
            return json.load(f)

    def set_aside(self):
        return json.loads(request("GET", "/__progress")[1])["setAside"]

    def leftovers(self):
        return [n for n in ("web.new", "web.old") if os.path.lexists(os.path.join(self.dir, n))]

    # -- the run through the launcher ------------------------------------------------------------

    def test_update_takes_effect_at_once(self):
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.served(), PACKED)
        status, body = request("POST", "/__update", {"Origin": ORIGIN}, timeout=60)
        self.assertEqual((status, pairs(body)), (200, [["build", OFFERED], ["ok", True]]))
        # Same process, next request: the new build, and /__version says so.
        self.assertEqual(self.served(), OFFERED)
        status, body = request("GET", "/__version")
        self.assertEqual(json.loads(body)["version"], "v%d" % OFFERED)
        self.assertEqual(read_tree(os.path.join(self.dir, "web")), BUILDS[OFFERED])
        self.assertEqual(self.leftovers(), [])
        # Offered again: answered from the build in force, only the manifest is fetched.
        before = len(self.site.requested())
        self.assertEqual(self.post_update({}), {"build": OFFERED, "ok": True})
        self.assertEqual(self.site.requested()[before:], ["/updates.json"])

    def test_releases_the_vendor_steers(self):
        """A held-back stage gives the fallback with its notes; a build for a newer launcher installs
        nothing and says so while the page is told the build it must reach; the channel is the
        page's to choose, from its own origin only."""
        builds = os.path.join(self.tmp, "builds")
        self.site.publish(os.path.join(builds, str(INSTALLED)), "--notes", "Five <b>is</b> here.")
        self.site.publish(os.path.join(builds, str(OFFERED)), "--share", "0", "--notes", "Six.")
        self.start()
        self.assertEqual(self.post_update(), {"build": INSTALLED, "ok": True})
        release = json.loads(request("GET", "/__release")[1])
        self.assertEqual(release, {"channel": "stable", "installedBuild": INSTALLED,
                                   "installedNotes": "Five <b>is</b> here.", "installedVersion": "v5",
                                   "offeredBuild": INSTALLED, "offeredNotes": "Five <b>is</b> here.",
                                   "offeredVersion": "v5", "required": 0})

        # The whole share, for a launcher newer than this one: nothing installed, the user told why.
        subprocess.run([PUBLISH, "--force", "--minimum-launcher", "9.0", "--minimum-build", str(OFFERED),
                        "--notes", "Six.", os.path.join(builds, str(OFFERED)), self.site.root],
                       check=True, capture_output=True)
        reply = self.post_update()
        self.assertEqual(reply["error"], "This update needs version 9.0 or newer of Lumero itself, so nothing "
                         "was installed. Update Lumero through your package manager (or download it again), "
                         "then try again.")
        self.assertEqual(self.served(), INSTALLED)
        self.assertEqual(json.loads(request("GET", "/__progress")[1])["required"], OFFERED)
        release = json.loads(request("GET", "/__release")[1])
        self.assertEqual((release["offeredBuild"], release["offeredNotes"], release["required"]),
                         (OFFERED, "Six.", OFFERED))

        self.assertEqual(json.loads(request("GET", "/__channel")[1]), {"channel": "stable", "default": "stable"})
        for query, headers, status in (("channel=beta", {"Origin": "http://evil.example"}, 403),
                                       ("channel=Beta", {"Origin": ORIGIN}, 400),
                                       ("channel=../x", {}, 400), ("name=beta", {}, 400)):
            self.assertEqual(request("POST", "/__channel?" + query, headers)[0], status, query)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "channel")))
        status, body = request("POST", "/__channel?channel=beta", {"Origin": ORIGIN})
        self.assertEqual((status, json.loads(body)), (200, {"channel": "beta", "ok": True}))
        self.assertEqual(self.post_update()["error"], "The update channel \"beta\" isn't offered for this app, "
                         "so nothing was installed. Choose another channel.")
        self.assertEqual(self.served(), INSTALLED)
        self.assertEqual(request("PUT", "/__channel")[0], 405)

    def test_progress_route(self):
        idle = [["active", False], ["bytes", 0], ["file", ""], ["files", 0], ["filesDone", 0],
                ["phase", "idle"], ["ready", 0], ["required", 0], ["setAside", 0], ["total", 0]]
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.site.rules({"/lumero/builds/6/big.bin": {"rate": MiB}})
        self.start()
        self.assertEqual(request("GET", "/__progress"), (200, json.dumps(dict(idle), separators=(",", ":")).encode() + b"\n"))
        for method, status, allow, body in (("HEAD", 200, None, b""), ("POST", 405, "GET, HEAD", None),
                                            ("PUT", 405, "GET, HEAD", None)):
            with self.subTest(method=method):
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
                conn.request(method, "/__progress")
                r = conn.getresponse()
                self.assertEqual((r.status, r.getheader("Allow")), (status, allow))
                data = r.read()
                if body is not None:
                    self.assertEqual(data, body)
                conn.close()
        self.post_in_background()
        readings = []

        def mid_download():
            readings.append(json.loads(request("GET", "/__progress", timeout=5)[1]))
            return readings[-1]["file"] == "big.bin" and readings[-1]["bytes"] > 0

        wait_for(mid_download, "a reading during big.bin")
        total = sum(map(len, BUILDS[OFFERED].values()))
        last = readings[-1]
        self.assertEqual((last["active"], last["phase"], last["files"], last["total"]),
                         (True, "download", len(BUILDS[OFFERED]), total))
        self.assertLess(last["bytes"], total)
        wait_for(lambda: not json.loads(request("GET", "/__progress")[1])["active"], "the run to end")
        self.assertEqual(pairs(request("GET", "/__progress")[1]), idle)
        self.assertEqual(self.served(), OFFERED)

    def test_refused_requests(self):
        self.offer(OFFERED)
        self.start()
        cases = [
            ("GET", {}),
            ("get", {}),
            ("POST", {"Origin": "http://evil.example"}),
            ("POST", {"Origin": "http://127.0.0.1:%d" % (PORT + 1)}),
        ]
        for method, headers in cases:
            with self.subTest(method=method, headers=headers):
                status, body = request(method, "/__update", headers)
                self.assertEqual((status, pairs(body)), (403, [["error", "Not allowed."], ["ok", False]]))
        self.assertEqual(self.site.requested(), [])
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "web")))

    def test_network_library_missing(self):
        # The network library is loaded on the first update; one that cannot be loaded is a failed
        # run with a message, and the launcher serves on.
        libs = os.path.join(self.home, "libs")
        os.makedirs(libs)
        with open(os.path.join(libs, "libcurl.so.4"), "wb") as f:
            f.write(b"not a shared object")
        self.offer(OFFERED)
        self.start(extra_env={"LD_LIBRARY_PATH": libs})
        reply = self.post_update()
        self.assertIs(reply["ok"], False)
        self.assertIn("couldn't", reply["error"])
        self.assertEqual(self.site.requested(), [])
        self.assertEqual(self.served(), PACKED)
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "web")))

    # -- the exchange's failures -----------------------------------------------------------------

    def test_staging_cannot_be_moved_into_place(self):
        # "web" is a dangling link: no build is installed, yet no directory can be renamed onto it.
        os.makedirs(self.dir)
        os.symlink("nowhere", os.path.join(self.dir, "web"))
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.post_update(), {
            "error": "TAVIN couldn't replace the old version. Close other TAVIN windows and try again.",
            "ok": False})
        # The verified download stays in web.new; the pack's build is still in force.
        self.assertEqual(read_tree(os.path.join(self.dir, "web.new")), BUILDS[OFFERED])
        self.assertTrue(os.path.islink(os.path.join(self.dir, "web")))
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "web.old")))
        self.assertEqual(self.served(), PACKED)

    def test_installed_build_cannot_be_moved_aside(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs root for a mount namespace")
        self.install(INSTALLED)
        self.offer(OFFERED)
        web = os.path.join(self.dir, "web")
        # In the launcher's own mount namespace "web" is a mount point, which cannot be renamed.
        self.start(["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0" && exec "$@"', web])
        self.assertEqual(self.post_update(), {
            "error": "TAVIN couldn't replace the old version. Close other TAVIN windows and try again.",
            "ok": False})
        self.assertEqual(read_tree(web), BUILDS[INSTALLED])
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.served(), INSTALLED)

    def test_read_back_shows_another_build(self):
        if not STRACE:
            self.skipTest("needs strace")
        self.install(INSTALLED)
        self.offer(OFFERED)
        # The fourth rename (after the digests record's, the trial record's and web's: web.new to
        # web) is held back 3 s; meanwhile the staged record changes.
        rename = "rename,renameat,renameat2"
        self.start([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + rename,
                    "-e", "inject=%s:delay_enter=3000000:when=4" % rename])
        replies = []
        held = threading.Thread(target=lambda: replies.append(request("POST", "/__update", {}, timeout=60)))
        held.start()
        wait_for(lambda: os.path.isdir(os.path.join(self.dir, "web.old")), "web moved aside")
        staged = os.path.join(self.dir, "web.new", "build.json")
        with open(staged + ".tmp", "w") as f:
            json.dump({"app": "lumero", "build": 99}, f)
        os.replace(staged + ".tmp", staged)
        held.join()
        status, body = replies[0]
        self.assertEqual((status, pairs(body)), (200, [
            ["error", "The installed files couldn't be read back, so the previous version was kept."],
            ["ok", False]]))
        self.assertEqual(read_tree(os.path.join(self.dir, "web")), BUILDS[INSTALLED])
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(os.path.exists(self.trial_file()), "no trial for a build not in force")
        self.assertEqual(self.served(), INSTALLED)

    def test_second_start_leaves_a_running_update_alone(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.site.rules({"/lumero/builds/6/big.bin": {"stall": 60, "stallAfter": MiB}})
        self.start()
        self.post_in_background()
        big = os.path.join(self.dir, "web.new", "big.bin")
        wait_for(lambda: os.path.exists(big) and os.path.getsize(big) >= MiB, "1 MiB of big.bin")
        env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": "/usr/bin:/bin"}
        second = subprocess.run([self.launcher, "-serve"], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        # The running instance's staging and installed build are as it left them.
        self.assertTrue(os.path.exists(big))
        self.assertEqual(read_tree(os.path.join(self.dir, "web")), BUILDS[INSTALLED])

    # -- crash safety --------------------------------------------------------------------------

    def install_by_run(self, build):
        """Installs the build through a run, so that it has its digests record, and ends its trial."""
        self.offer(build)
        self.start()
        self.assertEqual(self.post_update(), {"build": build, "ok": True})
        self.stop_all()
        os.remove(self.trial_file())

    def same_file(self, a, b):
        return os.stat(os.path.join(self.dir, a)).st_ino == os.stat(os.path.join(self.dir, b)).st_ino

    def kill_during_run(self, point):
        """Starts a run from build 5 (installed by a run, so its unchanged files are hard-linked) to
        build 6 and kills the launcher at the given point."""
        self.install_by_run(INSTALLED)
        self.offer(OFFERED)
        web_new = os.path.join(self.dir, "web.new")
        if point in ("manifest", "download"):
            stall = {"stall": 60, "stallAfter": MiB} if point == "download" else {"stall": 60}
            self.site.rules({"/updates.json" if point == "manifest" else "/lumero/builds/6/big.bin": stall})
            p = self.start()
            self.post_in_background()
            if point == "manifest":
                wait_for(lambda: "/updates.json" in self.site.requested(), "the manifest request")
            else:
                big = os.path.join(web_new, "big.bin")
                wait_for(lambda: os.path.exists(big) and os.path.getsize(big) >= MiB, "1 MiB of big.bin")
            p.send_signal(signal.SIGKILL)
        else:
            # The exchange needs no network, so it is stopped at a system call: strace delivers
            # SIGKILL as the run enters the chosen one.
            # The run's first link stages shared.bin from build 5; its first rename puts the staged
            # build's digests record in place, its second the trial record.
            rename = "rename,renameat,renameat2"
            calls, nth = {"while linking": ("link,linkat", 1),
                          "before the digests record": (rename, 1),
                          "before the trial record": (rename, 2),
                          "before web moves": (rename, 3),
                          "between the moves": (rename, 4),
                          "before web.old is kept": (rename, 5)}[point]
            p = self.start([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                            "-e", "inject=%s:signal=KILL:when=%d" % (calls, nth)])
            self.post_in_background()
        p.wait(timeout=30)
        self.site.rules({})

    def test_killed_at_each_point_of_a_run(self):
        complete = BUILDS[OFFERED]
        # point, what the kill must have left, build in force after the next start
        cases = [
            ("manifest", {"web": BUILDS[INSTALLED]}, INSTALLED),
            ("download", {"web": BUILDS[INSTALLED], "web.new": "partial"}, INSTALLED),
            ("while linking", {"web": BUILDS[INSTALLED], "web.new": "partial"}, INSTALLED),
            ("before the digests record", {"web": BUILDS[INSTALLED], "web.new": complete}, INSTALLED),
            ("before the trial record", {"web": BUILDS[INSTALLED], "web.new": complete}, INSTALLED),
            ("before web moves", {"web": BUILDS[INSTALLED], "web.new": complete}, INSTALLED),
            ("between the moves", {"web.old": BUILDS[INSTALLED], "web.new": complete}, INSTALLED),
            ("before web.old is kept", {"web": complete, "web.old": BUILDS[INSTALLED]}, OFFERED),
        ]
        for point, left, after in cases:
            with self.subTest(point=point):
                if point not in ("manifest", "download") and not STRACE:
                    self.skipTest("needs strace to stop the exchange")
                self.tearDown()
                self.setUp()
                self.kill_during_run(point)
                found = {n: read_tree(os.path.join(self.dir, n)) for n in ("web", "web.new", "web.old", "web.prev")
                         if os.path.isdir(os.path.join(self.dir, n))}
                if left.get("web.new") == "partial":
                    self.assertLess(sum(map(len, found["web.new"].values())), sum(map(len, complete.values())))
                    left = dict(left, **{"web.new": found["web.new"]})
                self.assertEqual(found, left, "the kill did not stop the run where intended")

                self.start()
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(read_tree(os.path.join(self.dir, "web")), BUILDS[after])
                # A record only for the build in force, with this start counted.
                self.assertEqual(self.trial(), {"build": OFFERED, "starts": 1} if after == OFFERED else None)
                self.assertEqual(self.served(), after)
                # A working install: the next run brings it to the offered build.
                self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
                self.assertEqual(self.served(), OFFERED)
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(read_tree(os.path.join(self.dir, "web")), complete)
                if point == "manifest":
                    # Killed before it linked anything: build 5's record still vouches for
                    # shared.bin, so the next run links it, and web.prev shares it with web. (Files
                    # at hand are staged before any download, so a kill during one comes after the
                    # link, which leaves the record stale for shared.bin: the next run hashes it.)
                    self.assertTrue(self.same_file("web/shared.bin", "web.prev/shared.bin"))
                if after == INSTALLED:
                    self.assertEqual(read_tree(os.path.join(self.dir, "web.prev")), BUILDS[INSTALLED])

    # -- the trial of a new build ----------------------------------------------------------------

    def stop_all(self):
        for p in self.procs:
            p.kill()
            p.wait()
            p.stdout.close()
        self.procs = []

    def test_a_sign_of_life_from_the_new_page_ends_the_trial(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        self.assertEqual(self.trial(), {"build": OFFERED, "starts": 0})
        self.assertEqual(read_tree(os.path.join(self.dir, "web.prev")), BUILDS[INSTALLED])
        # The page that asked for the run is the previous build's: its pings do not count.
        self.assertEqual(request("GET", "/__alive")[0], 204)
        self.assertEqual(self.trial(), {"build": OFFERED, "starts": 0})
        self.stop_all()

        # A start counts; a second start that finds the running instance does not.
        self.start()
        env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": "/usr/bin:/bin"}
        second = subprocess.run([self.launcher, "-serve"], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.trial(), {"build": OFFERED, "starts": 1})
        # This process started with the build in force: any sign of life is the build's own, also
        # from a page that a service worker's cache gave without asking for the start page.
        self.assertEqual(request("GET", "/__alive")[0], 204)
        self.assertIsNone(self.trial())
        self.assertEqual(self.served(), OFFERED)
        self.stop_all()
        self.start()
        self.assertIsNone(self.trial())
        self.assertEqual(self.served(), OFFERED)
        self.assertEqual(self.set_aside(), 0)

    def start_window(self):
        """A start with a window (a browser that only exits), which joins the running instance."""
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "chromium"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "chromium"), 0o755)
        env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": bin_dir}
        joined = subprocess.run([self.launcher], env=env, capture_output=True, timeout=30)
        self.assertEqual(joined.returncode, 0, joined.stderr)

    def test_silent_windows_count_where_they_open(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        # The window of the process that installed the build loads its page and stays silent: after
        # 30 s (3 s in the test build) that counts as a failed start.
        self.served()
        wait_for(lambda: self.trial() == {"build": OFFERED, "starts": 1}, "the silent window to count", 10)
        # A start that joins while the build has shown no sign of life counts too.
        self.start_window()
        self.assertEqual(self.trial(), {"build": OFFERED, "starts": 2})
        # The next one finds two failed starts: the build is set aside before its window opens.
        self.start_window()
        self.assertIsNone(self.trial())
        self.assertEqual(self.served(), INSTALLED)
        self.assertEqual(read_tree(os.path.join(self.dir, "web.bad")), BUILDS[OFFERED])
        self.assertEqual(self.set_aside(), OFFERED)

    def test_a_join_after_a_sign_of_life_does_not_count(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        self.served()
        self.assertEqual(request("GET", "/__alive")[0], 204)
        self.assertIsNone(self.trial())
        self.start_window()
        self.assertIsNone(self.trial())
        self.assertEqual(self.served(), OFFERED)

    def test_records_that_do_not_count(self):
        # A record naming another build than the one in force (a newer pack, an install that never
        # happened) is dropped; so is one that cannot be read.
        for record in ({"build": OFFERED, "starts": 2}, {"build": INSTALLED}, "not json"):
            with self.subTest(record=record):
                self.tearDown()
                self.setUp()
                self.install(INSTALLED)
                with open(self.trial_file(), "w") as f:
                    f.write(json.dumps(record))
                self.start()
                self.assertIsNone(self.trial())
                self.assertEqual(self.served(), INSTALLED)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "web.bad")))

    def test_two_silent_starts_set_the_build_aside(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        self.stop_all()
        for starts in (1, 2):
            self.start()
            self.assertEqual(self.trial(), {"build": OFFERED, "starts": starts})
            self.stop_all()
        # The third start serves the previous build and says which one was set aside.
        self.start()
        self.assertEqual(self.served(), INSTALLED)
        self.assertEqual(read_tree(os.path.join(self.dir, "web.bad")), BUILDS[OFFERED])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "web.prev")))
        self.assertIsNone(self.trial())
        self.assertEqual(self.set_aside(), OFFERED)

        # Offered again: refused before any download.
        before = len(self.site.requested())
        self.assertEqual(self.post_update(), {"error": SET_ASIDE, "ok": False})
        self.assertEqual(self.site.requested()[before:], ["/updates.json"])
        self.assertEqual(self.served(), INSTALLED)

        # A newer build installs and the set-aside one goes.
        self.offer(FIXED)
        self.assertEqual(self.post_update(), {"build": FIXED, "ok": True})
        self.assertEqual(self.served(), FIXED)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "web.bad")))
        self.assertEqual(self.set_aside(), 0)
        self.assertEqual(read_tree(os.path.join(self.dir, "web.prev")), BUILDS[INSTALLED])

    def test_killed_at_each_step_of_a_set_aside(self):
        if not STRACE:
            self.skipTest("needs strace to stop the set-aside")
        rename, unlink = "rename,renameat,renameat2", "unlink,unlinkat,rmdir"
        # The start's first unlink is of a left-over temporary record. Each case: with a previous
        # build or not, with an older set-aside build or not, the call that is stopped, the folders
        # (web, web.prev, web.bad) it leaves with their builds ("part" for a removal cut short), and
        # the build in force afterwards.
        cases = [
            (True, False, rename, 1, (OFFERED, INSTALLED, None), INSTALLED),  # before web becomes web.bad
            (True, False, rename, 2, (None, INSTALLED, OFFERED), INSTALLED),  # before web.prev comes back
            (True, False, unlink, 2, (INSTALLED, None, OFFERED), INSTALLED),  # before the record goes
            # While the older web.bad goes: its build.json went first, so what is left is no build.
            (True, True, unlink, 3, (OFFERED, INSTALLED, "part"), INSTALLED),
            (False, False, rename, 1, (OFFERED, None, None), PACKED),
            (False, False, unlink, 2, (None, None, OFFERED), PACKED),
        ]
        for prev, older_bad, calls, nth, left, after in cases:
            with self.subTest(prev=prev, older_bad=older_bad, calls=calls, nth=nth):
                self.tearDown()
                self.setUp()
                self.install(OFFERED)
                if prev:
                    self.install(INSTALLED, "web.prev")
                    # As an update leaves them: the unchanged file is one file in both builds.
                    os.remove(os.path.join(self.dir, "web.prev", "shared.bin"))
                    os.link(os.path.join(self.dir, "web", "shared.bin"),
                            os.path.join(self.dir, "web.prev", "shared.bin"))
                if older_bad:
                    self.install(FIXED, "web.bad")  # any build other than the one on trial
                with open(self.trial_file(), "w") as f:
                    json.dump({"build": OFFERED, "starts": 2}, f)
                errors = os.path.join(self.home, "stderr")
                env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": "/usr/bin:/bin"}
                with open(errors, "a") as err:
                    killed = subprocess.run(
                        [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                         "inject=%s:signal=KILL:when=%d" % (calls, nth), self.launcher, "-serve"],
                        env=env, stdout=subprocess.PIPE, stderr=err, timeout=30)
                self.assertNotIn(b"serving", killed.stdout, "the kill came after the start")
                self.assertTrue(os.path.exists(self.trial_file()), "the kill came after the set-aside")
                found = []
                for name in ("web", "web.prev", "web.bad"):
                    folder = os.path.join(self.dir, name)
                    tree = read_tree(folder) if os.path.isdir(folder) else None
                    found.append(tree and next((b for b, files in BUILDS.items() if files == tree), "part"))
                self.assertEqual(tuple(found), left, "the kill did not stop the set-aside where intended")
                for name, build in zip(("web", "web.prev", "web.bad"), left):
                    if build == "part":
                        self.assertFalse(os.path.exists(os.path.join(self.dir, name, "build.json")),
                                         "what a removal cut short leaves passes for a build")
                for _ in range(2):  # the next start finishes; the one after finds it settled
                    self.start()
                    self.assertEqual(self.served(), after)
                    self.assertEqual(read_tree(os.path.join(self.dir, "web.bad")), BUILDS[OFFERED])
                    self.assertIsNone(self.trial())
                    self.assertEqual(self.set_aside(), OFFERED)
                    self.stop_all()


if __name__ == "__main__":
    unittest.main(verbosity=2)
