#!/usr/bin/env python3
"""The app window in a Wayland session matches the desktop entry as it does under X11: a headless
Wayland compositor (sway, with XWayland), the test launcher, and Debian's Chromium behind the e2e
wrapper. The compositor's own window tree says how the window is named: its X11 class must be the
desktop entry's StartupWMClass ("TAVIN Lumero"). Run inside tests/netns.sh.

sway refuses to run as root, and its XWayland admits only clients of its own user, so the whole
session runs as nobody, in a folder of its own, with a copy of the launcher.

Usage: wayland_test.py --launcher build/lumero-test"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from browser_test import WRAPPER, check, fail  # noqa: E402

ENTRY_CLASS = "TAVIN Lumero"  # StartupWMClass of the demo's desktop entry


def windows(tree):
    """Every window of sway's tree, as (shell, app_id, X11 class, title)."""
    found = []
    stack = [tree]
    while stack:
        node = stack.pop()
        if node.get("pid"):
            props = node.get("window_properties") or {}
            found.append((node.get("shell"), node.get("app_id"), props.get("class"), node.get("name")))
        stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    args = ap.parse_args()
    for tool in ("sway", "swaymsg", "Xwayland", "/usr/bin/chromium", "setpriv"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/deps.sh e2e")
    tmp = tempfile.mkdtemp(prefix="tavin-wayland-")
    os.chmod(tmp, 0o755)
    runtime = os.path.join(tmp, "runtime")
    os.mkdir(runtime, 0o700)
    shutil.chown(runtime, "nobody", "nogroup")
    display_file = os.path.join(runtime, "display")
    config = os.path.join(tmp, "sway.conf")
    with open(config, "w") as f:
        f.write("output HEADLESS-1 resolution 1600x1000\nxwayland enable\n"
                f"exec sh -c 'echo \"$DISPLAY\" > {display_file}.tmp && mv {display_file}.tmp {display_file}'\n")
    procs = []
    try:
        sway_env = {"PATH": "/usr/bin:/bin", "HOME": runtime, "XDG_RUNTIME_DIR": runtime,
                    "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        sway_log = open(os.path.join(tmp, "sway.log"), "w")
        procs.append(subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sway",
                                       "-c", config], env=sway_env, stdout=sway_log, stderr=subprocess.STDOUT))
        devtools.wait_for(lambda: os.path.exists(display_file), 20, "sway to start with XWayland")
        with open(display_file) as f:
            display = f.read().strip()
        check(display.startswith(":"), f"sway's XWayland display is {display!r}")
        sockets = os.listdir(runtime)
        wayland = next(s for s in sockets if s.startswith("wayland-") and not s.endswith(".lock"))
        ipc = os.path.join(runtime, next(s for s in sockets if s.startswith("sway-ipc")))

        def tree():
            out = subprocess.run(["swaymsg", "-s", ipc, "-t", "get_tree"], capture_output=True, text=True,
                                 check=True).stdout
            return windows(json.loads(out))

        user = os.path.join(tmp, "user")
        bin_dir = os.path.join(user, "bin")
        os.makedirs(bin_dir)
        shutil.copy(WRAPPER, os.path.join(bin_dir, "chromium"))
        launcher = os.path.join(user, "lumero-test")
        shutil.copy(args.launcher, launcher)
        home = os.path.join(user, "home")
        os.mkdir(home)
        for d, _, names in os.walk(user):
            for n in [d] + [os.path.join(d, n) for n in names]:
                shutil.chown(n, "nobody", "nogroup")
        env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": os.path.join(user, "data"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
               "XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": wayland, "DISPLAY": display,
               "XDG_SESSION_TYPE": "wayland", "TAVIN_E2E_BROWSER_LOG": os.path.join(user, "browser.log")}
        errors = open(os.path.join(tmp, "launcher.err"), "w")
        procs.append(subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", launcher],
                                      env=env, stdout=subprocess.DEVNULL, stderr=errors))
        try:
            found = devtools.wait_for(tree, 45, "the app window in sway's tree")
        except TimeoutError:
            fail(f"no app window; sway's windows: {tree()}")
        shell, app_id, wm_class, title = found[0]
        check(wm_class == ENTRY_CLASS, f"the window's class is {wm_class!r} (shell {shell}, app id {app_id!r}), "
                                       f"the desktop entry's is {ENTRY_CLASS!r}")
        with open(env["TAVIN_E2E_BROWSER_LOG"]) as f:
            call = f.readline().rstrip("\n").split("\t")[1:]
        check(call[-2:] == ["--disable-features=Translate", "--ozone-platform=x11"], f"the browser's arguments: {call}")
        print(f"app window in sway: shell {shell}, class {wm_class!r}, title {title!r}")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()
        # Chromium's helpers leave the process tree; all carry the temporary folder on their
        # command line, so that finds exactly ours.
        for path in os.listdir("/proc"):
            if path.isdigit():
                try:
                    with open(f"/proc/{path}/cmdline", "rb") as f:
                        if tmp.encode() in f.read():
                            os.kill(int(path), 9)
                except OSError:
                    pass
        time.sleep(0.2)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
