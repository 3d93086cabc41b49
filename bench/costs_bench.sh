#!/usr/bin/env bash
# What one request costs the server, ours against nginx (one worker per core, sendfile, no access
# log), for a 1 KiB and a 100 KiB file: system calls, context switches and CPU time per request,
# counted by `perf stat` over a wrk run (-t1 -c32), and which system calls one request makes,
# counted by `strace -c` over a run on one connection. These counts barely depend on how busy the
# machine is, so they explain the throughput ratios of serving_bench.sh even on a noisy machine.
# Needs perf (Debian package linux-perf) and strace; skipped without them.
# Run inside tests/netns.sh: costs_bench.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bare="$build/lumero-bare"
[ -x "$bare" ] && [ -x "$build/tavin-pack" ] || { echo "costs_bench: needs lumero-bare and tavin-pack in $build"; exit 1; }
for tool in perf strace wrk nginx; do
  command -v $tool >/dev/null || { echo "costs_bench: $tool is missing; skipped"; exit 0; }
done
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp="$(mktemp -d /tmp/tavin-costs-XXXXXX)"
chmod 755 "$tmp"
wrapper=""
cleanup() {
  [ -n "$wrapper" ] && stop_wrapped "$wrapper"
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/src/web" "$tmp/src/content" "$tmp/nginx"
echo '<!doctype html>' > "$tmp/src/web/index.html"
head -c 1024 /dev/urandom > "$tmp/src/content/f1k.bin"
head -c 102400 /dev/urandom > "$tmp/src/content/f100k.bin"
"$build/tavin-pack" --pack-only --method store "$tmp/src" "$tmp/stored.pack" >/dev/null
P=47895
nginx_conf "$tmp/nginx" $P "$tmp/src"

# The command line of a server: nginx, or content-server mode on the folder or the stored pack.
server_cmd() {
  case $1 in
    nginx) echo nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" ;;
    folder) echo "$bare" -serve-content "$tmp/src/content" -port $P ;;
    stored) echo "$bare" -serve-content "$tmp/stored.pack" -port $P ;;
  esac
}

# Ends what a wrapper (perf or strace) runs: the server's processes, whose end lets the wrapper
# write its counts.
stop_wrapped() {  # wrapper-pid
  local kids
  kids=$(pgrep -P "$1" || true)
  [ -n "$kids" ] && kill -TERM $kids 2>/dev/null
  wait "$1" 2>/dev/null || true
  wrapper=""
}

requests() { awk '/requests in/ {print $1}'; }

printf '%-8s %-7s %12s %12s %14s %12s\n' file server "req/s" "syscalls/req" "switches/req" "CPU us/req"
for f in f1k.bin f100k.bin; do
  for s in nginx folder stored; do
    # (perf's note that the server was terminated goes nowhere)
    perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -o "$tmp/perf.txt" -- $(server_cmd $s) 2>/dev/null &
    wrapper=$!
    wait_for "http://127.0.0.1:$P/content/$f"
    out=$(wrk -t1 -c32 -d"$BENCH_SECONDS"s -H 'Host: 127.0.0.1' "http://127.0.0.1:$P/content/$f")
    stop_wrapped $wrapper
    n=$(requests <<<"$out")
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    awk -F, -v n="$n" -v f="$f" -v s="$s" -v rps="$rps" '
      $3 == "task-clock" {cpu = $1} $3 == "context-switches" {cs = $1} $3 == "raw_syscalls:sys_enter" {sc = $1}
      END {printf "%-8s %-7s %12.0f %12.2f %14.3f %12.1f\n", f, s, rps, sc / n, cs / n, cpu * 1000 / n}' "$tmp/perf.txt"
  done
done

echo
echo "system calls per request on one kept-alive connection (strace -c; requests counted by wrk)"
for s in nginx folder stored; do
  strace -f -c -o "$tmp/strace.txt" -- $(server_cmd $s) &
  wrapper=$!
  wait_for "http://127.0.0.1:$P/content/f1k.bin"
  n=$(wrk -t1 -c1 -d1s -H 'Host: 127.0.0.1' "http://127.0.0.1:$P/content/f1k.bin" | requests)
  stop_wrapped $wrapper
  awk -v n="$n" -v s="$s" '
    # rows: % time, seconds, usecs/call, calls, [errors,] syscall
    $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
      per = $4 / n; if (per >= 0.05) list = list sprintf(" %s %.2f", $NF, per); total += $4 }
    END {printf "%-7s %6.2f per request:%s\n", s, total / n, list}' "$tmp/strace.txt"
done
