#!/usr/bin/env bash
# Runs every benchmark and peer comparison in one go, so ratios compare runs made side by side on the
# same machine at the same time. Each comparison script prints its table and lines of the form
#   ratio <name> <value>      (ours / peer, > 1 means we are faster or smaller, as the script says)
# which are collected into bench/results/ratios.tsv and plotted with gnuplot to bench/results/ratios.png.
#
# A busy machine makes every figure a figure of the other work, so the run refuses to start while
# the one-minute load average is above the number of cores: it waits up to BENCH_WAIT seconds (90)
# for the load to settle, then gives up without touching bench/results/. BENCH_BUSY_OK=1 runs
# anyway and marks the results as measured on a busy machine.
set -uo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
out="$top/bench/results"
cores=$(nproc)

busy() { awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v c="$cores" 'BEGIN {exit !(l > c)}'; }
waited=0
while busy && [ "${BENCH_BUSY_OK:-0}" != 1 ] && [ "$waited" -lt "${BENCH_WAIT:-90}" ]; do
  [ "$waited" = 0 ] && echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg) is above $cores cores; waiting for it to settle"
  sleep 5
  waited=$((waited + 5))
done
load="$(cut -d' ' -f1-3 /proc/loadavg)"
note=""
if busy; then
  if [ "${BENCH_BUSY_OK:-0}" != 1 ]; then
    echo "bench: load average $load is above $cores cores: the machine is busy, so no results are written."
    echo "bench: run again when it is quiet, or with BENCH_BUSY_OK=1 to measure anyway (results marked busy)."
    exit 1
  fi
  note=" -- BUSY MACHINE (BENCH_BUSY_OK=1): figures are not comparable"
fi

mkdir -p "$out"
log="$out/latest.txt"
: > "$log"
stamp=$(date -u +%Y-%m-%dT%H:%M:%SZ)
echo "# make bench, $stamp, $cores cores, load average before start $load$note" | tee -a "$log"

for b in "$top/$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")" | tee -a "$log"
  # The library names the binary by its full path; the results keep no machine paths.
  "$b" --benchmark_min_time=0.2 --benchmark_color=false 2>&1 | sed -E 's|^Running .*/|Running |' | tee -a "$log"
done

for s in "$here"/*_bench.sh; do
  echo "== $(basename "$s") (load average $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$log"
  "$top/tests/netns.sh" bash "$s" "$top/$build" 2>&1 | tee -a "$log"
done

{
  [ -n "$note" ] && echo "#$note"
  grep -E '^ratio ' "$log" | awk '{print $2 "\t" $3}'
} > "$out/ratios.tsv"
if [ -s "$out/ratios.tsv" ] && command -v gnuplot >/dev/null; then
  rows=$(grep -vc "^#" "$out/ratios.tsv")
  gnuplot <<GP
set terminal pngcairo noenhanced size 900,$((120 + 28 * rows))
set output "$out/ratios.png"
set title "ours / peer, measured side by side in one run (1.0 = parity)$note"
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
