"""Several accounts on one computer: the port of an account that cannot have the app's port, what a
joining start does, and the attacks at that spot. Runs as root, with `nobody` as the other account,
inside a network namespace of its own (tests/netns.sh)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from launcher_env import LAUNCHER, TEST_PORT, Scratch, browser_argv, wait_listening

AS_NOBODY = ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
OTHER_USER = "TAVIN Lumero can't start because port %d is already in use by another user on this computer."
IN_USE = "TAVIN Lumero can't start because port %d is in use by another program."
OWN_LOW, OWN_HIGH = 20000, 32767
DIVISOR = 10
GRACE_S, POLL_S = 120 / DIVISOR, 5 / DIVISOR

# Answers every request as the app would and notes that it was asked.
ANSWER_AS_APP = """import http.server, socket, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        open(sys.argv[2], "a").write(self.command + " " + self.path + "\\n")
        b = b'{"app": "lumero"}'
        self.send_response(200); self.send_header("Content-Length", str(len(b)))
        self.end_headers(); self.wfile.write(b)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
class S(http.server.HTTPServer):
    address_family = socket.AF_INET6 if ":" in sys.argv[3] else socket.AF_INET
    def server_bind(self):
        if self.address_family == socket.AF_INET6:  # IPv6 only: it takes no IPv4 connection
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()
server = S((sys.argv[3], int(sys.argv[1])), H)
print("ready", flush=True)
server.serve_forever()
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root to run a second account")
class Accounts(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)
        s = self.s
        s.fake("chromium")
        s.fake("zenity")
        # The other account: a data home, a record folder and a copy of the launcher of its own.
        self.other = os.path.join(s.root, "other")
        self.other_rec = os.path.join(self.other, "rec")
        os.makedirs(self.other_rec)
        for d in (self.other, self.other_rec):
            os.chown(d, 65534, 65534)
        os.chmod(s.bin, 0o755)
        self.their_launcher = os.path.join(s.root, "their-launcher")
        shutil.copy2(LAUNCHER, self.their_launcher)
        os.chmod(self.their_launcher, 0o755)
        self.python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        self.others = []
        self.addCleanup(self.stop_others)

    def stop_others(self):
        for p in self.others:
            if p.poll() is None:
                p.terminate()
            p.wait(10)
            if p.stdout:
                p.stdout.close()

    def other_env(self):
        return dict(self.s.env(), XDG_DATA_HOME=self.other, HOME=self.other, TAVIN_REC=self.other_rec)

    def as_other(self, argv, **kw):
        p = subprocess.Popen(AS_NOBODY + argv, env=self.other_env(), **kw)
        self.others.append(p)
        return p

    def squat(self, port, address="127.0.0.1"):
        """Another account's program on `port` that answers as the app; returns its request log."""
        log = os.path.join(self.other, "asked-%d" % port)
        p = self.as_other([self.python, "-c", ANSWER_AS_APP, str(port), log, address], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return log

    def own_port(self):
        with open(os.path.join(self.s.data_dir, "port")) as f:
            return int(f.read())

    def windows(self, rec):
        urls = []
        for f in os.listdir(rec):
            name, _, pid = f.rpartition(".")
            if name == "chromium" and pid.isdigit():
                with open(os.path.join(rec, f), "rb") as fh:
                    urls.append(fh.read().decode().split("\0")[1])
        return sorted(urls)

    def wait_windows(self, rec, count):
        deadline = time.monotonic() + 10
        while len(self.windows(rec)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.windows(rec)

    def test_two_accounts_at_once_each_in_its_own_window(self):
        s = self.s
        # The other account starts first and has the app's port.
        self.as_other([self.their_launcher], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening()
        self.assertEqual(self.wait_windows(self.other_rec, 1), ["--app=http://127.0.0.1:%d/" % TEST_PORT])
        # This account gets a port of its own, kept in its data folder.
        first = s.start()
        self.assertEqual(self.wait_windows(s.rec, 1)[0].split(":")[0:2], ["--app=http", "//127.0.0.1"])
        own = self.own_port()
        self.assertTrue(OWN_LOW <= own <= OWN_HIGH and own != TEST_PORT, own)
        base = "http://127.0.0.1:%d/" % own
        self.assertEqual(s.records()["chromium"], [browser_argv(os.path.join(s.bin, "chromium"),
                                                                 os.path.join(s.data_dir, "WebProfile"), base)])
        # Each account's second start and link land in its own window.
        for argv in ([], ["lumero:doc/7"]):
            self.assertEqual(s.start(*argv).wait(timeout=15), 0)
        self.assertEqual(self.wait_windows(s.rec, 3), sorted(["--app=" + base] * 2 + ["--app=" + base + "#doc/7"]))
        theirs = self.as_other([self.their_launcher, "lumero:x"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.assertEqual(theirs.wait(timeout=15), 0)
        self.assertEqual(self.wait_windows(self.other_rec, 2),
                         ["--app=http://127.0.0.1:%d/" % TEST_PORT, "--app=http://127.0.0.1:%d/#x" % TEST_PORT])
        self.assertFalse(os.path.exists(os.path.join(self.other, "tavin", "Lumero", "port")))
        self.assertIsNone(first.poll())
        # Alone on the computer again, this account keeps its own port: its origin never changes.
        self.stop_others()
        first.kill()
        first.wait()
        serve = s.start("-serve")
        self.assertEqual(serve.stdout.readline().decode(), "serving %s from %s\n" % (base, s.data_dir))

    def test_attacks_at_the_port(self):
        s = self.s
        with self.subTest("another account's listener on the app's port is never asked anything"):
            log = self.squat(TEST_PORT)
            p = s.start("-serve")
            line = p.stdout.readline().decode()
            self.assertEqual(line, "serving http://127.0.0.1:%d/ from %s\n" % (self.own_port(), s.data_dir))
            self.assertFalse(os.path.exists(log), "the other account's program was asked")
            p.kill()
            p.wait()
            self.stop_others()
        with self.subTest("the account's own port squatted: refused, clearly, nothing asked"):
            own = self.own_port()
            log = self.squat(own)
            for f in os.listdir(s.rec):
                os.remove(os.path.join(s.rec, f))
            p = s.start()
            self.assertEqual(p.wait(timeout=15), 1)
            self.assertEqual(p.stderr.read().decode(), OTHER_USER % own + "\n")
            self.assertEqual(list(s.records()), ["zenity"])
            self.assertFalse(os.path.exists(log), "the squatter was asked")
            self.assertEqual(self.own_port(), own)
            self.stop_others()
        with self.subTest("another account's IPv6-only listener does not hold the port"):
            shutil.rmtree(s.data_dir)
            self.squat(TEST_PORT, "::")
            p = s.start("-serve")
            self.assertEqual(p.stdout.readline().decode(), "serving http://127.0.0.1:%d/ from %s\n"
                             % (TEST_PORT, s.data_dir))
            self.assertEqual(s.start().wait(timeout=15), 0)  # the second start joins it
            self.assertEqual(self.wait_windows(s.rec, 1), ["--app=http://127.0.0.1:%d/" % TEST_PORT])
            self.assertFalse(os.path.exists(os.path.join(s.data_dir, "port")))


class Joining(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)
        self.s.fake("chromium")

    def test_a_joining_start_keeps_the_instance_until_its_window_can_load(self):
        s = self.s
        first = s.start("-serve")
        first.stdout.readline()
        t0 = time.monotonic()
        time.sleep(GRACE_S - 4 * POLL_S)  # late in the grace of a window that never pings
        self.assertEqual(s.start().wait(timeout=15), 0)
        # Past its own grace the instance still runs: the joined window gets a grace of its own.
        time.sleep(max(0.0, t0 + GRACE_S + 4 * POLL_S - time.monotonic()))
        self.assertIsNone(first.poll(), "the instance ended before the joined window could load")
        self.assertEqual(first.wait(timeout=GRACE_S + 10), 0)

    def test_version_answers_while_an_interrupted_install_is_repaired(self):
        s = self.s
        # A big staging folder left by a run cut short: removing it takes the first start a while.
        staging = os.path.join(s.data_dir, "web.new")
        for i in range(300):
            d = os.path.join(staging, "d%d" % i)
            os.makedirs(d)
            for j in range(100):
                open(os.path.join(d, str(j)), "w").close()
        first = s.start("-serve")
        wait_listening()
        self.assertTrue(os.path.exists(staging), "the repair ended before the second start; make it bigger")
        second = s.start()
        self.assertEqual(second.wait(timeout=60), 0, second.stderr.read())
        self.assertEqual(first.stdout.readline().decode(), "serving http://127.0.0.1:%d/ from %s\n"
                         % (TEST_PORT, s.data_dir))
        self.assertFalse(os.path.exists(staging))
        self.assertEqual(len(s.wait_records()["chromium"]), 1)


if __name__ == "__main__":
    unittest.main()
