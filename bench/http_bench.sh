#!/usr/bin/env bash
# The loopback server against nginx (one worker, sendfile, keep-alive, no access log) answering the
# same small body: wrk at 1, 32 and 256 kept-alive connections, then the resident memory that 1,000
# idle kept-alive connections add to our server. Prints a table and "ratio <name> <ours/nginx>"
# lines. Run inside tests/netns.sh: http_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "http_bench: $server is missing (build first)"; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "http_bench: needs wrk and nginx"; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

P_OURS=47890 P_NGINX=47891
DURATION="${HTTP_BENCH_SECONDS:-5}"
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
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$P_NGINX;
    root $tmp/root;
    location / { default_type text/plain; try_files /index.txt =404; }
  }
}
CONF

"$server" "$P_OURS" & pids+=($!)
ours_pid=$!
nginx -c "$tmp/nginx.conf" -p "$tmp" & pids+=($!)
for port in $P_OURS $P_NGINX; do
  for _ in $(seq 50); do
    curl -fsS "http://127.0.0.1:$port/" -o /dev/null 2>/dev/null && break
    sleep 0.1
  done
done
[ "$(curl -fsS http://127.0.0.1:$P_OURS/)" = "$body" ] || { echo "http_bench: our server answers wrongly"; exit 1; }
[ "$(curl -fsS http://127.0.0.1:$P_NGINX/)" = "$body" ] || { echo "http_bench: nginx answers wrongly"; exit 1; }

rps() {  # connections port
  local threads=2
  [ "$1" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$1" -d"${DURATION}s" "http://127.0.0.1:$2/" | awk '/^Requests\/sec:/ {print $2}'
}

printf '%-14s %14s %14s %8s\n' connections ours_req/s nginx_req/s ratio
for c in 1 32 256; do
  ours=$(rps "$c" $P_OURS)
  peer=$(rps "$c" $P_NGINX)
  ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.2f", a / b}')
  printf '%-14s %14s %14s %8s\n' "$c" "$ours" "$peer" "$ratio"
  echo "ratio http_c$c $ratio"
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
