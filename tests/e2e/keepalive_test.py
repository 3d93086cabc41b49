#!/usr/bin/env python3
"""An app that never pings, shipped unchanged, in a real browser (Chromium under Xvfb, as in
browser_test.py): the launcher adds its keep-alive script to the start page, the page lives past the
grace a silent window gets, stays alive while its window is minimised, and the launcher ends once
the window has closed. The page carries a strict Content-Security-Policy (default-src 'self').

Timings: the test build divides the watchdog's limits by 10 (12 s of grace, 4 s idle limit, the
keep-alive script pings every 1 s). The window stays minimised for 60 s: 15 idle limits, which stands
for 10 minutes of the shipped build. Chromium's own throttling of a hidden page is not scaled: its
timers are held to once a second at once, and to once a minute only after 5 minutes hidden; the
pings come from a dedicated worker, whose timers are not throttled, and the test checks that the
worker runs.

Usage: keepalive_test.py --launcher build/lumero-test-bare --pack build/tavin-pack"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from browser_test import DEVTOOLS_PORT, GRACE_S, IDLE_S, POLL_S, Scene, app_pages, check, process_gone  # noqa: E402

HIDDEN_S = 60
PAGE = """<!doctype html>
<html>
<head>
  <meta charset="utf-8">
  <meta http-equiv="Content-Security-Policy" content="default-src 'self'">
  <title>No ping</title>
  <script src="app.js" defer></script>
</head>
<body><p id="state">loading</p></body>
</html>
"""
APP = 'document.getElementById("state").textContent = "running";\n'


def make_app(scene, pack_tool, bare):
    app = os.path.join(scene.tmp, "app")
    os.makedirs(os.path.join(app, "web"))
    for name, text in (("index.html", PAGE), ("app.js", APP)):
        with open(os.path.join(app, "web", name), "w") as f:
            f.write(text)
    with open(os.path.join(app, "web", "build.json"), "w") as f:
        json.dump({"app": "lumero", "version": "1.0", "build": 1}, f)
    launcher = os.path.join(scene.tmp, "lumero")
    subprocess.run([pack_tool, bare, app, launcher], check=True, stdout=subprocess.DEVNULL)
    return launcher


def app_windows(display):
    """The ids of the X windows of class "TAVIN Lumero" (what the launcher's --class names)."""
    out = subprocess.run(["xwininfo", "-root", "-children", "-display", display], capture_output=True,
                         text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if '"TAVIN Lumero")' in line]


def minimise(display):
    """What a window manager does to a window it minimises: it marks the window hidden in its state."""
    for win in app_windows(display):
        subprocess.run(["xprop", "-display", display, "-id", win, "-f", "_NET_WM_STATE", "32a", "-set",
                        "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"], check=True)


def run(scene, args):
    display = scene.start_xvfb()
    env = scene.env(display)
    launcher_path = make_app(scene, args.pack, args.launcher)
    t_start = time.time()
    launcher = scene.spawn([launcher_path], env=env, stdout=subprocess.DEVNULL, stderr=scene.file("launcher.err"))
    pages = devtools.wait_for(app_pages, 45, "the app page in the browser")
    session = devtools.Session(pages[0]["webSocketDebuggerUrl"])
    devtools.wait_for(lambda: session.evaluate("document.getElementById('state')?.textContent") == "running", 20,
                      "the page's own script to run")
    check(session.evaluate("!!document.querySelector('script[src=\"/__keepalive.js\"]')"),
          "the start page has no keep-alive script")
    # The page has no worker of its own: the one listed is the keep-alive script's.
    devtools.wait_for(lambda: [t for t in devtools.targets(DEVTOOLS_PORT) if t.get("type") == "worker"], 10,
                      "the keep-alive worker (the page's policy allows it)")

    # Past the grace of a window that never pings, the launcher runs on.
    time.sleep(max(0.0, t_start + GRACE_S + 4 * POLL_S - time.time()))
    check(launcher.poll() is None, f"the launcher ended ({launcher.returncode}) under an open window")

    # Minimised: the page is hidden (its timers throttled), the launcher stays.
    minimise(display)
    devtools.wait_for(lambda: session.evaluate("document.visibilityState") == "hidden", 10,
                      "the minimised page to be hidden")
    time.sleep(HIDDEN_S)
    check(session.evaluate("document.visibilityState") == "hidden", "the page did not stay hidden")
    check(launcher.poll() is None, f"the launcher ended ({launcher.returncode}) under a minimised window")
    session.close()

    # The window closes: the page says goodbye, and the launcher ends within the idle limit.
    browser_pid = int(scene.browser_calls()[0][0])
    with devtools.Session(devtools.browser_ws_url(DEVTOOLS_PORT)) as browser:
        for page in app_pages():
            browser.call("Target.closeTarget", targetId=page["id"])
    devtools.wait_for(lambda: process_gone(browser_pid), 15, "the browser to exit")
    check(launcher.wait(timeout=IDLE_S + 4 * POLL_S + 5) == 0, "the launcher did not end with status 0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--pack", required=True)
    args = ap.parse_args()
    for tool in ("Xvfb", "/usr/bin/chromium", "xwininfo", "xprop"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/deps.sh e2e")
    scene = Scene(args)
    try:
        run(scene, args)
    except BaseException:
        scene.report()
        raise
    finally:
        scene.tear()


if __name__ == "__main__":
    main()
