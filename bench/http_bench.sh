#!/usr/bin/env bash
# The loopback server (guard, router, one route answering a fixed body from memory) against nginx
# (one worker per core, sendfile, no access log) serving the same body from a file: wrk at 1, 6, 32
# and 256 kept-alive connections in interleaved rounds (bench/lib.sh), then the resident memory that
# 1,000 idle kept-alive connections add to our server. Prints a table and "ratio <name> <ours/nginx>"
# lines. Run inside tests/netns.sh: http_bench.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$(cd "${1:-build}" && pwd)"
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "http_bench: $server is missing (build first)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "http_bench: needs wrk and nginx"; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

P_OURS=47890 P_NGINX=47891
tmp="$(mktemp -d /tmp/tavin-httpbench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

body='The quick brown fox jumps over the lazy dog, again and again.'
chmod 755 "$tmp"
mkdir -p "$tmp/root"
printf '%s\n' "$body" > "$tmp/root/index.txt"
nginx_conf "$tmp" $P_NGINX "$tmp/root"

"$server" "$P_OURS" & pids+=($!)
ours_pid=$!
nginx -c "$tmp/nginx.conf" -p "$tmp" & pids+=($!)
wait_for "http://127.0.0.1:$P_OURS/" "http://127.0.0.1:$P_NGINX/index.txt"
[ "$(curl -fsS http://127.0.0.1:$P_OURS/index.txt)" = "$body" ] || { echo "http_bench: our server answers wrongly"; exit 1; }
[ "$(curl -fsS http://127.0.0.1:$P_NGINX/index.txt)" = "$body" ] || { echo "http_bench: nginx answers wrongly"; exit 1; }

BENCH_PREFIX=http_
echo "rounds: $BENCH_ROUNDS of ${BENCH_SECONDS} s per server, alternating order; medians; x peer = median of per-round ratios"
compare_header
for shape in "1 1" "1 6" "2 32" "2 256"; do
  read -r t c <<<"$shape"
  compare http-small rps "$t" "$c" - "nginx=http://127.0.0.1:$P_NGINX/index.txt" "ours=http://127.0.0.1:$P_OURS/index.txt"
done

# Memory: 1,000 connections that each made one request and then stay idle.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
before=$(rss "$ours_pid")
python3 - "$P_OURS" "$ours_pid" "$before" <<'PY'
import socket, sys, time
port, pid, before = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while not data.endswith(b"again.\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed early")
        data += chunk
time.sleep(0.5)
after = int(next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")))
added = (after - before) / 1024
print(f"idle kept-alive connections: 1000, resident memory added: {added:.1f} MiB (budget 64 MiB)")
print(f"ratio http_idle1000_mem_budget {64 / max(added, 0.1):.2f}")
PY
