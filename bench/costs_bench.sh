#!/usr/bin/env bash
# What one request costs, ours against nginx (one worker per core, sendfile, no access log), for a
# 1 KiB and a 100 KiB file: the server's system calls, context switches and processor time per
# request and the client's processor time, counted by `perf stat` over wrk runs (-t1 -c32) in
# interleaved rounds, then which system calls one request makes, counted by `strace -c` over a run
# on one connection. Counts barely depend on how busy the machine is, so they explain the ratios of
# serving_bench.sh even on a noisy machine. Prints "ratio costs_cpu_<file>_<server>" lines: nginx's
# processor time per request (server + client) over ours.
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
echo '{"app":"lumero","version":"bench","build":1}' > "$tmp/src/web/build.json"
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

# One measured run: prints "requests/s syscalls/req switches/req server-CPU-us/req client-CPU-us/req".
measure() {  # server file
  perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -o "$tmp/perf.txt" -- $(server_cmd $1) 2>/dev/null &
  wrapper=$!
  wait_for "http://127.0.0.1:$P/content/$2"
  perf stat -x, -e task-clock -o "$tmp/client.txt" -- \
    wrk -t1 -c32 -d"$BENCH_SECONDS"s -H 'Host: 127.0.0.1' "http://127.0.0.1:$P/content/$2" > "$tmp/wrk.txt"
  stop_wrapped $wrapper
  awk -F, -v n="$(requests < "$tmp/wrk.txt")" -v rps="$(awk '/^Requests\/sec/ {print $2}' "$tmp/wrk.txt")" \
    -v client="$(awk -F, '$3 == "task-clock" {print $1}' "$tmp/client.txt")" '
    $3 == "task-clock" {cpu = $1} $3 == "context-switches" {cs = $1} $3 == "raw_syscalls:sys_enter" {sc = $1}
    END {printf "%.0f %.2f %.3f %.1f %.1f\n", rps, sc / n, cs / n, cpu * 1000 / n, client * 1000 / n}' "$tmp/perf.txt"
}

# With both cores busy, requests/s on a quiet machine follow the processor time one request costs
# server and client together; that ratio (peer / ours) estimates the quiet-machine ratio even when
# other work shares the machine, because the time each side spends is counted, not the time it got.
# The counts vary little from round to round: three rounds keep `make bench` short.
BENCH_ROUNDS="${COSTS_ROUNDS:-3}"
echo "rounds: $BENCH_ROUNDS of ${BENCH_SECONDS} s per server, alternating order, wrk -t1 -c32; medians"
printf '%-10s %-7s %10s %13s %13s %13s %13s %8s\n' file server "req/s" "syscalls/req" "switches/req" \
  "server us/req" "client us/req" "x nginx"
servers=(nginx folder stored)
for f in f1k.bin f100k.bin; do
  declare -A runs=()
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < 3; i++)); do
      s=${servers[$([ $((r % 2)) = 0 ] && echo $i || echo $((2 - i)))]}
      runs[$s]+="$(measure "$s" "$f");"
    done
  done
  peer_total=""
  for s in "${servers[@]}"; do
    col() { tr ';' '\n' <<<"${runs[$s]}" | grep . | awk -v k="$1" '{print $k}' | median; }
    total=$(tr ';' '\n' <<<"${runs[$s]}" | grep . | awk '{print $4 + $5}' | median)
    [ -z "$peer_total" ] && peer_total=$total
    ratio=$(awk -v p="$peer_total" -v o="$total" 'BEGIN {printf "%.2f", p / o}')
    printf '%-10s %-7s %10.0f %13.2f %13.3f %13.1f %13.1f %8s\n' "$f" "$s" "$(col 1)" "$(col 2)" "$(col 3)" \
      "$(col 4)" "$(col 5)" "$ratio"
    [ "$s" != nginx ] && echo "ratio costs_cpu_${f%.bin}_$s $ratio"
  done
  unset runs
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
