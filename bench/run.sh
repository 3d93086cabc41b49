#!/usr/bin/env bash
# Runs every benchmark and peer comparison in one go, so ratios compare runs made side by side on the
# same machine at the same time. Each comparison script prints its table and lines of the form
#   ratio <name> <value>      (ours / peer, > 1 means we are faster or smaller, as the script says)
# which are collected into bench/results/ratios.tsv and plotted with gnuplot to bench/results/ratios.png.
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
if [ -s "$out/ratios.tsv" ] && command -v gnuplot >/dev/null; then
  rows=$(wc -l < "$out/ratios.tsv")
  gnuplot <<GP
set terminal pngcairo noenhanced size 900,$((120 + 28 * rows))
set output "$out/ratios.png"
set title "ours / peer, measured side by side in one run (1.0 = parity)"
set style fill solid 0.8
set boxwidth 0.6
set yrange [-1:$rows]
set ytics nomirror
set grid xtics
set xlabel "ratio"
set arrow from 1, graph 0 to 1, graph 1 nohead lc rgb "black"
unset key
plot "$out/ratios.tsv" using (\$2/2):0:(\$2/2):(0.3):yticlabels(1) with boxxyerror
GP
  echo "plot: bench/results/ratios.png"
fi
echo "table: bench/results/latest.txt, ratios: bench/results/ratios.tsv"
