#!/usr/bin/env bash
# Update of a build where one file of fifty changed, side by side with a full download of the same
# build: the launcher (test build, serve mode) updates from the local HTTPS test site to a 192 MiB
# build of 50 files. "full" starts with no installed update, so every file is fetched; "delta" starts
# with the previous build installed, so only the changed file and build.json are fetched and the
# rest is copied from web/ (read, hashed and written once). Rounds alternate full and delta so both
# see the same machine load. Two sites: the loopback site as fast as it goes (where a download costs
# little more than the hashing and writing a copy costs too), and the same site paced to 100 Mbit/s,
# a fast home connection.
# During every full run a client polls /__progress 50 times a second on one kept-alive connection
# and records how long each reply took while the run held activityMu.
# Prints "ratio update_delta_vs_full_<site> <full time / delta time>" (target: above 10) and
# "ratio progress_reply_10ms <10 ms / slowest reply>". Run inside a network namespace (bench/run.sh does).
# Usage: update_delta_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: update_delta_bench.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
launcher=$build/lumero-test
publish=$build/tavin-publish
[ -x "$launcher" ] && [ -x "$publish" ] || { echo "update_delta_bench: needs lumero-test and tavin-publish in $build"; exit 0; }

work=$(mktemp -d /tmp/update-delta-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
api=http://127.0.0.1:47826
now() { date +%s.%N; }

# Build A: index.html, build.json and 48 incompressible files of 4 MiB (192 MiB). Build B: the same
# with f10.bin changed.
mkdir -p "$work/a" "$work/site"
echo '<h1>bench</h1>' > "$work/a/index.html"
echo '{"app":"lumero","version":"a","build":9000001}' > "$work/a/build.json"
for i in $(seq 3 50); do head -c $((4 << 20)) /dev/urandom > "$work/a/f$(printf %02d "$i").bin"; done
cp -a "$work/a" "$work/b"
head -c $((4 << 20)) /dev/urandom > "$work/b/f10.bin"
echo '{"app":"lumero","version":"b","build":9000002}' > "$work/b/build.json"

echo '{}' > "$work/rules.json"
python3 "$top/tests/testsite/server.py" --root "$work/site" --certs "$build/testsite" --log "$work/site.log" \
  --rules "$work/rules.json" > "$work/site.out" &
pids+=($!)
until grep -q ready "$work/site.out" 2>/dev/null; do sleep 0.1; done

XDG_DATA_HOME="$work/data" "$launcher" -serve > "$work/launcher.out" 2>&1 &
pids+=($!)
until curl -s -o /dev/null $api/__version; do sleep 0.1; done
(while sleep 1; do curl -s -o /dev/null $api/__alive || true; done) &
pids+=($!)
web="$work/data/tavin/Lumero/web"

update() {
  local reply
  reply=$(curl -sS -X POST $api/__update)
  case "$reply" in *'"ok":true'*) ;; *) echo "update_delta_bench: the update failed: $reply"; exit 1 ;; esac
}
requests() { grep -vc 'updates.json' "$work/site.log" || true; }

# The previous build, installed once and kept aside.
"$publish" "$work/a" "$work/site" > /dev/null
update
cp -a "$web" "$work/installed-a"
"$publish" "$work/b" "$work/site" > /dev/null

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# measure NAME ROUNDS: alternating full and delta runs against the site as its rules now stand.
measure() {
  local name=$1 rounds=$2 full=() delta=() r kind before poller took fetched
  echo "-- site: $name; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for r in $(seq 1 "$rounds"); do
    for kind in full delta; do
      [ $((r % 2)) -eq 0 ] && kind=$([ $kind = full ] && echo delta || echo full)
      rm -rf "$web"
      [ $kind = delta ] && cp -a "$work/installed-a" "$web"
      sync
      before=$(requests)
      poller=""
      if [ $kind = full ]; then
        rm -f "$work/stop" "$work/polling"
        python3 - "$work/progress-$name-$r.txt" "$work/polling" "$work/stop" <<'PY' &
import http.client, os, sys, time
conn = http.client.HTTPConnection("127.0.0.1", 47826, timeout=5)
with open(sys.argv[1], "w") as out:
    open(sys.argv[2], "w").close()
    while not os.path.exists(sys.argv[3]):
        t = time.perf_counter()
        conn.request("GET", "/__progress")
        body = conn.getresponse().read()
        ms = (time.perf_counter() - t) * 1000
        if b'"active":true' in body:
            out.write(f"{ms:.3f}\n")
        time.sleep(0.02)
PY
        poller=$!
        until [ -e "$work/polling" ]; do sleep 0.05; done
      fi
      start=$(now)
      update
      took=$(awk -v a="$(now)" -v b="$start" 'BEGIN{print a-b}')
      if [ -n "$poller" ]; then touch "$work/stop"; wait "$poller"; fi
      fetched=$(($(requests) - before))
      printf "round %d %-5s %6.2f s  %2d files fetched\n" "$r" "$kind" "$took" "$fetched"
      if [ $kind = full ]; then full+=("$took"); else delta+=("$took"); fi
    done
  done
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  local mf md
  mf=$(median "${full[@]}")
  md=$(median "${delta[@]}")
  printf "%-40s %8.2f s (median of %d)\n" "full download (50 files, 192 MiB)" "$mf" "$rounds"
  printf "%-40s %8.2f s (median of %d)\n" "one file changed" "$md" "$rounds"
  awk -v f="$mf" -v d="$md" -v n="$name" 'BEGIN{printf "ratio update_delta_vs_full_%s %.2f\n", n, f/d}'
}

measure loopback "$rounds"
echo '{"*": {"rate": 12500000}}' > "$work/rules.json"
measure 100mbit 2

cat "$work"/progress-*.txt | sort -g | awk '{v[NR]=$1} END{
  printf "progress replies during full runs: %d, median %.2f ms, 99th %.2f ms, slowest %.2f ms\n",
         NR, v[int(NR*0.5)+1], v[int(NR*0.99)+1], v[NR];
  printf "ratio progress_reply_10ms %.2f\n", 10 / v[NR]}'
