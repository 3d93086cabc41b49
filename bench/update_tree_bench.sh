#!/usr/bin/env bash
# Updates of an app the size of a real editor: about 2,000 files and 80 MiB in folders, mixed like
# a bundler's output (many small scripts, style sheets and JSON, fonts, images, a few large
# bundles), generated deterministically by bench/make_app_tree.py so every run measures the same
# tree. The launcher (test build, serve mode) takes updates from the local HTTPS test site, each a
# new build: first the whole tree with nothing installed; then, its digests record removed (as a
# build installed without one), one where one file changed and every file at hand is hashed (this
# run writes a record again); then one-file updates that find the record; then updates of 128 files.
# Afterwards the data folder is measured with du (hard links counted once): the build in force plus
# the previous build kept for the trial.
# Prints the figures and
#   ratio update_one_file_1s      <1 s / median one-file update>        (target: above 1)
#   ratio update_128_files_3s     <3 s / median 128-file update>        (target: above 1)
#   ratio update_disk_1.1x        <1.1 x (app + changed) / data folder>  (target: above 1)
# Run inside a network namespace (bench/run.sh does).
# Usage: update_tree_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: update_tree_bench.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
launcher=$build/lumero-test
publish=$build/tavin-publish
[ -x "$launcher" ] && [ -x "$publish" ] || { echo "update_tree_bench: needs lumero-test and tavin-publish in $build"; exit 0; }

work=$(mktemp -d /tmp/update-tree-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
api=http://127.0.0.1:47826
now() { date +%s.%N; }

next=9100000
mkdir -p "$work/tree" "$work/site"
python3 "$top/bench/make_app_tree.py" "$work/tree" "$next"
files=$(find "$work/tree" -type f | wc -l)
app=$(find "$work/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
printf "app tree: %d files, %.1f MiB\n" "$files" "$(awk -v b="$app" 'BEGIN{print b / 1048576}')"

echo '{}' > "$work/rules.json"
python3 "$top/tests/testsite/server.py" --root "$work/site" --certs "$build/testsite" --log "$work/site.log" \
  --rules "$work/rules.json" > "$work/site.out" &
pids+=($!)
until grep -q ready "$work/site.out" 2>/dev/null; do sleep 0.1; done

data="$work/data/tavin/Lumero"

XDG_DATA_HOME="$work/data" "$launcher" -serve > "$work/launcher.out" 2>&1 &
pids+=($!)
until curl -s -o /dev/null $api/__version; do sleep 0.1; done
(while sleep 1; do curl -s -o /dev/null $api/__alive || true; done) &
pids+=($!)

fetched() { grep -vc 'updates.json' "$work/site.log" 2>/dev/null || true; }
# update NAME: publishes the tree as it now is and times one POST /__update.
update() {
  local reply start before took
  "$publish" "$work/tree" "$work/site" > /dev/null
  sync
  before=$(fetched)
  start=$(now)
  reply=$(curl -sS -X POST $api/__update)
  took=$(awk -v a="$(now)" -v b="$start" 'BEGIN{print a-b}')
  case "$reply" in *'"ok":true'*) ;; *) echo "update_tree_bench: the update failed: $reply"; exit 1 ;; esac
  printf "%-34s %6.2f s  %4d files fetched  (load %s)\n" "$1" "$took" "$(($(fetched) - before))" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  last=$took
}
# change N: the next build, with N files changed; their bytes in $changed.
change() {
  next=$((next + 1))
  changed=$(python3 "$top/bench/make_app_tree.py" "$work/tree" "$next" "$next" "$1")
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
update "every file, nothing installed"
every=$last
# As a build installed without a digests record: every file at hand is hashed once.
rm "$data/web/.digests"
change 1
update "one file changed, no record"
without=$last
[ -f "$data/web/.digests" ] || { echo "update_tree_bench: the update wrote no digests record"; exit 1; }
one=()
for r in $(seq 1 "$rounds"); do
  change 1
  update "one file changed, round $r"
  one+=("$last")
done
many=()
for r in $(seq 1 "$rounds"); do
  change 128
  update "128 files changed, round $r"
  many+=("$last")
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The build in force and the previous one, kept for the trial: the last update's 128 files apart,
# they are the same files.
disk=$(du -s --block-size=1 "$data" | cut -f1)
[ -d "$data/web.prev" ] || { echo "update_tree_bench: no previous build kept"; exit 1; }
printf "data folder with the previous build kept: %.1f MiB (app %.1f MiB, changed by the last update %.1f MiB)\n" \
  "$(awk -v b="$disk" 'BEGIN{print b / 1048576}')" "$(awk -v b="$app" 'BEGIN{print b / 1048576}')" \
  "$(awk -v b="$changed" 'BEGIN{print b / 1048576}')"
m1=$(median "${one[@]}")
m128=$(median "${many[@]}")
printf "%-44s %6.2f s (median of %d)\n" "one file changed" "$m1" "$rounds"
printf "%-44s %6.2f s\n" "one file changed, every file at hand hashed" "$without"
printf "%-44s %6.2f s\n" "every file downloaded, nothing installed" "$every"
printf "%-44s %6.2f s (median of %d)\n" "128 files changed" "$m128" "$rounds"
awk -v t="$m1" 'BEGIN{printf "ratio update_one_file_1s %.2f\n", 1 / t}'
awk -v t="$m128" 'BEGIN{printf "ratio update_128_files_3s %.2f\n", 3 / t}'
awk -v d="$disk" -v a="$app" -v c="$changed" 'BEGIN{printf "ratio update_disk_1.1x %.2f\n", 1.1 * (a + c) / d}'
