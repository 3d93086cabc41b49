#!/usr/bin/env python3
"""Load and fault tests against the real launcher (test build), each bounded in count and time.

    load_test.py <launcher> <case>

Cases: connections, slow_heads, disconnects, big_reply. Each starts the launcher in content-server
mode on a folder it makes, records descriptors, threads and resident memory once the launcher is
idle, applies the load, checks every reply, then checks that the launcher is alive and that its
descriptors and threads come back to what they were.
"""

import os
import selectors
import socket
import struct
import sys
import tempfile
import shutil
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Launcher, get, raise_fd_limit, read_reply, request_bytes  # noqa: E402

MiB = 1 << 20
BIG_SIZE = 200 * MiB
HEAD_LIMIT_S = 2  # the test build's request-head limit


def pattern(n, salt=0):
    return bytes((i * 7 + salt) & 0xFF for i in range(256)) * (n // 256) + bytes(n % 256)


def make_folder():
    folder = tempfile.mkdtemp(prefix="tavin-content-")
    with open(os.path.join(folder, "small.txt"), "wb") as f:
        f.write(b"small file\n" * 100)
    with open(os.path.join(folder, "mid.bin"), "wb") as f:
        f.write(pattern(8 * MiB, 3))
    # 200 MiB, sparse apart from markers whose offsets the reader checks.
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)
        for off in big_markers():
            f.seek(off)
            f.write(struct.pack("<Q", off))
    return folder


def big_markers():
    return [0, 4096 * 1000 + 13, 100 * MiB, BIG_SIZE - 8]


def baseline(launcher):
    # One finished exchange first, so anything made lazily on the first request is in the baseline.
    r = get(launcher.port, "/content/small.txt")
    assert r.status == 200, r.status
    time.sleep(0.3)
    return launcher.settle_to(launcher.counts(), 10)


def check_recovered(launcher, base, name, rss_slack_kib=64 * 1024):
    after = launcher.settle_to(base)
    r = get(launcher.port, "/content/small.txt")
    assert r.status == 200 and r.body == b"small file\n" * 100
    # Resident memory near its start: allocator caches and thread stacks may keep some.
    assert after[2] <= base[2] + rss_slack_kib, f"{name}: RSS {after[2]} KiB vs {base[2]} KiB at start"
    print(f"{name}: fds {base[0]}->{after[0]} threads {base[1]}->{after[1]} rss {base[2]}->{after[2]} KiB")


def case_connections(launcher, base):
    """2,000 kept-alive connections held at once, each making several requests."""
    n, rounds = 2000, 3
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    req = request_bytes("/content/small.txt", launcher.port)
    for rnd in range(rounds):
        for s in socks:
            s.sendall(req)
        for s in socks:
            r = read_reply(s)
            assert r.status == 200 and r.body == b"small file\n" * 100, (rnd, r.status)
        if rnd == 0:
            # One connection, one descriptor and one serving thread each, all held together.
            fds, threads, _ = launcher.counts()
            assert fds >= base[0] + n, f"only {fds - base[0]} connections held"
            print(f"connections: {n} held at once ({fds} fds, {threads} threads)")
    for s in socks:
        s.close()
    print(f"connections: {n * rounds} requests answered on {n} kept-alive connections")


def case_slow_heads(launcher, base):
    """500 clients sending a head one byte a second are dropped at the head limit, without a
    reply, while ordinary requests are answered meanwhile."""
    n = 500
    head = request_bytes("/content/small.txt", launcher.port)
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    sent = {}
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
        s.setblocking(False)
        s.send(head[:1])
        sent[s] = 1
        sel.register(s, selectors.EVENT_READ)
    dropped = {}
    served = 0
    deadline = start + HEAD_LIMIT_S + 15
    next_tick = time.monotonic() + 1
    while len(dropped) < n and time.monotonic() < deadline:
        # Ordinary clients are answered while the slow ones are still trickling.
        if len(dropped) == 0 and served < 20:
            r = get(launcher.port, "/content/small.txt", timeout=5)
            assert r.status == 200
            served += 1
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except ConnectionResetError:
                data = b""
            assert data == b"", f"a slow client got a reply: {data[:80]!r}"
            dropped[s] = time.monotonic() - start
            sel.unregister(s)
        if time.monotonic() >= next_tick:
            next_tick += 1
            for s in list(sent):
                if s in dropped or sent[s] >= len(head) - 1:
                    continue
                try:
                    s.send(head[sent[s]:sent[s] + 1])
                    sent[s] += 1
                except (BrokenPipeError, ConnectionResetError):
                    pass
    for s in sent:
        s.close()
    assert len(dropped) == n, f"{n - len(dropped)} slow clients were never dropped"
    assert served >= 1, "no ordinary request was answered while the slow clients were held"
    early = [t for t in dropped.values() if t < HEAD_LIMIT_S - 0.5]
    assert not early, f"{len(early)} slow clients were dropped before the head limit"
    print(f"slow_heads: {n} slow clients dropped after {min(dropped.values()):.1f}-{max(dropped.values()):.1f} s; "
          f"{served} ordinary requests answered meanwhile")


