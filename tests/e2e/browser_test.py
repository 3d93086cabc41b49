#!/usr/bin/env python3
"""The launcher in a real browser, start to end: Xvfb, Debian's Chromium behind a `chromium` wrapper
first on PATH, the test build of the launcher, and the HTTPS test update site, all inside the
test's own network namespace (run through tests/netns.sh).

The test build divides the watchdog's intervals by 10: it polls every 0.5 s, ends 4 s after the last
sign of life, and gives a window that never pings 12 s of grace. So "alive past the 120 s grace"
becomes "alive past 12 s", and "ends 40-45 s after the last ping" becomes 4-4.5 s.

Usage: browser_test.py --launcher build/lumero-test --publish build/tavin-publish
         --site tests/testsite/server.py --certs build/testsite --webapp webapp/web --build build
Screenshots go to the folder named by TAVIN_E2E_SHOTS when it is set."""

import argparse
import base64
import glob
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from test_build import DESKTOP_PORT as PORT, SHIPPED_PORT, SITE_PORT  # noqa: E402

DEVTOOLS_PORT = 47890
BASE_URL = f"http://127.0.0.1:{PORT}/"
SHIPPED_URL = f"http://127.0.0.1:{SHIPPED_PORT}/"
DIVISOR = 10
GRACE_S, IDLE_S, POLL_S = 120 / DIVISOR, 40 / DIVISOR, 5 / DIVISOR
BYE_AHEAD_S = 25 / DIVISOR  # what /__bye counts as already passed, scaled like the rest
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chromium")


# Release notes with markup in them, which the page must show as text.
RELEASE_NOTES = "Faster start.\n<b>Bold?</b> <img src=x onerror=alert(1)> & more"

def fail(msg):
    raise AssertionError(msg)


def check(cond, msg):
    if not cond:
        fail(msg)


def get_version():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    conn.request("GET", "/__version")
    reply = conn.getresponse()
    body = json.loads(reply.read())
    conn.close()
    return body


