"""Shared pieces of the load and fault tests: starting the launcher, counting its descriptors,
threads and resident memory, and a small blocking HTTP/1.1 client that reads exactly one reply.

Every test runs inside its own network namespace (tests/netns.sh), so the fixed ports are free.
"""

import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from test_build import CONTENT_PORT, DESKTOP_PORT


def raise_fd_limit(want):
    """Raises this process's soft descriptor limit (inherited by the launcher) to at least want."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        raise SystemExit(f"descriptor hard limit {hard} is below the {want} this test needs")
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else want, hard))


def proc_counts(pid):
    """(descriptors, threads, resident KiB) of a running process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def cpu_seconds(pid):
    """Processor time (user and system) a running process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until(predicate, deadline_s, what):
    end = time.monotonic() + deadline_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


class Launcher:
    """The launcher started in content-server mode on a folder of our own, or in desktop mode
    (-serve) with a data directory of our own. Stopped with SIGTERM at the end; a crash (a
    signal other than ours, or a non-zero status) fails the test."""

    def __init__(self, binary, folder=None, desktop=False, env=None, fd_limit=None):
        self.tmp = tempfile.mkdtemp(prefix="tavin-load-")
        self.desktop = desktop
        self.port = DESKTOP_PORT if desktop else CONTENT_PORT
        args = [binary, "-serve"] if desktop else [binary, f"-serve-content={folder}"]
        e = dict(os.environ)
        e["XDG_DATA_HOME"] = os.path.join(self.tmp, "data")
        e["HOME"] = self.tmp
        e.update(env or {})
        def limit_fds():
            # Hard and soft: the launcher raises its soft limit to the hard one at start.
            if fd_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))

        # Standard error goes to a file: a pipe nobody reads would stall the launcher's
        # accept-retry notes once it filled up.
        self.stderr_path = os.path.join(self.tmp, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, env=e, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit_fds)
        wait_until(self._listening, 15, "the launcher to listen")

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"launcher ended at start: {self.proc.returncode} {self.stderr()!r}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    @property
    def pid(self):
        return self.proc.pid

    def counts(self):
        self.check_alive()
        return proc_counts(self.pid)

    def check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"launcher died: status {self.proc.returncode}, stderr {self.stderr()!r}")

    def settle_to(self, base, deadline_s=20):
        """Polls until descriptors and threads equal the baseline; returns the counts then."""
        def back():
            c = self.counts()
            return c if c[0] == base[0] and c[1] == base[1] else None
        try:
            return wait_until(back, deadline_s, "descriptors and threads to return")
        except AssertionError:
            raise AssertionError(f"descriptors/threads {self.counts()[:2]} never returned to {base[:2]}")

    def stop(self):
        alive = self.proc.poll() is None
        if alive:
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)
        if not alive:
            raise AssertionError(f"launcher ended by itself with status {self.proc.returncode}")


def request_bytes(path, port, method="GET", headers=None, host=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def read_head(sock, buf):
    """Reads up to the end of a reply head; returns (status, headers, leftover bytes)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the reply head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    return status, headers, rest


def read_reply(sock, head_only=False, buf=b""):
    status, headers, rest = read_head(sock, buf)
    length = 0 if head_only else int(headers.get("content-length", "0"))
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(min(1 << 20, length - len(body)))
        if not chunk:
            raise ConnectionError("connection closed in the body")
        body += chunk
    return Reply(status, headers, bytes(body))


def get(port, path, headers=None, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(path, port, headers=headers))
        return read_reply(s)


class Pinger:
    """Sends /__alive twice a second on one kept-alive connection, so desktop mode's watchdog keeps
    the launcher running, while the connection adds a constant one to the counts."""

    def __init__(self, port):
        import threading
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.req = request_bytes("/__alive", port)
        self.error = None
        self.ping()
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def ping(self):
        self.sock.sendall(self.req)
        r = read_reply(self.sock)
        if r.status != 204:
            raise AssertionError(f"/__alive answered {r.status}")

    def _run(self):
        while not self._stop.wait(0.5):
            try:
                self.ping()
            except Exception as e:  # reported by check()
                self.error = e
                return

    def check(self):
        if self.error:
            raise AssertionError(f"sign of life failed: {self.error!r}")

    def stop(self):
        self._stop.set()
        self.thread.join()
        self.sock.close()
        self.check()
