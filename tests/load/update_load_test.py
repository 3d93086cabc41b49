#!/usr/bin/env python3
"""An update run while 100 clients keep loading the app, against the real test-build launcher in
desktop mode and the HTTPS test update site, both in this test's network namespace.

    update_load_test.py <launcher> <testsite-cert-folder>

Every page load must succeed with either the packed build's page or the new one, the run must
install the offered build, and descriptors and threads must come back to where they were.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Launcher, Pinger, get, raise_fd_limit, read_reply, request_bytes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "testsite", "server.py")
CLIENTS = 100
NEW_BUILD = 1000
# A page that pings by itself, so it is served byte for byte.
NEW_PAGE = b"<!doctype html><title>new build</title><script>fetch('/__alive')</script>" + b"x" * 4000


def publish(root):
    """A manifest offering build NEW_BUILD with three files, the way the update site serves it."""
    files = {
        "index.html": NEW_PAGE,
        "build.json": json.dumps({"app": "lumero", "version": "9.9.9", "build": NEW_BUILD}).encode(),
        "app.js": b"console.log('new');\n" * 50000,  # about 1 MiB, so the run takes a moment
    }
    os.makedirs(os.path.join(root, "b"))
    entries = []
    for name, data in files.items():
        with open(os.path.join(root, "b", name), "wb") as f:
            f.write(data)
        entries.append({"name": name, "sha256": hashlib.sha256(data).hexdigest()})
    manifest = {"lumero": {"version": "9.9.9", "build": NEW_BUILD,
                           "platforms": {"win": {"base": "/b/", "files": entries}}}}
    with open(os.path.join(root, "updates.json"), "w") as f:
        json.dump(manifest, f)


def start_site(root, certs):
    site = subprocess.Popen([sys.executable, SITE, "--root", root, "--certs", certs],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = site.stdout.readline()
    if line.strip() != "ready":
        site.kill()
        raise AssertionError(f"test site did not start: {line!r} {site.stderr.read()!r}")
    return site


POOL_IDLE_S = 5  # a pool thread without work ends after this


def main():
    binary, certs = sys.argv[1], sys.argv[2]
    raise_fd_limit(4096)
    root = tempfile.mkdtemp(prefix="tavin-site-")
    publish(root)
    site = start_site(root, certs)
    launcher = Launcher(binary, desktop=True)
    port = launcher.port
    pinger = Pinger(port)  # one kept-alive connection, so the counts stay steady
    try:
        first = get(port, "/")
        assert first.status == 200, first.status
        old_page = first.body
        # The start page is served by a pool thread, which ends after 5 s without work: the
        # baseline is taken once it has gone.
        time.sleep(POOL_IDLE_S + 1)
        base = launcher.settle_to(launcher.counts(), 10)

        stop = threading.Event()
        loads = [0] * CLIENTS
        failures = []

        def client(i):
            while not stop.is_set():
                try:
                    r = get(port, "/", timeout=30)
                    if r.status != 200 or r.body not in (old_page, NEW_PAGE):
                        failures.append((r.status, r.body[:60]))
                    loads[i] += 1
                except OSError as e:
                    failures.append(repr(e))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.5)
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(request_bytes("/__update", port, method="POST", headers={"Content-Length": "0"}))
                reply = read_reply(s)
            time.sleep(0.5)
        finally:
            stop.set()
            for t in threads:
                t.join()
        assert reply.status == 200, reply.status
        result = json.loads(reply.body)
        assert result == {"build": NEW_BUILD, "ok": True}, result
        assert not failures, f"{len(failures)} failed page loads, first {failures[0]}"
        assert all(n > 0 for n in loads), "a client never loaded the page"
        version = json.loads(get(port, "/__version").body)
        assert version["build"] == NEW_BUILD, version
        assert get(port, "/").body == NEW_PAGE

        after = launcher.settle_to(base)
        pinger.check()
        print(f"update_while_loading: build {NEW_BUILD} installed while {CLIENTS} clients made "
              f"{sum(loads)} page loads; fds {base[0]}->{after[0]} threads {base[1]}->{after[1]} "
              f"rss {base[2]}->{after[2]} KiB")
    finally:
        try:
            pinger.stop()
            launcher.stop()
        finally:
            site.terminate()
            site.wait(10)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
