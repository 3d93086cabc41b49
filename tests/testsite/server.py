#!/usr/bin/env python3
"""A small HTTPS server for tests: serves a folder on 127.0.0.1 and misbehaves on request.

Usage: server.py --root DIR --certs DIR [--port 47843] [--http-port N] [--rules FILE] [--log FILE]

With --http-port the same folder is also served in clear text on that port (for tests that a
client refuses to follow a redirect there).

Behaviour per request path (without the query) comes from the rules file, read afresh on every
request, so a test can change it between requests. It holds one JSON object mapping a path (or "*"
for every path without a rule of its own) to a rule with any of these members:

  status    status code to answer (default 200, or 404 when the file is missing)
  body      text to send instead of the file's bytes
  redirect  answer 302 with this Location
  delay     seconds to wait before answering
  cut       send the full Content-Length but only this many body bytes, then close
  reset     send this many body bytes, then reset the connection (RST)
  stall     send the headers and `stallAfter` body bytes (default 0), then wait this many seconds
  gzip      true: gzip-code the body when the request accepts gzip
  endless   text sent over and over after the body, without end (no Content-Length); once the
            client hangs up, {"sent": BYTES} is added to the log
  rate      send the body at about this many bytes a second

A file served whole with status 200 carries an ETag (from its bytes); a request whose If-None-Match
names it is answered 304 without a body.

Every request is appended to the log file as one JSON line (method, path, query, headers, and
"active": how many requests the site was answering then, this one included), written before the
answer, so a test can wait for a request to arrive. "ready" is printed once listening.
"""
import argparse
import gzip
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

log_lock = threading.Lock()
active_lock = threading.Lock()
active = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in separate writes: without this, each small reply waits for the
    # client's delayed acknowledgement of its head.
    disable_nagle_algorithm = True
    server_version = "testsite"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def rule_for(self, path):
        rules = {}
        if self.server.rules_file:
            try:
                with open(self.server.rules_file) as f:
                    rules = json.load(f) or {}
            except (OSError, ValueError):
                rules = {}
        return rules.get(path, rules.get("*", {}))

    def record(self, path, query):
        if not self.server.log_file:
            return
        entry = {"method": self.command, "path": path, "query": query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "active": active}
        with log_lock, open(self.server.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        global active
        with active_lock:
            active += 1
        try:
            self.answer(head)
        finally:
            with active_lock:
                active -= 1

    def answer(self, head):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        self.record(path, url.query)
        rule = self.rule_for(path)
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if "redirect" in rule:
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = rule.get("status", 200)
        if "body" in rule:
            body = rule["body"].encode()
        else:
            full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
            inside = full.startswith(os.path.realpath(self.server.root) + os.sep)
            try:
                if not inside:
                    raise OSError("outside the root")
                with open(full, "rb") as f:
                    body = f.read()
            except OSError:
                body, status = b"404 page not found\n", rule.get("status", 404)
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:32] if status == 200 and not rule else None
        if etag and self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        coded = rule.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", "")
        if coded:
            body = gzip.compress(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if "endless" in rule:
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_endless(body, rule["endless"].encode())
            return
        self.send_header("Content-Length", str(len(body)))
        if etag:
            self.send_header("ETag", etag)
        if coded:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        if head:
            return
        if "stall" in rule:
            n = int(rule.get("stallAfter", 0))
            self.wfile.write(body[:n])
            self.wfile.flush()
            time.sleep(float(rule["stall"]))
            self.close_connection = True
            return
        for key in ("cut", "reset"):
            if key in rule:
                self.wfile.write(body[: int(rule[key])])
                self.wfile.flush()
                if key == "reset":
                    raw = self.connection
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    os.close(raw.detach())
                self.close_connection = True
                return
        if "rate" in rule:
            self.send_paced(body, float(rule["rate"]))
            return
        self.wfile.write(body)

    def send_endless(self, body, filler):
        self.close_connection = True
        filler = filler * max(1, 65536 // max(1, len(filler)))
        sent = 0
        try:
            self.wfile.write(body)
            while True:
                self.wfile.write(filler)
                sent += len(filler)
        except OSError:
            pass  # the client hung up, as it should
        if self.server.log_file:
            with log_lock, open(self.server.log_file, "a") as f:
                f.write(json.dumps({"sent": len(body) + sent}) + "\n")

    def send_paced(self, body, rate):
        step = max(1, int(rate / 20))
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            time.sleep(step / rate)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that the tests cut off on purpose are no news


def make_server(root, certs, port=47843, rules=None, log=None, tls=True):
    server = Server(("127.0.0.1", port), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.root, server.rules_file, server.log_file = root, rules, log
    return server


def main():
    ap = argparse.ArgumentParser(description="HTTPS test update site")
    ap.add_argument("--root", required=True)
    ap.add_argument("--certs", required=True, help="folder holding server.pem and server.key")
    ap.add_argument("--port", type=int, default=47843)
    ap.add_argument("--http-port", type=int)
    ap.add_argument("--rules")
    ap.add_argument("--log")
    args = ap.parse_args()
    server = make_server(args.root, args.certs, args.port, args.rules, args.log)
    if args.http_port:
        clear = make_server(args.root, args.certs, args.http_port, args.rules, args.log, tls=False)
        threading.Thread(target=clear.serve_forever, daemon=True).start()
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
