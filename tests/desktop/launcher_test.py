"""The real test launcher: which program starts with which arguments, second starts, the port,
-serve, and fatal reports. Run inside its own network namespace (tests/netns.sh)."""
import json
import os
import socket
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from launcher_env import BARE, BASE_URL, LAUNCHER, TEST_PORT, Scratch, browser_argv, get, wait_listening, zombie_children

NO_BROWSER = b"TAVIN Lumero: no Chrome, Chromium, Edge, Brave or Vivaldi found; opening your default browser.\n"
PORT_MESSAGE = "TAVIN Lumero can't start because port %d is in use by another program." % TEST_PORT
DAMAGED = "TAVIN Lumero is damaged and can't start. Download it again from localhost.\n\n"


class ScratchCase(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)

    @property
    def profile(self):
        return os.path.join(self.s.data_dir, "WebProfile")


class Window(ScratchCase):
    def assert_clean_start(self, program, launcher_pid, browser=True):
        stdio = self.s.side_file(program, "stdio")
        # Started as root, a browser's words are read: it may refuse to run, and that is reported.
        self.assertEqual(stdio[:2], ["/dev/null"] * 2)
        if browser and os.geteuid() == 0:
            self.assertTrue(stdio[2].startswith("pipe:"), stdio)
        else:
            self.assertEqual(stdio[2], "/dev/null")
        inherited = self.s.side_file(program, "fds")
        self.assertFalse([f for f in inherited if f.startswith("socket:")], inherited)
        deadline = time.monotonic() + 5
        while zombie_children(launcher_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(zombie_children(launcher_pid), [])

    def test_first_startable_browser_gets_the_seven_arguments(self):
        cases = [
            # ({program: where it is}, PATH, the program expected to start)
            ({"chromium": "bin"}, "bin", "chromium"),
            ({"google-chrome": "bin", "vivaldi-stable": "bin"}, "bin", "google-chrome"),
            ({"google-chrome": "broken", "microsoft-edge": "bin"}, "bin", "microsoft-edge"),
            ({"google-chrome": "rel", "brave-browser": "bin"}, "rel:bin", "brave-browser"),
        ]
        for programs, path, expected in cases:
            with self.subTest(expected=expected):
                self.s.close()
                self.s = s = Scratch()
                for name, where in programs.items():
                    if where == "broken":  # executable but not a program: it cannot be started
                        s.fake(name, body="not a program\n")
                    else:
                        s.fake(name, folder=os.path.join(s.root, where))
                # "rel" stays relative: the launcher runs in the scratch root, where it exists.
                search = ":".join(d if d == "rel" else os.path.join(s.root, d) for d in path.split(":"))
                p = s.start(env=s.env(path=search), cwd=s.root)
                recs = s.wait_records()
                self.assertEqual(list(recs), [expected])
                self.assertEqual(recs[expected], [browser_argv(os.path.join(s.bin, expected), self.profile)])
                self.assertTrue(os.path.isdir(self.profile))
                self.assert_clean_start(expected, p.pid)
                self.assertIsNone(p.poll())
                p.kill()
                p.wait()
                self.assertEqual(p.stderr.read(), b"")

    def test_no_browser_falls_back_to_the_opener(self):
        s = self.s
        s.fake("xdg-open")
        p = s.start()
        recs = s.wait_records()
        self.assertEqual(recs, {"xdg-open": [[os.path.join(s.bin, "xdg-open"), BASE_URL]]})
        self.assert_clean_start("xdg-open", p.pid, browser=False)
        p.kill()
        p.wait()
        self.assertEqual(p.stderr.read(), NO_BROWSER)

    def test_no_browser_and_no_opener_is_a_fatal_report(self):
        s = self.s
        s.fake("zenity")
        p = s.start()
        self.assertEqual(p.wait(timeout=10), 1)
        message = ("TAVIN Lumero can't open its window: no Chrome, Chromium, Edge, Brave or Vivaldi was found, and no "
                   "xdg-open to open your default browser. Install one of them, or start it with -serve to serve "
                   "the app without a window.")
        self.assertEqual(p.stderr.read().decode(), message + "\n")
        self.assertEqual(s.wait_records(), {"zenity": [[os.path.join(s.bin, "zenity"), "--error",
                                                         "--title=TAVIN Lumero", "--text=" + message]]})
        self.assertFalse(os.path.exists(s.data_dir), "nothing is made for a start that cannot show the app")


class Serve(ScratchCase):
    def test_serve_line_and_no_window(self):
        s = self.s
        s.fake("chromium")
        old = os.umask(0o022)
        try:
            p = s.start("-serve", "-port=1")  # -port plays no part in desktop mode
        finally:
            os.umask(old)
        self.assertEqual(p.stdout.readline().decode(), "serving %s from %s\n" % (BASE_URL, s.data_dir))
        status, body = get("/__version")
        self.assertEqual((status, json.loads(body)["app"]), (200, "lumero"))
        self.assertEqual(os.stat(self.profile).st_mode & 0o7777, 0o755)
        self.assertEqual(s.records(), {})
        p.kill()
        p.wait()
        self.assertEqual(p.stderr.read(), b"")

    def test_command_line_errors_end_before_anything_else(self):
        cases = [(["-h"], 0, "Usage of %s:\n" % LAUNCHER),
                 (["-x", "-serve"], 2, "flag provided but not defined: -x\nUsage of %s:\n" % LAUNCHER),
                 (["-serve=maybe"], 2, 'invalid boolean value "maybe" for -serve: parse error\nUsage of')]
        for args, status, prefix in cases:
            with self.subTest(args=args):
                r = subprocess.run([LAUNCHER, *args], env=self.s.env(), capture_output=True, timeout=10)
                self.assertEqual(r.returncode, status)
                self.assertTrue(r.stderr.decode().startswith(prefix), r.stderr)
                self.assertIn("  -serve-content string\n", r.stderr.decode())
                self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(self.s.data_dir))


