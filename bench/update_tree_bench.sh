#!/usr/bin/env bash
# Updates of an app the size of a real editor: about 2,000 files and 80 MiB in folders, mixed like
# a bundler's output (many small scripts, style sheets and JSON, fonts, images, a few large
# bundles), generated from a fixed seed so every run measures the same tree. The tree is put in
# place as the installed build (as a build installed without a digests record would be), then the
# launcher (test build, serve mode) takes updates from the local HTTPS test site, each a new build:
# first one where one file changed and every file at hand is hashed (there is no record yet; this
# run writes one), then one-file updates that find the record, then updates of 128 files.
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

# tree.py DIR BUILD: writes the base tree into DIR. tree.py DIR BUILD CHANGE N: rewrites N files
# of the tree in DIR (chosen by the seed CHANGE) and sets its build number to BUILD.
cat > "$work/tree.py" <<'PY'
import base64, json, os, random, sys

FILES, TOTAL = 2000, 80 << 20
# kind: (share of the files, smallest, largest bytes, text?)
KINDS = {"js": (0.55, 1 << 10, 60 << 10, True), "css": (0.12, 512, 30 << 10, True),
         "json": (0.12, 200, 16 << 10, True), "woff2": (0.03, 20 << 10, 200 << 10, False),
         "png": (0.15, 2 << 10, 300 << 10, False), "wasm": (0.03, 100 << 10, 1 << 20, False)}
FOLDERS = {"js": "out/vs/%s", "css": "out/media/%s", "json": "extensions/%s", "woff2": "fonts",
           "png": "resources/%s", "wasm": "out/wasm"}

def layout():
    rng = random.Random(29)
    names = []
    for kind, (share, lo, hi, text) in KINDS.items():
        for i in range(int(FILES * share)):
            sub = "group%02d" % rng.randrange(24)
            folder = FOLDERS[kind] % sub if "%s" in FOLDERS[kind] else FOLDERS[kind]
            size = int(lo * (hi / lo) ** (rng.random() ** 1.6))  # skewed towards small files
            names.append(["%s/%s-%04d.%s" % (folder, kind, i, kind), size, text])
    # Three large bundles carry what is left of the total.
    rest = TOTAL - sum(n[1] for n in names)
    for i in range(3):
        names.append(["out/bundle-%d.js" % i, max(rest // 3, 1 << 20), True])
    return names

def content(rng, size, text):
    raw = rng.randbytes(size)
    if not text:
        return raw
    return base64.b64encode(raw)[:size].replace(b"+", b"\n").replace(b"/", b" ")

def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def main():
    folder, build = sys.argv[1], int(sys.argv[2])
    names = layout()
    if len(sys.argv) == 3:
        rng = random.Random(2000)
        for name, size, text in names:
            write(folder, name, content(rng, size, text))
        write(folder, "index.html", b"<!doctype html><h1>editor</h1><script src=out/bundle-0.js></script>\n")
    else:
        rng = random.Random(int(sys.argv[3]))
        changed = rng.sample([n for n in names if n[1] < (1 << 20)], int(sys.argv[4]))
        for name, size, text in changed:
            write(folder, name, content(rng, size, text))
        print(sum(size for _, size, _ in changed))
    write(folder, "build.json", json.dumps({"app": "lumero", "version": "tree-%d" % build,
                                            "build": build}).encode())

main()
PY

next=9100000
mkdir -p "$work/tree" "$work/site"
python3 "$work/tree.py" "$work/tree" "$next"
files=$(find "$work/tree" -type f | wc -l)
app=$(find "$work/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
printf "app tree: %d files, %.1f MiB\n" "$files" "$(awk -v b="$app" 'BEGIN{print b / 1048576}')"

echo '{}' > "$work/rules.json"
python3 "$top/tests/testsite/server.py" --root "$work/site" --certs "$build/testsite" --log "$work/site.log" \
  --rules "$work/rules.json" > "$work/site.out" &
pids+=($!)
until grep -q ready "$work/site.out" 2>/dev/null; do sleep 0.1; done

data="$work/data/tavin/Lumero"
mkdir -p "$data"
cp -a "$work/tree" "$data/web"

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
  changed=$(python3 "$work/tree.py" "$work/tree" "$next" "$next" "$1")
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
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
printf "%-44s %6.2f s (median of %d)\n" "128 files changed" "$m128" "$rounds"
awk -v t="$m1" 'BEGIN{printf "ratio update_one_file_1s %.2f\n", 1 / t}'
awk -v t="$m128" 'BEGIN{printf "ratio update_128_files_3s %.2f\n", 3 / t}'
awk -v d="$disk" -v a="$app" -v c="$changed" 'BEGIN{printf "ratio update_disk_1.1x %.2f\n", 1.1 * (a + c) / d}'
