#!/usr/bin/env bash
# Runs every benchmark and peer comparison in one go, so ratios compare runs made side by side on the
# same machine at the same time. Each comparison script prints its table and lines of the form
#   ratio <name> <value>      (ours / peer, > 1 means we are faster or smaller, as the script says)
# which are collected into bench/results/ratios.tsv and plotted to bench/results/ratios.png.
set -uo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
out="$top/bench/results"
mkdir -p "$out"
log="$out/latest.txt"
: > "$log"
stamp=$(date -u +%Y-%m-%dT%H:%M:%SZ)
echo "# make bench, $stamp, $(nproc) cores" | tee -a "$log"

for b in "$top/$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")" | tee -a "$log"
  "$b" --benchmark_min_time=0.2 2>&1 | tee -a "$log"
done

for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")" | tee -a "$log"
  "$top/tests/netns.sh" bash "$s" "$top/$build" 2>&1 | tee -a "$log"
done

grep -E '^ratio ' "$log" | awk '{print $2 "\t" $3}' > "$out/ratios.tsv"
if [ -s "$out/ratios.tsv" ] && python3 -c 'import matplotlib' 2>/dev/null; then
  python3 - "$out/ratios.tsv" "$out/ratios.png" <<'PY'
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
rows = [l.split("\t") for l in open(sys.argv[1]) if l.strip()]
names = [r[0] for r in rows]
values = [float(r[1]) for r in rows]
fig, ax = plt.subplots(figsize=(8, max(2, 0.35 * len(rows))))
ax.barh(names, values)
ax.axvline(1.0, color="black", linewidth=0.8)
ax.set_xlabel("ours / peer (same run)")
fig.tight_layout()
fig.savefig(sys.argv[2])
PY
  echo "plot: bench/results/ratios.png"
fi
echo "table: bench/results/latest.txt, ratios: bench/results/ratios.tsv"