def case_disconnects(launcher, base):
    """Clients that go away in the middle of a reply: single ranges, whole files and multipart
    bodies, closed politely or reset."""
    n = 300
    kinds = [
        ("/content/mid.bin", {}),
        ("/content/big.bin", {}),
        ("/content/mid.bin", {"Range": "bytes=0-99,1000-4000000,5000000-"}),
        ("/content/big.bin", {"Range": "bytes=10-20000000"}),
    ]
    for i in range(n):
        path, headers = kinds[i % len(kinds)]
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
        s.sendall(request_bytes(path, launcher.port, headers=headers))
        want = [0, 1, 100, 70000][i % 4]  # bytes read before going away
        got = 0
        while got < want:
            chunk = s.recv(want - got)
            if not chunk:
                break
            got += len(chunk)
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
        s.close()
    launcher.check_alive()
    # Whole replies are still right after all that.
    r = get(launcher.port, "/content/mid.bin", headers={"Range": "bytes=0-9,8388600-"})
    assert r.status == 206 and r.headers["content-type"].startswith("multipart/byteranges"), r.status
    r = get(launcher.port, "/content/mid.bin")
    assert r.status == 200 and r.body == pattern(8 * MiB, 3)
    print(f"disconnects: {n} replies abandoned mid-body, launcher intact")


def case_big_reply(launcher, base):
    """A 200 MiB file to a client that reads slowly; the launcher must not buffer it."""
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], launcher.counts()[2])
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with socket.create_connection(("127.0.0.1", launcher.port), timeout=30) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(request_bytes("/content/big.bin", launcher.port))
            from harness import read_head
            status, headers, rest = read_head(s, b"")
            assert status == 200 and int(headers["content-length"]) == BIG_SIZE, (status, headers)
            markers = {off: struct.pack("<Q", off) for off in big_markers()}
            got = bytearray(rest)
            total = 0
            checked = 0
            t0 = time.monotonic()
            while total + len(got) < BIG_SIZE:
                chunk = s.recv(256 * 1024)
                assert chunk, f"reply ended after {total + len(got)} bytes"
                got += chunk
                # Check the markers that lie wholly in what we hold, then drop it.
                for off, want in markers.items():
                    if total <= off and off + 8 <= total + len(got):
                        assert got[off - total:off - total + 8] == want, f"wrong bytes at {off}"
                        checked += 1
                before = total
                total += len(got)
                got = bytearray()
                if total // (2 * MiB) != before // (2 * MiB):
                    time.sleep(0.05)  # a slow reader: pauses keep the launcher's sends blocking
            assert checked == len(markers)
            elapsed = time.monotonic() - t0
    finally:
        stop.set()
        watcher.join()
    grew = peak[0] - base[2]
    assert grew < 64 * 1024, f"resident memory grew by {grew} KiB while sending 200 MiB"
    print(f"big_reply: 200 MiB in {elapsed:.1f} s to a slow reader, launcher RSS grew {grew} KiB at most")


CASES = {
    "connections": case_connections,
    "slow_heads": case_slow_heads,
    "disconnects": case_disconnects,
    "big_reply": case_big_reply,
}


def main():
    binary, name = sys.argv[1], sys.argv[2]
    raise_fd_limit(8192)
    folder = make_folder()
    launcher = Launcher(binary, folder=folder)
    try:
        base = baseline(launcher)
        CASES[name](launcher, base)
        check_recovered(launcher, base, name)
    finally:
        try:
            launcher.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{name}: ok")


if __name__ == "__main__":
    main()
