#!/usr/bin/env bash
# An update of the 2,000-file, 80 MB app of bench/make_app_tree.py from the local HTTPS test site,
# whose files the launcher (test build, serve mode) downloads several at once: every file (nothing
# installed), and 128 files changed from the installed build (the rest copied from web/). Prints
# the seconds of each, the files fetched, and the load average (targets: 128 files under 3 s).
# Run inside a network namespace (bench/run.sh does).
# Usage: update_many_files_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: update_many_files_bench.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
launcher=$build/lumero-test
publish=$build/tavin-publish
[ -x "$launcher" ] && [ -x "$publish" ] || { echo "update_many_files_bench: needs lumero-test and tavin-publish in $build"; exit 0; }

work=$(mktemp -d /tmp/update-many-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
api=http://127.0.0.1:47826
now() { date +%s.%N; }

python3 "$top/bench/make_app_tree.py" "$work/a" --build 9000001
cp -a "$work/a" "$work/b"
for f in $(find "$work/b" -name '*.js' | sort | head -128); do head -c "$(stat -c %s "$f")" /dev/urandom > "$f"; done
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
  case "$reply" in *'"ok":true'*) ;; *) echo "update_many_files_bench: the update failed: $reply"; exit 1 ;; esac
}
requests() { grep -c '"path"' "$work/site.log" || true; }

"$publish" "$work/a" "$work/site" > /dev/null
update
cp -a "$web" "$work/installed-a"
"$publish" "$work/b" "$work/site" > /dev/null
for kind in "every file" "128 files changed"; do
  for r in $(seq 1 "$rounds"); do
    rm -rf "$web"
    [ "$kind" = "every file" ] || cp -a "$work/installed-a" "$web"
    sync
    before=$(requests)
    start=$(now)
    update
    took=$(awk -v a="$(now)" -v b="$start" 'BEGIN{printf "%.2f", a-b}')
    printf "%-18s round %d: %6.2f s, %4d requests (load average %s)\n" "$kind" "$r" "$took" \
      "$(($(requests) - before))" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
