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

from launcher_env import (BARE, BASE_URL, LAUNCHER, TEST_PORT, Scratch, browser_argv, get, wait_listening,
                          zombie_children)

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
    def assert_clean_start(self, program, launcher_pid):
        self.assertEqual(self.s.side_file(program, "stdio"), ["/dev/null"] * 3)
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
        self.assert_clean_start("xdg-open", p.pid)
        p.kill()
        p.wait()
        self.assertEqual(p.stderr.read(), NO_BROWSER)

    def test_no_browser_and_no_opener_keeps_serving(self):
        p = self.s.start()
        self.assertEqual(p.stderr.readline(), NO_BROWSER)
        status, body = wait_listening()
        self.assertEqual((status, json.loads(body)["app"]), (200, "lumero"))
        self.assertIsNone(p.poll())
        p.kill()
        p.wait()
        self.assertEqual(p.stderr.read(), b"")
        self.assertEqual(self.s.records(), {})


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
        p = self.s.start()
        self.assertEqual(p.wait(timeout=15), 1)
        self.assertEqual(p.stderr.read().decode(), PORT_MESSAGE + "\n")


class Fail(ScratchCase):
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

    def test_data_folder_in_the_way(self):
        blocker = os.path.join(self.s.root, "file")
        open(blocker, "w").close()
        p = self.s.start(env=self.s.env(XDG_DATA_HOME=blocker))
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertEqual(p.stderr.read().decode(),
                         "TAVIN Lumero couldn't create its data folder:\nmkdir %s: not a directory\n" % blocker)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop privileges")
    def test_data_folder_not_writable(self):
        # Root may write anywhere: run the launcher as nobody in a folder that nobody may not change.
        locked = self.s.data
        os.chmod(locked, 0o755)
        launcher = os.path.abspath(LAUNCHER)
        r = subprocess.run(["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", launcher],
                           env=self.s.env(), capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(), "TAVIN Lumero couldn't create its data folder:\nmkdir %s: permission denied\n"
                         % os.path.join(locked, "tavin"))


if __name__ == "__main__":
    unittest.main()
