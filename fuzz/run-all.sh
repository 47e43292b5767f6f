#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its seed corpus.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=$(mktemp -d)
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$corpus/"
  echo "fuzz: $name for ${seconds}s"
  log=$(mktemp)
  if ! (cd "$corpus" && "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "$corpus" >"$log" 2>&1); then
    tail -n 80 "$log"
    echo "fuzz: $name FAILED (crash input left in $corpus)"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
  rm -rf "$corpus" "$log"
done
[ "$found" -eq 1 ] || echo "fuzz: no targets built"
