#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (cmake -DTAVIN_FUZZ=ON) for the given number of seconds
# each, one after the other, starting from its committed corpus in tests/fuzz/corpus/<name>/.
# New inputs go to a scratch copy; crashes, leaks, timeouts and out-of-memory inputs are kept as
# <build>/fuzz/<target>-crash-* etc. and fail the run. Prints the executions of every target.
# Usage: scripts/run-fuzzers.sh <build-folder> [seconds] [target-name...]
set -euo pipefail
build="$(cd "$1" && pwd)"; seconds="${2:-60}"; shift 2 || shift $#
cd "$(dirname "$0")/.."
shopt -s nullglob

targets=()
if [ $# -gt 0 ]; then
  for n in "$@"; do targets+=("$build/fuzz/fuzz_${n#fuzz_}"); done
else
  for t in "$build"/fuzz/fuzz_*; do [ -f "$t" ] && [ -x "$t" ] && targets+=("$t"); done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets in $build/fuzz (configure with -DTAVIN_FUZZ=ON)" >&2
  exit 1
fi

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  log="$build/fuzz/$name.log"
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz/$name-" "$work" >"$log" 2>&1; then
    tail -60 "$log"; status=1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
  rm -rf "$work"
done
exit $status