class VersionServer(ThreadingHTTPServer):
    """Holds the launcher's port and answers every GET with a fixed JSON body."""

    def __init__(self, body):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", TEST_PORT), Handler)
        self.thread = threading.Thread(target=self.serve_forever)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()


class SecondStart(ScratchCase):
    def test_log_records_start_join_and_fatal(self):
        s = self.s
        s.fake("chromium")
        first = s.start("-serve")
        self.assertTrue(first.stdout.readline().startswith(b"serving "))
        second = s.start()
        self.assertEqual(second.wait(timeout=10), 0)
        with open(os.path.join(s.data_dir, "launcher.log")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT[\d:.]+Z \[%d\] start: lumero build \d+ \(version [^,]+, from the "
                         r"pack\) on %s with -serve$" % (first.pid, BASE_URL))
        self.assertRegex(lines[1], r"\[%d\] joined the running instance on port %d; window %s$"
                         % (second.pid, TEST_PORT, BASE_URL))


    def test_second_start_opens_a_window_on_the_running_instance(self):
        s = self.s
        s.fake("chromium")
        first = s.start("-serve")
        first.stdout.readline()
        second = s.start()
        self.assertEqual(second.wait(timeout=10), 0)
        self.assertEqual(s.wait_records(), {"chromium": [browser_argv(os.path.join(s.bin, "chromium"), self.profile)]})
        quiet = s.start("-serve")
        self.assertEqual(quiet.wait(timeout=10), 0)
        self.assertEqual((quiet.stdout.read(), quiet.stderr.read()), (b"", b""))
        self.assertEqual(len(s.records()["chromium"]), 1)
        self.assertIsNone(first.poll())

    def test_links_open_the_window_at_their_place(self):
        s = self.s
        s.fake("chromium")
        chromium = os.path.join(s.bin, "chromium")
        first = s.start("lumero:doc/42")  # the first start opens its own window at the link
        self.assertEqual(s.wait_records(), {"chromium": [browser_argv(chromium, self.profile, BASE_URL + "#doc/42")]})
        wait_listening()
        # Second starts: a link opens the running instance's window there; anything else opens it at
        # the start page, as without an argument. Records come in no order: compare them as a whole.
        expected = [browser_argv(chromium, self.profile, BASE_URL + "#doc/42")]
        for argument, url in [("LUMERO:a b/%7e", BASE_URL + "#a%20b/%7e"), ("https://example.com/", BASE_URL),
                              ("lumero:x\ny", BASE_URL), ("lumero:" + "a" * 1994, BASE_URL)]:
            with self.subTest(argument=argument[:20]):
                self.assertEqual(s.start("--", argument).wait(timeout=10), 0)
                expected.append(browser_argv(chromium, self.profile, url))
                self.assertEqual(sorted(s.wait_records(len(expected))["chromium"]), sorted(expected))
        self.assertIsNone(first.poll())

    def test_port_holder_is_judged_by_its_version_reply(self):
        s = self.s
        s.fake("chromium")
        s.fake("zenity")
        for body, status in [({"app": "other"}, 1), ({"app": None}, 1), ({"app": "lumero", "build": 9}, 0)]:
            with self.subTest(body=body):
                for f in os.listdir(s.rec):
                    os.remove(os.path.join(s.rec, f))
                holder = VersionServer(body)
                try:
                    p = s.start()
                    self.assertEqual(p.wait(timeout=15), status)
                finally:
                    holder.close()
                recs = s.records()
                if status == 1:
                    self.assertEqual(p.stderr.read().decode(), PORT_MESSAGE + "\n")
                    self.assertEqual(recs, {"zenity": [[os.path.join(s.bin, "zenity"), "--error",
                                                        "--title=TAVIN Lumero", "--text=" + PORT_MESSAGE]]})
                else:
                    self.assertEqual(p.stderr.read(), b"")
                    self.assertEqual(list(recs), ["chromium"])

    def test_port_held_by_a_silent_program(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", TEST_PORT))
        holder.listen(8)
        self.addCleanup(holder.close)
        self.s.fake("chromium")
        p = self.s.start()
        self.assertEqual(p.wait(timeout=15), 1)
        self.assertEqual(p.stderr.read().decode(), PORT_MESSAGE + "\n")


class Fail(ScratchCase):
    def setUp(self):
        super().setUp()
        self.s.fake("chromium")  # a window could be opened: these starts fail further on

    def test_damaged_copy_waits_for_the_dialog(self):
        s = self.s
        s.fake("zenity", hold=True)
        p = s.start(exe=BARE)
        recs = s.wait_records()
        time.sleep(0.2)
        self.assertIsNone(p.poll(), "ended while the dialog was open")
        s.release()
        self.assertEqual(p.wait(timeout=10), 1)
        stderr = p.stderr.read().decode()
        self.assertTrue(stderr.startswith(DAMAGED), stderr)
        self.assertGreater(len(stderr), len(DAMAGED) + 1)
        self.assertEqual(recs, {"zenity": [[os.path.join(s.bin, "zenity"), "--error", "--title=TAVIN Lumero",
                                            "--text=" + stderr[:-1]]]})
        self.assertEqual(s.side_file("zenity", "stdio"), ["/dev/null"] * 3)

    def test_damaged_copy_without_dialog_tool(self):
        p = self.s.start(exe=BARE)
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertTrue(p.stderr.read().decode().startswith(DAMAGED))
        self.assertEqual(p.stdout.read(), b"")
        # The fatal report is in the log too, its later lines indented under it.
        with open(os.path.join(self.s.data_dir, "launcher.log")) as f:
            lines = f.read().splitlines()
        self.assertRegex(lines[0], r"^\S+Z \[%d\] fatal: TAVIN Lumero is damaged and can't start\. Download it "
                         r"again from localhost\.$" % p.pid)
        self.assertEqual(lines[1], "    ")
        self.assertTrue(len(lines) == 3 and lines[2].startswith("    ") and len(lines[2]) > 4, lines)

    def test_no_home_folder(self):
        cases = [  # environment beside PATH, what the message says HOME is
            ({}, "unset"),
            ({"HOME": "relative/home"}, '"relative/home"'),
            ({"HOME": "", "XDG_DATA_HOME": "relative/data"}, '""'),
        ]
        for env, shown in cases:
            with self.subTest(env=env):
                r = subprocess.run([LAUNCHER], env=dict(PATH=self.s.bin, **env), cwd=self.s.root,
                                   capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), "TAVIN Lumero can't start: HOME is not set to your home folder "
                                 "(it is %s), so there is no place for its data. Start it from your desktop session, "
                                 "or set HOME.\n" % shown)
                self.assertFalse(os.path.exists(os.path.join(self.s.root, ".local")))
                self.assertFalse(os.path.exists(os.path.join(self.s.root, "relative")))
        # An absolute XDG_DATA_HOME is enough without HOME.
        p = subprocess.Popen([LAUNCHER, "-serve"], env={"PATH": self.s.bin, "XDG_DATA_HOME": self.s.data},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.s.procs.append(p)
        self.assertEqual(p.stdout.readline().decode(), "serving %s from %s\n" % (BASE_URL, self.s.data_dir))

    @unittest.skipUnless(os.geteuid() == 0, "a start as root")
    @unittest.skipUnless(os.path.exists("/usr/bin/chromium"), "needs the real browser")
    def test_root_start_reports_the_browsers_refusal_at_once(self):
        # The real browser, as root: it refuses to run, and the launcher says so, with its words,
        # and ends, rather than serving a window that never comes.
        s = self.s
        s.fake("zenity")
        os.remove(os.path.join(s.bin, "chromium"))  # the stand-in the other fatal reports have
        os.symlink("/usr/bin/chromium", os.path.join(s.bin, "chromium"))
        started = time.monotonic()
        p = s.start(env=s.env(path=s.bin + ":/usr/bin:/bin"))
        self.assertEqual(p.wait(timeout=20), 1)
        self.assertLess(time.monotonic() - started, 10)
        stderr = p.stderr.read().decode()
        self.assertTrue(stderr.startswith(
            "TAVIN Lumero can't open its window as root (the administrator account): %s ended at once. "
            "Browsers refuse to run as root: start TAVIN Lumero as your own user; to serve the app without a "
            "window, start it with -serve.\n\nThe browser said:\n" % os.path.join(s.bin, "chromium")), stderr)
        self.assertIn("Running as root without --no-sandbox is not supported", stderr)
        self.assertEqual(s.wait_records()["zenity"][0][1:3], ["--error", "--title=TAVIN Lumero"])
        with open(os.path.join(s.data_dir, "launcher.log")) as f:
            self.assertIn("] fatal: TAVIN Lumero can't open its window as root", f.read())
        # Serving without a window works as root.
        p = s.start("-serve")
        self.assertEqual(p.stdout.readline().decode(), "serving %s from %s\n" % (BASE_URL, s.data_dir))


if __name__ == "__main__":
    unittest.main()
