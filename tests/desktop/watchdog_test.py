"""The idle watchdog of the real launcher. The test build divides its intervals by ten (poll 0.5 s,
idle limit 4 s, grace 12 s); the shipped build runs at the real values. Each test runs in its own
network namespace (tests/netns.sh), given by name on the command line."""
import os
import time
import unittest

from launcher_env import SHIPPED, Scratch, get
from test_build import SHIPPED_PORT


class Watchdog(unittest.TestCase):
    def setUp(self):
        self.s = Scratch()
        self.addCleanup(self.s.close)

    def serve(self, exe=None):
        p = self.s.start("-serve", exe=exe)
        self.assertTrue(p.stdout.readline().startswith(b"serving "))
        return p, time.monotonic()

    def test_grace_without_signs_of_life(self):
        p, started = self.serve()
        # A farewell before any sign of life changes nothing: the grace since the start applies.
        self.assertEqual(get("/__bye")[0], 204)
        time.sleep(6)
        self.assertIsNone(p.poll(), "ended before the grace")
        self.assertEqual(p.wait(timeout=20), 0)
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 12.0)
        self.assertLess(elapsed, 18.0)

    def test_idle_limit_after_signs_of_life(self):
        p, started = self.serve()
        for _ in range(7):  # past the 4-second idle limit, so only the pings keep it alive
            last = time.monotonic()
            self.assertEqual(get("/__alive")[0], 204)
            time.sleep(1)
        self.assertIsNone(p.poll(), "ended while signs of life arrived")
        self.assertEqual(p.wait(timeout=20), 0)
        since_last = time.monotonic() - last
        self.assertGreaterEqual(since_last, 4.0)
        self.assertLess(time.monotonic() - started, 12.0 + 6, "the idle rule, not the grace, ended it")


class WatchdogRealValues(unittest.TestCase):
    """The shipped build: a farewell after a sign of life ends it 15 to 20 seconds later."""

    def test_bye_after_alive(self):
        s = Scratch()
        self.addCleanup(s.close)
        p = s.start("-serve", exe=SHIPPED)
        self.assertTrue(p.stdout.readline().startswith(b"serving http://127.0.0.1:%d/ " % SHIPPED_PORT))
        host = "127.0.0.1:%d" % SHIPPED_PORT
        self.assertEqual(get("/__alive", host=host, port=SHIPPED_PORT)[0], 204)
        bye = time.monotonic()
        self.assertEqual(get("/__bye", host=host, port=SHIPPED_PORT)[0], 204)
        time.sleep(10)
        self.assertIsNone(p.poll(), "the farewell ended it at once")
        self.assertEqual(p.wait(timeout=30), 0)
        elapsed = time.monotonic() - bye
        self.assertGreaterEqual(elapsed, 15.0)
        self.assertLess(elapsed, 26.0)


if __name__ == "__main__":
    unittest.main()
