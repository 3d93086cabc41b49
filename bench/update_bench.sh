#!/usr/bin/env bash
# Update run vs curl + sha256sum: the launcher (test build) updates itself to a 200 MiB build of 50
# files from the local HTTPS test site; the peer fetches the same 50 files with curl from the same
# site and hashes them with sha256sum. Also the launcher's resident memory before and at its peak.
# Prints "ratio update_vs_curl_sha256sum <peer time / our time>" (> 1: the launcher is faster) and
# "ratio update_rss_16MiB_budget <budget / growth>". Run inside a network namespace (bench/run.sh does).
# Usage: update_bench.sh BUILD_DIR [FILES] [MIB_PER_FILE]
set -euo pipefail
build=$(cd "${1:?usage: update_bench.sh BUILD_DIR}" && pwd)
files=${2:-50}
mib=${3:-4}
top=$(cd "$(dirname "$0")/.." && pwd)
launcher=$build/lumero-test
[ -x "$launcher" ] && [ -x "$build/tavin-publish" ] || { echo "update_bench: needs lumero-test and tavin-publish in $build"; exit 0; }

work=$(mktemp -d /tmp/update-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A build of incompressible files, published to the site folder.
mkdir -p "$work/build" "$work/site" "$work/data" "$work/peer"
echo '<h1>bench</h1>' > "$work/build/index.html"
echo '{"app":"lumero","version":"bench","build":9000000}' > "$work/build/build.json"
for i in $(seq 3 "$files"); do head -c $((mib * 1048576)) /dev/urandom > "$work/build/f$i.bin"; done
"$build/tavin-publish" "$work/build" "$work/site" >/dev/null

python3 "$top/tests/testsite/server.py" --root "$work/site" --certs "$build/testsite" > "$work/site.out" &
pids+=($!)
until grep -q ready "$work/site.out" 2>/dev/null; do sleep 0.1; done

# The peer: curl for every file, one after another on one connection, then sha256sum.
urls=()
for f in $(ls "$work/build"); do urls+=("https://localhost:47843/lumero/builds/9000000/$f" -o "$work/peer/$f"); done
start=$(date +%s.%N)
curl -sS --cacert "$build/testsite/ca.pem" --compressed "${urls[@]}"
(cd "$work/peer" && sha256sum * > /dev/null)
peer=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN{print a-b}')

# The launcher: serve mode, kept alive by pings, one POST /__update.
XDG_DATA_HOME="$work/data" "$launcher" -serve > "$work/launcher.out" 2>&1 &
lpid=$!
pids+=($lpid)
until curl -s -o /dev/null http://127.0.0.1:47826/__version; do sleep 0.1; done
(while sleep 1; do curl -s -o /dev/null -X POST http://127.0.0.1:47826/__alive || true; done) &
pids+=($!)
rss_before=$(awk '/VmRSS/ {print $2}' /proc/$lpid/status)
start=$(date +%s.%N)
reply=$(curl -sS -X POST http://127.0.0.1:47826/__update)
ours=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN{print a-b}')
hwm=$(awk '/VmHWM/ {print $2}' /proc/$lpid/status)
echo "update reply: $reply"
case "$reply" in *'"ok":true'*) ;; *) echo "update_bench: the update failed"; exit 1 ;; esac

total=$(( $(cat "$work"/build/* | wc -c) / 1048576 ))
printf "%-28s %8.2f s  %8.1f MiB/s\n" "launcher update ($files files, $total MiB)" "$ours" "$(awk -v t=$total -v s=$ours 'BEGIN{print t/s}')"
printf "%-28s %8.2f s  %8.1f MiB/s\n" "curl + sha256sum" "$peer" "$(awk -v t=$total -v s=$peer 'BEGIN{print t/s}')"
printf "%-28s %8d KiB before, %d KiB peak\n" "launcher resident memory" "$rss_before" "$hwm"
awk -v p=$peer -v o=$ours 'BEGIN{printf "ratio update_vs_curl_sha256sum %.3f\n", p/o}'
awk -v h=$hwm -v b=$rss_before 'BEGIN{g=(h-b)/1024; printf "resident memory growth during the run: %.1f MiB (budget 16 MiB)\n", g;
  printf "ratio update_rss_16MiB_budget %.2f\n", 16/(g>0.1?g:0.1)}'