class Scene:
    """Owns every process and file the test makes; tear() ends them all, by process id."""

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="tavin-e2e-")
        self.procs = []
        self.xvfb_pipe = None
        self.files = []
        self.browser_log = os.path.join(self.tmp, "browser.log")
        self.shots = os.environ.get("TAVIN_E2E_SHOTS")

    def file(self, name):
        f = open(os.path.join(self.tmp, name), "w+")
        self.files.append(f)
        return f

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def tear(self):
        # Chromium's helpers (zygotes, crash handler) leave the process tree; all of them carry
        # our temporary folder on their command line, so that finds exactly ours.
        mine = self.tmp.encode()
        for path in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(path, "rb") as f:
                    if mine in f.read():
                        os.kill(int(path.split("/")[2]), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        if self.xvfb_pipe is not None:
            os.close(self.xvfb_pipe)
        for f in self.files:
            f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def report(self):
        """What the processes said, for a failure's diagnosis."""
        for name in ("launcher.err", "site.err", "browser.log.stderr"):
            try:
                with open(os.path.join(self.tmp, name), errors="replace") as f:
                    sys.stderr.write(f"--- {name}:\n{f.read()[-4000:]}\n")
            except FileNotFoundError:
                pass
        sys.stderr.write(f"--- browser calls: {self.browser_calls()}\n")
        sys.stderr.write(f"--- DevTools targets: {[(t.get('type'), t.get('url')) for t in devtools.targets(DEVTOOLS_PORT)]}\n")

    def start_xvfb(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        # Xvfb writes the number, then a newline; it dies if the pipe is closed in between, so
        # read the whole line and keep the pipe open as long as Xvfb runs.
        self.xvfb_pipe, line = r, b""
        while not line.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break
            line += chunk
        display = line.decode().strip()
        check(display.isdigit(), "Xvfb did not report a display number")
        return ":" + display

    def start_site(self):
        root = os.path.join(self.tmp, "site")
        os.makedirs(root)
        self.site_rules = os.path.join(self.tmp, "rules.json")
        self.site_log = os.path.join(self.tmp, "site.log")
        site = self.spawn([sys.executable, self.args.site, "--root", root, "--certs", self.args.certs,
                           "--port", str(SITE_PORT), "--rules", self.site_rules, "--log", self.site_log],
                          stdout=subprocess.PIPE, stderr=self.file("site.err"), text=True)
        check(site.stdout.readline().strip() == "ready", "the HTTPS test site did not start")
        return root

    def make_build(self, name, marker, record):
        """A build of the demo app (its top-level files and `record` as build.json) in a folder of
        its own. Its page differs from the pack's by one marker, so the window shows whose page it is."""
        build_dir = os.path.join(self.tmp, name)
        os.makedirs(build_dir)
        for name in os.listdir(self.args.webapp):
            src = os.path.join(self.args.webapp, name)
            if os.path.isfile(src) and name != "build.json":
                shutil.copy(src, build_dir)
        index = os.path.join(build_dir, "index.html")
        with open(index) as f:
            page = f.read()
        with open(index, "w") as f:
            f.write(page.replace("<head>", f'<head>\n  <meta name="tavin-e2e" content="{marker}">', 1))
        with open(os.path.join(build_dir, "build.json"), "w") as f:
            json.dump(record, f)
        return build_dir

    def publish_newer(self, site_root, bundled):
        """A newer build of the demo app (with a 4 MiB file that the site sends at 2 MiB/s, so the
        page has a download to show) on the test site. Returns the new build record and the
        manifest's entry for it."""
        newer = {"app": "lumero", "version": bundled["version"] + "-e2e", "build": bundled["build"] + 1}
        build_dir = self.make_build("newer", "update", newer)
        with open(os.path.join(build_dir, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        subprocess.run([self.args.publish, "--notes", RELEASE_NOTES, build_dir, site_root], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(site_root, "updates.json")) as f:
            entry = json.load(f)["lumero"]["platforms"]["win"]
        with open(self.site_rules, "w") as f:
            json.dump({entry["base"] + "big.bin": {"rate": 2 << 20}}, f)
        return newer, entry

    def env(self, display):
        home = os.path.join(self.tmp, "home")
        wrapper_dir = os.path.join(self.tmp, "bin")
        os.makedirs(wrapper_dir, exist_ok=True)
        shutil.copy(WRAPPER, os.path.join(wrapper_dir, "chromium"))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(PATH=wrapper_dir + os.pathsep + "/usr/local/bin:/usr/bin:/bin", HOME=home,
                   XDG_DATA_HOME=os.path.join(self.tmp, "data"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), DISPLAY=display,
                   TAVIN_E2E_BROWSER_LOG=self.browser_log, TAVIN_E2E_DEVTOOLS_PORT=str(DEVTOOLS_PORT))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def browser_calls(self):
        try:
            with open(self.browser_log) as f:
                return [line.rstrip("\n").split("\t") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def save_shot(self, session, name):
        if not self.shots:
            return
        os.makedirs(self.shots, exist_ok=True)
        small = session.call("Page.captureScreenshot", format="png",
                             clip=dict(x=0, y=0, width=1440, height=844, scale=0.5))
        with open(os.path.join(self.shots, name), "wb") as f:
            f.write(base64.b64decode(small["data"]))


def app_pages(base=BASE_URL):
    return [t for t in devtools.targets(DEVTOOLS_PORT) if t.get("type") == "page" and t["url"].startswith(base)]


def expected_browser_args(data_home, url=BASE_URL):
    return [f"--app={url}", f"--user-data-dir={data_home}/tavin/Lumero/WebProfile", "--no-first-run",
            "--no-default-browser-check", "--window-size=1440,900", "--class=TAVIN Lumero",
            "--disable-features=Translate"]


def process_gone(pid):
    """True once the process has exited (a zombie counts: only its parent can reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def page_marker(session):
    return session.evaluate("document.querySelector('meta[name=tavin-e2e]')?.content ?? 'pack'")


def button_box(session):
    return session.evaluate("(b => [b.x, b.y, b.width, b.height])(document.getElementById('update')"
                            ".getBoundingClientRect())")


def page_text(session, element_id):
    return session.evaluate(f"document.getElementById({json.dumps(element_id)})?.textContent.trim() ?? ''")


def run(scene):
    a = scene.args
    display = scene.start_xvfb()
    site_root = scene.start_site()
    env = scene.env(display)

    # 1. Start: the window opens through the wrapper with the launcher's seven arguments.
    t_start = time.time()
    errors = scene.file("launcher.err")
    launcher = scene.spawn([a.launcher], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    devtools.wait_for(scene.browser_calls, 20, "the launcher to start the browser")
    first = scene.browser_calls()[0]
    check(first[1:] == expected_browser_args(env["XDG_DATA_HOME"]), f"browser started with {first[1:]}")
    pages = devtools.wait_for(app_pages, 45, "the app page in the browser")
    session = devtools.Session(pages[0]["webSocketDebuggerUrl"])

    # 2. The page shows the version that /__version reports, and it has been drawn.
    bundled = get_version()
    check(bundled["app"] == "lumero" and bundled["version"], f"/__version answered {bundled}")
    devtools.wait_for(lambda: page_text(session, "version") == bundled["version"], 20,
                      f"the page to show version {bundled['version']!r}")
    paint = session.evaluate(
        "new Promise(r => new PerformanceObserver(l => r(performance.timeOrigin + l.getEntries()[0].startTime))"
        ".observe({type: 'paint', buffered: true}))")
    first_paint_ms = paint - t_start * 1000
    shot = base64.b64decode(session.call("Page.captureScreenshot", format="png")["data"])
    drawn, colours = devtools.drawn_share(shot)
    check(drawn > 0.005 and colours > 8, f"the window looks blank: {drawn:.2%} drawn, {colours} colours")
    scene.save_shot(session, "e2e-window.png")

    # 3. A second start finds the instance, opens a second window on it and ends with status 0.
    second = subprocess.run([a.launcher], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=15)
    check(second.returncode == 0, f"second start ended with {second.returncode}: {second.stderr!r}")
    check(second.stdout == b"", f"second start wrote {second.stdout!r}")
    devtools.wait_for(lambda: len(scene.browser_calls()) == 2, 5, "the second start to call the browser")
    check(scene.browser_calls()[1][1:] == first[1:], f"second window: {scene.browser_calls()[1][1:]}")
    devtools.wait_for(lambda: len(app_pages()) == 2, 10, "a second app window")
    check(launcher.poll() is None, f"the first launcher is no longer running (status {launcher.returncode})")

    # 4. The update button installs the newer build from the HTTPS site; while the big file comes
    # in, the page shows a progress bar with the file's name; then the page reloads with the build.
    # The button stays where it is when the message and the bar appear under it.
    newer, entry = scene.publish_newer(site_root, bundled)
    total = sum(f["size"] for f in entry["files"])
    devtools.wait_for(lambda: session.evaluate("!document.getElementById('samples').hidden"), 10,
                      "the content samples to show")
    before = button_box(session)
    session.evaluate("document.getElementById('update').click()")
    check(page_text(session, "message") != "", "no message after pressing Update")
    check(button_box(session) == before, f"the Update button moved from {before} to {button_box(session)}")
    bar_js = """(() => { const bar = document.getElementById('progress');
        return {shown: !document.getElementById('progress-box').hidden, value: bar.value, max: bar.max,
                text: document.getElementById('progress-text').textContent}; })()"""

    def mid_download():
        bar = session.evaluate(bar_js)
        return bar if bar["shown"] and "big.bin" in bar["text"] and 0 < bar["value"] < bar["max"] else None

    try:
        bar = devtools.wait_for(mid_download, 10, "the progress bar mid-download")
    except TimeoutError:
        fail(f"no progress bar mid-download; it shows {session.evaluate(bar_js)}, "
             f"the message {page_text(session, 'message')!r}")
    check(bar["max"] == total, f"the bar's end is {bar['max']}, the build has {total} bytes")
    check(f"of {len(entry['files'])}" in bar["text"], f"progress text: {bar['text']!r}")
    check(button_box(session) == before, f"the Update button moved from {before} to {button_box(session)}")
    scene.save_shot(session, "e2e-progress.png")
    try:
        devtools.wait_for(lambda: page_text(session, "version") == newer["version"], 15,
                          f"the reloaded page to show version {newer['version']!r}")
    except TimeoutError:
        fail(f"no update; the page says {page_text(session, 'message')!r}")
    check(page_text(session, "build") == str(newer["build"]), f"build shown: {page_text(session, 'build')!r}")
    check(page_marker(session) == "update", f"the window shows the {page_marker(session)}'s page")
    check(get_version()["build"] == newer["build"], "/__version does not report the new build")
    check(os.path.isfile(os.path.join(env["XDG_DATA_HOME"], "tavin", "Lumero", "web", "build.json")),
          "the update is not installed in the data folder")
    # The new build's notes, from the vendor's site, shown as text: their markup stays text.
    devtools.wait_for(lambda: page_text(session, "installed-notes") == RELEASE_NOTES, 10, "the release notes")
    check(session.evaluate("document.querySelector('#installed-notes b, #installed-notes img') === null"),
          "the notes were shown as markup")
    check(session.evaluate("document.getElementById('required').hidden"), "a required build is shown")
    scene.save_shot(session, "e2e-updated.png")

    # 5. The page's pings keep the launcher alive past the grace a silent window gets.
    past_grace = t_start + GRACE_S + 4 * POLL_S
    time.sleep(max(0.0, past_grace - time.time()))
    check(launcher.poll() is None, f"the launcher ended ({launcher.returncode}) while the page was pinging")
    session.close()

    # 6. Closing the browser's windows (as a user does: the pages get their pagehide and say
    # goodbye) ends the launcher once the pings stop: 4-4.5 s after the last one, or 1.5-2 s after
    # a /__bye (25 of the 40 s count as passed), never at once.
    browser_pid = int(first[0])
    with devtools.Session(devtools.browser_ws_url(DEVTOOLS_PORT)) as browser:
        t_close = time.time()
        for page in app_pages():
            browser.call("Target.closeTarget", targetId=page["id"])
    devtools.wait_for(lambda: process_gone(browser_pid), 15, "the browser to exit")
    try:
        status = launcher.wait(timeout=GRACE_S)
    except subprocess.TimeoutExpired:
        fail("the launcher is still running after the browser closed")
    close_to_exit = time.time() - t_close
    errors.seek(0)
    check(status == 0, f"the launcher ended with status {status}: {errors.read()!r}")
    earliest = IDLE_S - BYE_AHEAD_S - 0.5
    check(earliest <= close_to_exit <= IDLE_S + POLL_S + 1.5,
          f"the launcher ended {close_to_exit:.2f} s after the browser closed")

    # 7. The update goes away (a user deletes it, or recovery does) and the app starts again: the
    # window shows the pack's page, not the browser's copy of the removed build's page, and a
    # reload keeps it so. The copy's date is later than the executable's, so only the entity tag
    # tells them apart.
    shutil.rmtree(os.path.join(env["XDG_DATA_HOME"], "tavin", "Lumero", "web"))
    calls = len(scene.browser_calls())
    restarted = scene.spawn([a.launcher], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    devtools.wait_for(lambda: len(scene.browser_calls()) > calls, 20, "the restarted launcher to start the browser")
    pages = devtools.wait_for(app_pages, 45, "the app page after the restart")
    with devtools.Session(pages[0]["webSocketDebuggerUrl"]) as session:
        devtools.wait_for(lambda: page_text(session, "version") == bundled["version"], 20,
                          f"the restarted page to show version {bundled['version']!r}")
        check(page_marker(session) == "pack", f"after the restart the window shows the {page_marker(session)}'s page")
        session.evaluate("window.tavinBeforeReload = true")
        session.call("Page.reload")
        devtools.wait_for(lambda: not session.evaluate("window.tavinBeforeReload === true")
                          and page_text(session, "version") == bundled["version"], 20, "the reloaded page")
        check(page_marker(session) == "pack", f"after a reload the window shows the {page_marker(session)}'s page")
        scene.save_shot(session, "e2e-update-removed.png")

    # 8. Links: the shipped launcher, installed into a temporary prefix as `make install` does, is the
    # desktop's handler of lumero: links. xdg-open starts it with a link, and its window opens at the
    # linked place, which the page shows; a second link opens the running instance's new window there.
    prefix = os.path.join(scene.tmp, "prefix")
    subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-DCMAKE_INSTALL_COMPONENT=lumero",
                    f"-DTAVIN_INSTALL_FOLDERS={scene.tmp}/folders.txt", "-P",
                    os.path.join(a.build, "cmake_install.cmake")], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["update-desktop-database", os.path.join(prefix, "share", "applications")], check=True)
    link_env = dict(env, XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share")

    def linked_window(link, place, shown):
        calls = len(scene.browser_calls())
        opened = time.monotonic()
        scene.spawn(["xdg-open", link], env=link_env, stdout=subprocess.DEVNULL, stderr=errors)
        devtools.wait_for(lambda: len(scene.browser_calls()) > calls, 20, f"xdg-open {link} to start the browser",
                          step=0.01)
        to_browser = time.monotonic() - opened
        call = scene.browser_calls()[calls]
        check(call[1:] == expected_browser_args(env["XDG_DATA_HOME"], SHIPPED_URL + "#" + place),
              f"{link} started the browser with {call[1:]}")
        page = devtools.wait_for(lambda: [p for p in app_pages(SHIPPED_URL) if p["url"].endswith("#" + place)],
                                 45, f"the window of {link}")[0]
        with devtools.Session(page["webSocketDebuggerUrl"]) as session:
            devtools.wait_for(lambda: page_text(session, "link") == shown, 20, f"the page to show the link {shown!r}")
            check(session.evaluate("!document.getElementById('link-box').hidden"), "the link is not shown")
            scene.save_shot(session, f"e2e-link-{len(calls_of_links)}.png")
        calls_of_links.append((to_browser, time.monotonic() - opened))

    calls_of_links = []
    linked_window("lumero:doc/42", "doc/42", "doc/42")
    linked_window("lumero:doc/43%20b", "doc/43%20b", "doc/43 b")  # the running instance's second window
    check(len([c for c in scene.browser_calls() if c[1].startswith("--app=" + SHIPPED_URL)]) == 2,
          "one browser call per link")

    set_aside(scene, site_root, env, bundled, errors, restarted)

    print(f"start to first paint: {first_paint_ms:.0f} ms")
    print("link, running instance: browser started at the address after {:.2f} s, page showing the link after "
          "{:.2f} s".format(*calls_of_links[1]))
    print(f"browser closed to launcher exit: {close_to_exit:.2f} s")


def site_requests(scene):
    try:
        with open(scene.site_log) as f:
            return [json.loads(line)["path"] for line in f]
    except FileNotFoundError:
        return []


def set_aside(scene, site_root, env, bundled, errors, launcher):
    """9. A build whose page throws before its first sign of life is installed; its window, silent
    until the launcher ends, counts as a failed start, one start that never hears from it counts again,
    and the next start shows the build before it, with a notice; the broken build is not installed
    again, and a fixed one replaces it."""
    a = scene.args
    data = os.path.join(env["XDG_DATA_HOME"], "tavin", "Lumero")
    good, broken, fixed = ({"app": "lumero", "version": bundled["version"] + "-" + name,
                            "build": bundled["build"] + n} for n, name in ((2, "good"), (3, "broken"), (4, "fixed")))

    def update_to(session, record, marker):
        """Publishes `record` as the build marked `marker`, presses Update in the window of
        `session` and waits for that window to show the build's page."""
        build_dir = scene.make_build(marker, marker, record)
        if marker == "broken":
            with open(os.path.join(build_dir, "app.js"), "r+") as f:
                code = f.read()
                f.seek(0)
                f.write('throw new Error("this build cannot start");\n' + code)
        subprocess.run([a.publish, build_dir, site_root], check=True, stdout=subprocess.DEVNULL)
        devtools.wait_for(lambda: page_text(session, "build") not in ("", "…"), 20, "the page to load")
        session.evaluate("document.getElementById('update').click()")
        try:
            devtools.wait_for(lambda: page_marker(session) == marker, 30, f"the {marker} build's page")
        except TimeoutError:
            fail(f"no {marker} build; the page says {page_text(session, 'message')!r}")

    def start_window():
        """Starts the launcher and returns it with a session on the window it opened."""
        before = {t["id"] for t in app_pages()}
        proc = scene.spawn([a.launcher], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        page = devtools.wait_for(lambda: [t for t in app_pages() if t["id"] not in before], 45, "a new app window")
        return proc, devtools.Session(page[0]["webSocketDebuggerUrl"])

    pages = app_pages()
    check(len(pages) == 1, f"{len(pages)} app windows before the set-aside")
    with devtools.Session(pages[0]["webSocketDebuggerUrl"]) as session:
        # A good build first, so that there is a previous build to come back to.
        update_to(session, good, "good")
        devtools.wait_for(lambda: page_text(session, "build") == str(good["build"]), 20, "the good build's page")
        devtools.wait_for(lambda: not os.path.exists(os.path.join(data, "web.trial")), 15,
                          "the good build's first sign of life to end its trial")
        # The broken build: installed, the window reloads into a page that never pings, and the
        # launcher ends once its idle limit has passed.
        update_to(session, broken, "broken")
        check(page_text(session, "build") == "…", "the broken page ran")
    check(launcher.wait(timeout=GRACE_S + 10) == 0, "the launcher did not end after the broken page")
    with open(os.path.join(data, "web.trial")) as f:
        check(json.load(f) == {"build": broken["build"], "starts": 1}, "the broken build's silent window did not count")

    # A start that never hears from the page, ended by the watchdog's grace.
    proc, session = start_window()
    with session:
        devtools.wait_for(lambda: page_marker(session) == "broken", 20, "the broken page")
    check(proc.wait(timeout=GRACE_S + 10) == 0, "a launcher with a silent window did not end")
    with open(os.path.join(data, "web.trial")) as f:
        check(json.load(f)["starts"] == 2, "the start was not counted")

    # The next start: the good build is back, with the notice.
    proc, session = start_window()
    notice = f"Build {broken['build']} didn't start and was set aside; you are on build {good['build']}."
    with session:
        devtools.wait_for(lambda: page_text(session, "notice") == notice, 20, "the set-aside notice")
        check(page_marker(session) == "good", f"after the set-aside the window shows the {page_marker(session)}'s page")
        scene.save_shot(session, "e2e-set-aside.png")
        requested = len(site_requests(scene))
        session.evaluate("document.getElementById('update').click()")
        devtools.wait_for(lambda: page_text(session, "message").startswith("This update didn't start"), 20,
                          "the set-aside build's refusal")
        check(page_text(session, "message") == "This update didn't start on this computer and was set aside. "
              "A newer one will be installed when it is published.", f"message: {page_text(session, 'message')!r}")
        check(site_requests(scene)[requested:] == ["/updates.json"],
              f"the refusal fetched {site_requests(scene)[requested:]}")
        # A fixed build installs, and the notice is gone.
        update_to(session, fixed, "fixed")
        devtools.wait_for(lambda: page_text(session, "build") == str(fixed["build"]), 20, "the fixed build's page")
        check(session.evaluate("document.getElementById('notice').hidden"), "the notice is still shown")
    check(not os.path.exists(os.path.join(data, "web.bad")), "web.bad is still there")
    check(proc.poll() is None, "the launcher ended while the fixed page was pinging")


def run_scene(options, tools, scenario):
    """Parses the --options, checks the tools are there, and runs scenario(scene), reporting what
    the processes said when it fails and ending them all in any case."""
    ap = argparse.ArgumentParser()
    for name in options:
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/deps.sh e2e")
    scene = Scene(args)
    try:
        scenario(scene)
    except BaseException:
        scene.report()
        raise
    finally:
        scene.tear()


def main():
    started = time.monotonic()
    run_scene(("launcher", "publish", "site", "certs", "webapp", "build"),
              ("Xvfb", "/usr/bin/chromium", "xdg-open", "update-desktop-database"), run)
    print(f"whole test: {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
