#!/usr/bin/env python3
"""An app shaped as web bundlers write it, end to end in a real browser: nested folders whose names
hold "_", "@", "+", "[]", a space and non-ASCII letters are packed into the test launcher, shown in
Chromium under Xvfb (a module script importing another, a style sheet and an image, each through
such a name), then a build with the same names is published to the HTTPS test site, installed by
the page's update request, and shown after a reload, from the installed files. Run inside
tests/netns.sh.

Usage: bundler_names_test.py --bare build/lumero-test-bare --pack build/tavin-pack-test
         --publish build/tavin-publish --site tests/testsite/server.py --certs build/testsite"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
from browser_test import app_pages, check, run_scene  # noqa: E402

PAGE_JS = "_next/static/chunks/[slug]/+page-3f2a.js"
SCOPED_JS = "@scope/pkg/_.contribution.js"
STYLE = "assets/my file \u00e9/\u6587\u5b57 (1).css"
ICON = "_app/immutable/@assets/icon [1].svg"


def write_app(web, build):
    """The app's build `build`: every file says which build it belongs to."""
    files = {
        "index.html": f"""<!doctype html><meta charset="utf-8"><title>names</title>
<link rel="stylesheet" href="{STYLE}">
<h1 id="version">build {build}</h1><p id="page"></p><p id="scoped"></p><div id="styled">styled</div>
<img id="icon" src="{ICON}" alt="">
<script type="module" src="{PAGE_JS}"></script>
<script>fetch("/__alive"); setInterval(() => fetch("/__alive"), 500);</script>
""",
        PAGE_JS: f"""import {{ scoped }} from "../../../../{SCOPED_JS}";
document.getElementById("page").textContent = "page {build}";
document.getElementById("scoped").textContent = scoped;
""",
        SCOPED_JS: f'export const scoped = "scoped {build}";\n',
        STYLE: f"#styled {{ color: rgb({build}, 2, 3); }}\n",
        ICON: f'<svg xmlns="http://www.w3.org/2000/svg" width="{10 * build}" height="10"></svg>\n',
        "build.json": json.dumps({"app": "lumero", "version": f"names-{build}", "build": build}),
    }
    for name, text in files.items():
        path = os.path.join(web, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


SHOWN = """(() => { const el = id => document.getElementById(id);
    return {version: el('version')?.textContent, page: el('page')?.textContent, scoped: el('scoped')?.textContent,
            color: el('styled') && getComputedStyle(el('styled')).color,
            icon: el('icon')?.complete ? el('icon').naturalWidth : 0}; })()"""


def expected(build):
    return {"version": f"build {build}", "page": f"page {build}", "scoped": f"scoped {build}",
            "color": f"rgb({build}, 2, 3)", "icon": 10 * build}


def run(scene):
    a = scene.args
    display = scene.start_xvfb()
    site_root = scene.start_site()
    env = scene.env(display)

    # Packed: the tool takes the names as they are.
    app = os.path.join(scene.tmp, "app")
    write_app(os.path.join(app, "web"), 1)
    launcher = os.path.join(scene.tmp, "lumero-names")
    subprocess.run([a.pack, a.bare, app, launcher], check=True, stdout=subprocess.DEVNULL)

    # Served and rendered: every file reached through its name, as the browser encodes it.
    errors = scene.file("launcher.err")
    proc = scene.spawn([launcher], env=env, stdout=subprocess.DEVNULL, stderr=errors)
    pages = devtools.wait_for(app_pages, 45, "the app page in the browser")
    with devtools.Session(pages[0]["webSocketDebuggerUrl"]) as session:
        devtools.wait_for(lambda: session.evaluate(SHOWN) == expected(1), 20,
                          f"the packed page with every file ({expected(1)})")

        # Published: tavin-publish takes the same names; updated: the launcher fetches each one
        # (percent-encoded on the wire) and installs the build.
        newer = os.path.join(scene.tmp, "newer")
        write_app(newer, 2)
        subprocess.run([a.publish, newer, site_root], check=True, stdout=subprocess.DEVNULL)
        reply = session.evaluate("fetch('/__update', {method: 'POST'}).then(r => r.json())")
        check(reply == {"build": 2, "ok": True}, f"the update answered {reply}")
        installed = os.path.join(env["XDG_DATA_HOME"], "tavin", "Lumero", "web")
        for name in (PAGE_JS, SCOPED_JS, STYLE, ICON):
            check(os.path.isfile(os.path.join(installed, name)), f"{name} is not installed")

        # Served from the installed build, rendered after a reload.
        session.call("Page.reload", ignoreCache=True)
        devtools.wait_for(lambda: session.evaluate(SHOWN) == expected(2), 20,
                          f"the updated page with every file ({expected(2)})")
        shown = session.evaluate(SHOWN)
    check(proc.poll() is None, f"the launcher ended (status {proc.returncode})")
    print(f"rendered through bundler names, packed and updated: {shown}")


def main():
    run_scene(("bare", "pack", "publish", "site", "certs"), ("Xvfb", "/usr/bin/chromium"), run)


if __name__ == "__main__":
    main()
