#!/usr/bin/env python3
"""Load and fault tests against the real launcher (test build), each bounded in count and time.

    load_test.py <launcher> <case>

Cases: connections, slow_heads, disconnects, big_reply, idle_flood, head_flood, big_heads, deflated_entry,
storm, body_flood, range_pieces, range_pieces_deflated, field_heads. Each
starts the launcher in content-server mode on a folder (or pack) it makes, records descriptors,
threads and resident memory once the launcher is idle, applies the load, checks every reply, then
checks that the launcher is alive, that its descriptors and threads come back to what they were and
that its resident memory is within 16 MiB of its start.
"""

import concurrent.futures
import email.utils
import hashlib
import os
import selectors
import socket
import struct
import sys
import tempfile
import shutil
import threading
import time
import zipfile

import pack_trailer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Launcher, cpu_seconds, get, raise_fd_limit, read_head, read_reply,  # noqa: E402
                     request_bytes, wait_until)

MiB = 1 << 20
BIG_SIZE = 200 * MiB
HEAD_LIMIT_S = 2  # the test build's request-head limit
# How far apart two connections accepted by different event loops at once may be registered.
ACCEPT_SWAPS = 8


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


def check_recovered(launcher, base, name, rss_slack_kib=16 * 1024):
    after = launcher.settle_to(base)
    r = get(launcher.port, "/content/small.txt")
    assert r.status == 200 and r.body == b"small file\n" * 100
    # Resident memory near its start whatever the load was: the memory of large buffers goes back
    # when they are freed, and the rest once the connections are gone.
    assert after[2] <= base[2] + rss_slack_kib, f"{name}: RSS {after[2]} KiB vs {base[2]} KiB at start"
    print(f"{name}: fds {base[0]}->{after[0]} threads {base[1]}->{after[1]} rss {base[2]}->{after[2]} KiB")


MAX_IDLE = 1024  # idle kept-alive connections the launcher keeps


def case_connections(launcher, base):
    """2,000 kept-alive connections each make a request at once: every one is answered, then only
    the 1,024 that went idle last stay open, and they carry the next requests."""
    n = 2000
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    # One descriptor each, all held together once the launcher has accepted them.
    fds = wait_until(lambda: (c := launcher.counts()[0]) >= base[0] + n and c, 10, f"{n} connections held")
    req = request_bytes("/content/small.txt", launcher.port)
    for s in socks:
        s.sendall(req)
    for s in socks:
        r = read_reply(s)
        assert r.status == 200 and r.body == b"small file\n" * 100, r.status
    # The longest idle were closed as the others went idle: the idle ones are held to the cap, and
    # none of them holds a thread.
    launcher.settle_to((base[0] + MAX_IDLE, base[1]))
    answered = closed = 0
    for s in socks:
        try:
            s.sendall(req)
            r = read_reply(s)
            assert r.status == 200, r.status
            answered += 1
        except (ConnectionError, BrokenPipeError):
            closed += 1
    assert (answered, closed) == (MAX_IDLE, n - MAX_IDLE), (answered, closed)
    for s in socks:
        s.close()
    print(f"connections: {n} requests answered at once ({fds} fds); {MAX_IDLE} stayed idle and were "
          f"answered again, {closed} idle ones closed")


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


class PeakRSS:
    """Samples the launcher's resident memory every 20 ms while the block runs; .peak in KiB."""

    def __init__(self, launcher):
        self.launcher, self.peak = launcher, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.launcher.counts()[2])
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.launcher.counts()[2])


FD_LIMIT = 256


def case_idle_flood(launcher, base):
    """300 idle kept-alive connections against a descriptor limit of 256: the longest-idle ones
    are closed to make room, so a new request is still answered."""
    n = 300
    req = request_bytes("/content/small.txt", launcher.port)
    held = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
        s.sendall(req)
        assert read_reply(s).status == 200
        held.append(s)
    fds = launcher.counts()[0]
    assert fds <= FD_LIMIT, fds
    t0 = time.monotonic()
    # Before, a new client waited in the listen queue for as long as the idle ones were held.
    r = get(launcher.port, "/content/small.txt", timeout=10)
    answered = time.monotonic() - t0
    assert r.status == 200 and r.body == b"small file\n" * 100, r.status
    # The oldest were closed, the newest still carry requests.
    closed = 0
    for s in held[:20]:
        s.settimeout(5)
        try:
            closed += s.recv(1) == b""
        except ConnectionResetError:
            closed += 1
    assert closed == 20, f"only {closed} of the 20 oldest idle connections were closed"
    for s in held[-20:]:
        s.sendall(req)
        assert read_reply(s).status == 200
    for s in held:
        s.close()
    print(f"idle_flood: {n} idle connections at a limit of {FD_LIMIT} descriptors ({fds} in use); "
          f"a new request answered in {answered * 1000:.0f} ms")


