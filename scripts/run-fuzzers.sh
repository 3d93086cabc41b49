#!/usr/bin/env bash
# Runs every fuzz target in the given build folder for the given number of seconds each,
# starting from its committed seed corpus. Any crash fails the run.
set -euo pipefail
build="$1"; seconds="${2:-60}"
cd "$(dirname "$0")/.."
shopt -s nullglob
status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz/$name-" "$work" 2> "$build/fuzz/$name.log"; then
    tail -40 "$build/fuzz/$name.log"; status=1
  fi
  grep -E 'stat::number_of_executed_units' "$build/fuzz/$name.log" || true
  rm -rf "$work"
done
exit $status
