#!/usr/bin/env python3
"""Background updates through the real launcher (the test build with them on, checking every 2 s)
against the HTTPS test site: a start downloads a newer build while the page is served, the next
start installs it before serving, an unchanged manifest costs one conditional request, a page's
update uses the ready build, and a kill at each step of a background download or of the install at
start leaves a whole build in force and a download that resumes with the files already checked.

Usage (inside tests/netns.sh): background_launcher_test.py LUMERO_TEST_BACKGROUND TAVIN_PUBLISH
TAVIN_PACK TESTSITE_DIR
"""
import json
import os
import signal
import subprocess
import unittest

# The run's test module takes the four arguments and gives the site, the builds and the helpers.
import update_launcher_test as base
from update_launcher_test import BUILDS, INSTALLED, MiB, OFFERED, read_tree, request, wait_for

FILES_OF_OFFERED = ["/lumero/builds/%d/%s" % (OFFERED, n) for n in sorted(BUILDS[OFFERED])]


class BackgroundUpdate(unittest.TestCase):
    setUpClass = base.LauncherUpdate.__dict__["setUpClass"]
    tearDownClass = base.LauncherUpdate.__dict__["tearDownClass"]
    setUp = base.LauncherUpdate.setUp
    tearDown = base.LauncherUpdate.tearDown
    start = base.LauncherUpdate.start
    offer = base.LauncherUpdate.offer
    install = base.LauncherUpdate.install
    post_update = base.LauncherUpdate.post_update
    served = base.LauncherUpdate.served
    trial = base.LauncherUpdate.trial
    trial_file = base.LauncherUpdate.trial_file
    stop_all = base.LauncherUpdate.stop_all

    def path(self, name):
        return os.path.join(self.dir, name)

    def log(self):
        """Every request the site received: (path, headers)."""
        if not os.path.exists(self.site.log):
            return []
        with open(self.site.log) as f:
            return [(e["path"], e["headers"]) for e in map(json.loads, f) if "path" in e]

    def ready(self):
        return json.loads(request("GET", "/__progress")[1])["ready"]

    def wait_ready(self):
        wait_for(lambda: os.path.exists(self.path("web.next.ready")), "the ready build", timeout=30)

    def settled(self, build):
        """After the next start: `build` in force whole, nothing of a background download left."""
        self.assertEqual(self.served(), build)
        self.assertEqual(read_tree(self.path("web")), BUILDS[build])
        for name in ("web.new", "web.old", "web.next.ready"):
            self.assertFalse(os.path.lexists(self.path(name)), name)

    # -- the main path ---------------------------------------------------------------------------

    def test_downloaded_in_the_background_installed_at_the_next_start(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.wait_ready()
        # The running instance keeps the build it serves; the page learns what is ready.
        self.assertEqual(self.served(), INSTALLED)
        self.assertEqual(self.ready(), OFFERED)
        self.assertEqual(read_tree(self.path("web.next")), BUILDS[OFFERED])
        with open(self.path("web.next.ready")) as f:
            self.assertEqual(json.load(f)["build"], OFFERED)
        self.assertEqual(sorted(p for p, _ in self.log() if p != "/updates.json"), FILES_OF_OFFERED)
        self.stop_all()

        self.start()
        self.settled(OFFERED)
        self.assertFalse(os.path.lexists(self.path("web.next")))
        self.assertEqual(read_tree(self.path("web.prev")), BUILDS[INSTALLED])
        self.assertEqual(self.trial(), {"build": OFFERED, "starts": 1})
        self.assertEqual(self.ready(), 0)

    def test_an_unchanged_manifest_costs_one_conditional_request(self):
        self.install(OFFERED)
        self.offer(OFFERED)
        self.start()
        # The first check reads the manifest; each later one sends its ETag back and is answered 304.
        wait_for(lambda: len(self.log()) >= 3, "two checks after the first", timeout=30)
        log = self.log()
        self.assertEqual([p for p, _ in log], ["/updates.json"] * len(log))
        self.assertNotIn("if-none-match", log[0][1])
        for _, headers in log[1:]:
            self.assertTrue(headers.get("if-none-match", "").startswith('"'), headers)
        self.assertEqual(self.ready(), 0)
        # A changed manifest is read whole again.
        self.offer(base.FIXED)
        before = len(self.log())
        self.wait_ready()
        self.assertIn("/lumero/builds/%d/index.html" % base.FIXED, [p for p, _ in self.log()[before:]])

    def test_with_the_setting_off_nothing_is_asked(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        off = os.path.join(self.tmp, "lumero-test-off")
        if not os.path.exists(off):
            subprocess.run([base.PACK, os.path.join(os.path.dirname(base.LAUNCHER), "lumero-test"),
                            os.path.join(self.tmp, "pack"), off], check=True, capture_output=True)
        launcher, self.launcher = self.launcher, off
        try:
            self.start()
            self.assertEqual(self.served(), INSTALLED)
            self.assertEqual(self.ready(), 0)
            self.assertEqual(self.log(), [])
            self.assertEqual(sorted(os.listdir(self.dir)), ["WebProfile", "launcher.log", "web"])
        finally:
            self.launcher = launcher

    def test_a_page_update_installs_the_ready_build_without_downloading(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.wait_ready()
        before = len(self.log())
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        self.assertEqual([p for p, _ in self.log()[before:] if p != "/updates.json"], [])
        self.settled(OFFERED)
        self.assertEqual(self.ready(), 0)

    def test_a_page_update_takes_over_a_download_under_way(self):
        """The run waits for the background's file in flight, then finishes its download in web.next
        keeping what it had checked: no file is fetched twice but the one cut short."""
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.site.rules({"/lumero/builds/6/big.bin": {"stall": 60, "stallAfter": MiB}})
        self.start()
        big = self.path("web.next/big.bin")
        wait_for(lambda: os.path.exists(big) and os.path.getsize(big) >= MiB, "1 MiB of big.bin")
        self.site.rules({})
        self.assertEqual(self.post_update(), {"build": OFFERED, "ok": True})
        self.settled(OFFERED)
        fetched = [p for p, _ in self.log() if p != "/updates.json"]
        self.assertEqual(sorted(set(fetched)), FILES_OF_OFFERED)
        self.assertEqual([p for p in fetched if fetched.count(p) > 1], ["/lumero/builds/6/big.bin"] * 2)

    def test_a_ready_build_no_longer_newer_is_dropped(self):
        self.install(INSTALLED)
        self.offer(OFFERED)
        self.start()
        self.wait_ready()
        self.stop_all()
        self.install(base.FIXED)  # a newer build came in meanwhile
        self.offer(base.FIXED)
        self.start()
        self.settled(base.FIXED)
        self.assertIsNone(self.trial())

    # -- crash safety ----------------------------------------------------------------------------

    def test_killed_at_each_step_of_a_background_download(self):
        # point, the site's rule, files the next start must not fetch again
        cases = [
            ("manifest", {"/updates.json": {"stall": 60}}, []),
            ("download", {"/lumero/builds/6/big.bin": {"stall": 60, "stallAfter": MiB}}, ["app.js"]),
            ("marking ready", None, sorted(BUILDS[OFFERED])),
        ]
        for point, rule, kept in cases:
            with self.subTest(point=point):
                if rule is None and not base.STRACE:
                    self.skipTest("needs strace to stop the marking")
                self.tearDown()
                self.setUp()
                self.install(INSTALLED)
                self.offer(OFFERED)
                if rule:
                    self.site.rules(rule)
                    p = self.start()
                    if point == "manifest":
                        wait_for(lambda: self.log(), "the manifest request")
                    else:
                        big = self.path("web.next/big.bin")
                        wait_for(lambda: os.path.exists(big) and os.path.getsize(big) >= MiB, "1 MiB of big.bin")
                else:
                    # The check's first rename is the ready record's.
                    calls = "rename,renameat,renameat2"
                    p = self.start([base.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                                    "-e", "inject=%s:signal=KILL:when=1" % calls])
                    p.wait(timeout=30)
                    self.assertEqual(read_tree(self.path("web.next")), BUILDS[OFFERED])
                self.stop_all()
                self.assertFalse(os.path.exists(self.path("web.next.ready")), "killed after the marking")
                self.site.rules({})

                before = len(self.log())
                self.start()
                self.assertEqual(self.served(), INSTALLED)
                self.wait_ready()
                fetched = [p for p, _ in self.log()[before:] if p != "/updates.json"]
                self.assertEqual(sorted(fetched), [f for f in FILES_OF_OFFERED if f.rsplit("/", 1)[1] not in kept])
                self.stop_all()
                self.start()
                self.settled(OFFERED)

    def test_killed_at_each_step_of_the_install_at_start(self):
        if not base.STRACE:
            self.skipTest("needs strace to stop the install")
        calls = "rename,renameat,renameat2"
        # The install's renames: the trial record, web aside, web.next in, web.old kept, the release
        # record. What each kill leaves: the folders with their builds.
        cases = [
            (1, {"web": INSTALLED, "web.next": OFFERED}),
            (2, {"web": INSTALLED, "web.next": OFFERED}),
            (3, {"web.old": INSTALLED, "web.next": OFFERED}),
            (4, {"web": OFFERED, "web.old": INSTALLED}),
            (5, {"web": OFFERED, "web.prev": INSTALLED}),
        ]
        for nth, left in cases:
            with self.subTest(nth=nth):
                self.tearDown()
                self.setUp()
                self.install(INSTALLED)
                self.offer(OFFERED)
                self.start()
                self.wait_ready()
                self.stop_all()
                errors = os.path.join(self.home, "stderr")
                env = {"XDG_DATA_HOME": self.data, "HOME": self.home, "PATH": "/usr/bin:/bin"}
                with open(errors, "a") as err:
                    killed = subprocess.run(
                        [base.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                         "inject=%s:signal=KILL:when=%d" % (calls, nth), self.launcher, "-serve"],
                        env=env, stdout=subprocess.PIPE, stderr=err, timeout=30)
                self.assertNotIn(b"serving", killed.stdout, "the kill came after the start")
                found = {}
                for name in ("web", "web.old", "web.next", "web.prev"):
                    if os.path.isdir(self.path(name)):
                        tree = read_tree(self.path(name))
                        found[name] = next((b for b, files in BUILDS.items() if files == tree), "part")
                self.assertEqual(found, left, "the kill did not stop the install where intended")

                self.start()
                self.settled(OFFERED)
                self.assertEqual(self.trial()["build"], OFFERED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