def case_head_flood(launcher, base):
    """300 connections that sent half a request line against a descriptor limit of 256: the ones
    whose heads have waited longest are closed to make room, so a new request is answered long
    before any head reaches its limit."""
    n = 300
    t0 = time.monotonic()
    held = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
        s.sendall(b"GET /content/sm")
        held.append(s)
    r = get(launcher.port, "/content/small.txt", timeout=10)
    answered = time.monotonic() - t0
    assert r.status == 200 and r.body == b"small file\n" * 100, r.status
    # Before, the new request waited in the listen queue until the heads reached their limit.
    assert answered < HEAD_LIMIT_S, f"a new request waited {answered:.1f} s behind the unfinished heads"
    closed = []
    for i, s in enumerate(held):
        s.setblocking(False)
        try:
            data = s.recv(4096)
            assert data == b"", f"an unfinished head got a reply: {data[:80]!r}"
            closed.append(i)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed.append(i)
    # Two event loops take connections from one accept queue, so two that arrived within the same
    # instant may be registered in either order: the closed ones are the oldest, give or take such
    # a swap at the edge, never a connection much younger than one left open.
    assert closed and max(closed) < len(closed) + ACCEPT_SWAPS, f"closed: {closed[:10]}... not the oldest first"
    for s in held:
        s.close()
    print(f"head_flood: {n} unfinished heads at a limit of {FD_LIMIT} descriptors; the oldest "
          f"{len(closed)} closed; a new request answered {answered * 1000:.0f} ms after the flood began")


def case_big_heads(launcher, base):
    """600 clients each sending 1,000,000 bytes of a head that never ends: the heads pending at
    once may hold 256 MiB between them, the rest are refused (431) or dropped."""
    n, size = 600, 1_000_000
    head = request_bytes("/content/small.txt", launcher.port)[:-2] + b"X-Pad: " + b"p" * size
    socks = []

    def send(_):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
        socks.append(s)
        try:
            s.sendall(head)
        except (BrokenPipeError, ConnectionResetError):
            pass

    with PeakRSS(launcher) as rss, concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(send, range(n)))
        # Ordinary requests are still answered while the heads are held.
        r = get(launcher.port, "/content/small.txt", timeout=10)
        assert r.status == 200, r.status
    refused = dropped = 0
    for s in socks:
        s.settimeout(HEAD_LIMIT_S + 10)
        try:
            data = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            data = b""
        assert data == b"" or data.startswith(b"HTTP/1.1 431 "), data[:80]
        refused += data != b""
        dropped += data == b""
        s.close()
    grew = rss.peak - base[2]
    # The budget, plus each connection's thread and first 8 KiB; without one it was 600 MiB.
    assert grew < (256 + 96) * 1024, f"resident memory grew by {grew} KiB for {n} pending heads"
    print(f"big_heads: {n} heads of {size} bytes pending; peak RSS +{grew // 1024} MiB; "
          f"{refused} answered 431, {dropped} dropped at the head limit or reset")


