"""Starts the real launcher in a scratch home with a PATH of recording fake programs."""
import http.client
import os
import shutil
import subprocess
import tempfile
import time

from test_build import DESKTOP_PORT as TEST_PORT

LAUNCHER = os.environ.get("LUMERO_TEST", "build/lumero-test")
BARE = os.environ.get("LUMERO_TEST_BARE", "build/lumero-test-bare")
SHIPPED = os.environ.get("LUMERO", "build/lumero")
BASE_URL = "http://127.0.0.1:%d/" % TEST_PORT

# Records its argument vector (NUL-separated, one file per start), where its standard streams
# lead, and what else it inherited; then exits, or for zenity waits until the test releases it.
RECORDER = r"""#!/bin/sh
rec="$TAVIN_REC/{name}.$$"
for a in "$0" "$@"; do printf '%s\0' "$a"; done > "$rec.tmp"
stdio=$(for fd in 0 1 2; do /usr/bin/readlink "/proc/$$/fd/$fd"; done)
fds=$(for f in /proc/$$/fd/*; do /usr/bin/readlink "$f"; done 2>/dev/null)
printf '%s\n' "$stdio" > "$rec.stdio"
printf '%s\n' "$fds" > "$rec.fds"
/bin/mv "$rec.tmp" "$rec"
{wait}
exit 0
"""
HOLD = 'while [ ! -e "$TAVIN_REC/release" ]; do /bin/sleep 0.05; done'


class Scratch:
    """A mkdtemp folder with a data home, a fake-program folder and a record folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="startup_py.")
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.bin = os.path.join(self.root, "bin")
        self.rec = os.path.join(self.root, "rec")
        for d in (self.data, self.bin, self.rec):
            os.mkdir(d)
        self.procs = []

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def data_dir(self):
        return os.path.join(self.data, "tavin", "Lumero")

    def fake(self, name, folder=None, hold=False, body=None):
        folder = folder or self.bin
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(body if body is not None else RECORDER.replace("{name}", name).replace("{wait}", HOLD if hold else ""))
        os.chmod(path, 0o755)
        return path

    def release(self):
        open(os.path.join(self.rec, "release"), "w").close()

    def env(self, path=None, **extra):
        env = {"PATH": self.bin if path is None else path, "XDG_DATA_HOME": self.data,
               "HOME": os.path.join(self.root, "home"), "TAVIN_REC": self.rec}
        env.update(extra)
        return env

    def start(self, *args, exe=None, env=None, **kw):
        p = subprocess.Popen([exe or LAUNCHER, *args], env=env or self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **kw)
        self.procs.append(p)
        return p

    def records(self):
        """{program name: [argv, ...]} of every completed start, in no particular order."""
        out = {}
        for f in os.listdir(self.rec):
            name, _, pid = f.rpartition(".")
            if not pid.isdigit():
                continue
            with open(os.path.join(self.rec, f), "rb") as fh:
                argv = fh.read().decode().split("\0")[:-1]
            out.setdefault(name, []).append(argv)
        return out

    def side_file(self, name, kind):
        for f in os.listdir(self.rec):
            if f.startswith(name + ".") and f.endswith("." + kind):
                with open(os.path.join(self.rec, f)) as fh:
                    return fh.read().split("\n")[:-1]
        return None

    def wait_records(self, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recs = self.records()
            if sum(len(v) for v in recs.values()) >= count:
                return recs
            time.sleep(0.05)
        return self.records()


def get(path, host="127.0.0.1:%d" % TEST_PORT, port=TEST_PORT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path, headers={"Host": host})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_listening(port=TEST_PORT, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return get("/__version", port=port)
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def browser_argv(program, profile, url=BASE_URL):
    return [program, "--app=" + url, "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
            "--window-size=1440,900", "--class=TAVIN Lumero", "--disable-features=Translate"]


def zombie_children(pid):
    """Children of pid that have exited but were not waited for."""
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            zombies.append(int(entry))
    return zombies