def case_storm(launcher, base):
    """Everything at once: mutated heads up to 1 MiB, 300 kept-alive connections, clients sending
    their heads slowly and clients leaving in the middle of a body. The launcher answers what it
    can, and afterwards its resident memory comes back near where it started (check_recovered)."""
    import random
    rng = random.Random(22)
    valid = request_bytes("/content/small.txt", launcher.port)
    heads = []
    for size in [64, 4096, 100_000, 500_000, 1_000_000, 1_100_000] * 50:
        head = bytearray(valid[:-2] + b"X-Pad: " + b"p" * size + b"\r\n\r\n")
        for _ in range(rng.randrange(4)):  # a few flipped bytes; some heads stay valid
            head[rng.randrange(len(head))] = rng.randrange(256)
        heads.append(bytes(head))

    def mutated(head):
        with socket.create_connection(("127.0.0.1", launcher.port), timeout=30) as s:
            try:
                s.sendall(head)
                s.recv(4096)
            except (ConnectionError, socket.timeout):
                pass

    def leave_mid_body(i):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
        s.sendall(request_bytes("/content/mid.bin", launcher.port))
        s.recv(65536)
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
        s.close()

    kept, slow = [], []
    with concurrent.futures.ThreadPoolExecutor(48) as pool:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
            s.sendall(valid)
            kept.append(s)
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
            s.sendall(valid[:20])
            slow.append(s)
        jobs = [pool.submit(mutated, h) for h in heads] + [pool.submit(leave_mid_body, i) for i in range(100)]
        for s in kept:
            r = read_reply(s)
            assert r.status == 200, r.status
        for j in jobs:
            j.result()
    peak = launcher.counts()
    for s in kept + slow:
        s.close()
    # Then the large heads again, one client at a time: few connections, large buffers.
    launcher.settle_to(base)
    for head in heads:
        mutated(head)
    print(f"storm: {len(heads)} mutated heads, {len(kept)} kept-alive, {len(slow)} slow and 100 departing "
          f"clients at once ({peak[0]} fds, RSS {peak[2]} KiB), then the heads one at a time")


DEFLATED_SIZE = 256 * MiB


def deflated_text():
    """256 MiB of text that deflates about 4:1, from a 1 MiB block varied per copy."""
    block = b"".join(b"%06d the quick brown fox jumps over the lazy dog %d\n" % (i, i * 7919 % 1000)
                     for i in range(20000))[:MiB]
    assert len(block) == MiB
    return b"".join(b"%08d" % k + block[8:] for k in range(DEFLATED_SIZE // MiB))


def make_deflated_pack(data):
    """A bare pack (archive at offset 0, then the trailer) holding content/big.txt deflated."""
    fd, path = tempfile.mkstemp(prefix="tavin-deflated-", suffix=".pack")
    os.close(fd)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        zf.writestr("content/small.txt", b"small file\n" * 100)
        zf.writestr("content/big.txt", data)
    with open(path, "ab") as f:
        f.write(pack_trailer.encode(0))
    return path


def case_deflated_entry(launcher, base, data):
    """A 256 MiB deflated entry: headers-only replies inflate nothing, ranges that step back cost
    one pass, and 8 clients reading it whole at once keep the launcher under 64 MiB."""
    path = "/content/big.txt"
    head = get(launcher.port, path, headers={"Range": "bytes=0-0"})
    assert head.status == 206 and head.body == data[:1], head.status
    modified = head.headers["last-modified"]
    cases = [
        ("HEAD", {}, 200, b""),
        ("GET", {"If-Modified-Since": modified}, 304, b""),
        ("GET", {"Range": "bytes=300000000-"}, 416, b"invalid range: failed to overlap\n"),
        ("GET", {"Range": "bytes=0-0"}, 206, data[:1]),
        ("GET", {"Range": "bytes=1000-1999"}, 206, data[1000:2000]),
    ]
    with PeakRSS(launcher) as quick:
        for method, headers, status, body in cases:
            with socket.create_connection(("127.0.0.1", launcher.port), timeout=30) as s:
                s.sendall(request_bytes(path, launcher.port, method=method, headers=headers))
                r = read_reply(s, head_only=method == "HEAD" or status == 304)
                assert (r.status, r.body) == (status, body), (method, headers, r.status, r.body[:80])
                if method == "HEAD":
                    assert int(r.headers["content-length"]) == DEFLATED_SIZE, r.headers
    quick_grew = quick.peak - base[2]
    assert quick_grew < 16 * 1024, f"headers-only replies and small ranges grew RSS by {quick_grew} KiB"

    # 4,000 one-byte ranges that step back and forth over the first 64 MiB: one pass over the
    # entry, not one from its start for every step back (that took minutes of processor time).
    far = 64 * MiB - 1
    offsets = [far - k if k % 2 == 0 else k for k in range(4000)]
    ranges = "bytes=" + ",".join(f"{o}-{o}" for o in offsets)
    cpu_before = cpu_seconds(launcher.pid)
    with socket.create_connection(("127.0.0.1", launcher.port), timeout=60) as s:
        s.sendall(request_bytes(path, launcher.port, headers={"Range": ranges}))
        r = read_reply(s)
    cpu_used = cpu_seconds(launcher.pid) - cpu_before
    assert r.status == 206, r.status
    boundary = r.headers["content-type"].split("boundary=")[1].encode()
    parts = r.body.split(b"--" + boundary)[1:-1]
    assert len(parts) == len(offsets), len(parts)
    for o, part in zip(offsets, parts):
        assert part.endswith(b"\r\n\r\n" + data[o:o + 1] + b"\r\n"), (o, part[-40:])
        assert f"Content-Range: bytes {o}-{o}/{DEFLATED_SIZE}".encode() in part, (o, part[:80])
    assert cpu_used < 2.0, f"4,000 ranges stepping back took {cpu_used:.2f} s of processor time"

    want = hashlib.sha256(data).hexdigest()
    clients = 8

    def fetch(_):
        with socket.create_connection(("127.0.0.1", launcher.port), timeout=60) as s:
            s.sendall(request_bytes(path, launcher.port))
            status, headers, rest = read_head(s, b"")
            assert status == 200 and int(headers["content-length"]) == DEFLATED_SIZE, (status, headers)
            h, got = hashlib.sha256(rest), len(rest)
            while got < DEFLATED_SIZE:
                chunk = s.recv(1 << 20)
                assert chunk, f"reply ended after {got} bytes"
                h.update(chunk)
                got += len(chunk)
            return h.hexdigest()

    t0 = time.monotonic()
    with PeakRSS(launcher) as rss, concurrent.futures.ThreadPoolExecutor(clients) as pool:
        digests = list(pool.map(fetch, range(clients)))
    elapsed = time.monotonic() - t0
    assert digests == [want] * clients
    assert rss.peak < 64 * 1024, f"peak RSS {rss.peak} KiB with {clients} readers of a 256 MiB entry"
    print(f"deflated_entry: HEAD/304/416/small ranges +{quick_grew} KiB; 4,000 ranges stepping back in "
          f"{cpu_used:.2f} s of processor time; {clients} clients x 256 MiB in {elapsed:.1f} s, "
          f"peak RSS {rss.peak / 1024:.1f} MiB")


POOL_THREADS = 64  # the most threads the launcher runs for requests that may wait


def case_body_flood(launcher, base):
    """300 requests whose announced bodies never come, against a descriptor limit of 256: they
    hold neither a thread each nor the descriptors for good, so a new request is answered."""
    n = 300
    head = (b"POST /content/small.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 1000\r\n\r\n"
            % launcher.port)
    held = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
        s.sendall(head)
        held.append(s)
    threads = launcher.counts()[1]
    assert threads <= base[1] + POOL_THREADS, f"{threads} threads for {n} waiting bodies"
    r = get(launcher.port, "/content/small.txt", timeout=10)
    assert r.status == 200 and r.body == b"small file\n" * 100, r.status
    fds = launcher.counts()[0]
    assert fds <= FD_LIMIT, fds
    # Each waiting request ends: answered, then its connection ended once the body did not come; or
    # closed to make room.
    answered = closed = 0
    for s in held:
        s.settimeout(HEAD_LIMIT_S + 10)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        if data:
            assert data.startswith(b"HTTP/1.1 200 "), data[:200]
            answered += 1
        else:
            closed += 1
        s.close()
    print(f"body_flood: {n} bodies that never came at a limit of {FD_LIMIT} descriptors; at most {threads} "
          f"threads; {answered} answered and then ended, {closed} closed to make room")


def hold_unread(launcher, base, n, head, name):
    """n clients each send `head` and never read what comes back. While they are held, the
    launcher's resident memory stays within the heads they sent (what the head budget counts) plus
    1 MiB a connection, its threads within the pool's, and a new request is answered. Returns the
    sockets, still unread, and the peak growth in KiB."""
    socks = []
    lock = threading.Lock()

    def send(_):
        s = socket.create_connection(("127.0.0.1", launcher.port), timeout=HEAD_LIMIT_S + 10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a client that reads nothing
        with lock:
            socks.append(s)
        try:
            s.sendall(head)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass

    with PeakRSS(launcher) as rss:
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            list(pool.map(send, range(n)))
        # The replies are under way, or stuck behind sockets nobody reads.
        time.sleep(1.0)
        r = get(launcher.port, "/content/small.txt", timeout=10)
        assert r.status == 200 and r.body == b"small file\n" * 100, r.status
        threads = launcher.counts()[1]
        time.sleep(1.0)
    grew = rss.peak - base[2]
    bound = n * (len(head) + MiB) // 1024
    assert threads <= base[1] + POOL_THREADS, f"{name}: {threads} threads for {n} unread replies"
    assert grew <= bound, f"{name}: resident memory grew by {grew} KiB for {n} connections (bound {bound} KiB)"
    return socks, grew


def case_range_pieces(launcher, base, target="/content/mid.bin", name="range_pieces"):
    """10 clients each asking for a Range of 262,000 one-byte pieces and never reading the
    multipart reply: the part heads are made as they are sent and the ranges read again from the
    head, so each holds little. From a folder, or (range_pieces_deflated) from a streamed deflated
    entry, where pieces that step back are gathered in one pass: one record a span, not a range."""
    n, pieces = 10, 262_000
    # The same byte each time keeps the head under 1 MiB; the pieces ask for less than the file
    # holds, so they are honoured (a set asking for more gets the whole file).
    head = request_bytes(target, launcher.port,
                         headers={"Range": "bytes=" + ",".join(["0-0"] * pieces)})
    assert len(head) <= 1 << 20, len(head)
    socks, grew = hold_unread(launcher, base, n, head, name)
    started = 0
    for s in socks:
        s.settimeout(HEAD_LIMIT_S + 10)
        try:
            data = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            data = b""
        assert data == b"" or data.startswith(b"HTTP/1.1 206 "), data[:80]
        started += data != b""
        s.close()
    print(f"{name}: {n} unread replies of {pieces} parts; peak RSS +{grew // 1024} MiB; "
          f"{started} replies had begun")


def case_field_heads(launcher, base):
    """48 clients each sending a head of 200,000 short fields and never reading: a head with more
    fields than any browser sends gets 431, and what a parsed field costs is bounded."""
    n, fields = 48, 200_000
    head = request_bytes("/content/small.txt", launcher.port)[:-2] + b"a:b\r\n" * fields + b"\r\n"
    assert len(head) <= 1 << 20, len(head)
    socks, grew = hold_unread(launcher, base, n, head, "field_heads")
    refused = dropped = 0
    for s in socks:
        s.settimeout(HEAD_LIMIT_S + 10)
        try:
            data = s.recv(4096)
        except (ConnectionResetError, socket.timeout):
            data = b""
        assert data == b"" or data.startswith(b"HTTP/1.1 431 "), data[:80]
        refused += data != b""
        dropped += data == b""
        s.close()
    assert refused > 0, "no head of 200,000 fields was answered 431"
    print(f"field_heads: {n} heads of {fields} fields; peak RSS +{grew // 1024} MiB; "
          f"{refused} answered 431, {dropped} dropped or reset")


CASES = {
    "range_pieces": case_range_pieces,
    "field_heads": case_field_heads,
    "connections": case_connections,
    "slow_heads": case_slow_heads,
    "disconnects": case_disconnects,
    "big_reply": case_big_reply,
    "idle_flood": case_idle_flood,
    "head_flood": case_head_flood,
    "body_flood": case_body_flood,
    "big_heads": case_big_heads,
    "storm": case_storm,
}



def main():
    binary, name = sys.argv[1], sys.argv[2]
    raise_fd_limit(8192)
    if name == "deflated_entry":
        data = deflated_text()
        source = make_deflated_pack(data)
        run = lambda launcher, base: case_deflated_entry(launcher, base, data)  # noqa: E731
    elif name == "range_pieces_deflated":
        source = make_deflated_pack(deflated_text()[:16 * MiB])
        run = lambda launcher, base: case_range_pieces(launcher, base, "/content/big.txt",  # noqa: E731
                                                      "range_pieces_deflated")
    else:
        source = make_folder()
        run = CASES[name]
    launcher = Launcher(binary, folder=source, fd_limit=FD_LIMIT if name in ("idle_flood", "head_flood", "body_flood") else None)
    try:
        base = baseline(launcher)
        run(launcher, base)
        check_recovered(launcher, base, name)
    finally:
        try:
            launcher.stop()
        finally:
            if os.path.isdir(source):
                shutil.rmtree(source, ignore_errors=True)
            else:
                os.remove(source)
    print(f"{name}: ok")


if __name__ == "__main__":
    main()
