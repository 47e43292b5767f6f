#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its seed corpus, as many
# at once as there are cores.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QF_FUZZ_JOBS:-$(nproc)}
shopt -s nullglob

# One target: 0 when it ran its time without a finding; its output is kept in $work/<name>.log.
run_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$work/$name.corpus"
  mkdir -p "$corpus"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$corpus/"
  # Full stacks on allocation let the leak suppressions name the library whose error path loses
  # memory (scripts/lsan-suppressions.txt); the fast unwinder stops at glib's allocator.
  (cd "$corpus" && ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=0} \
      LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0} \
      "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus") >"$work/$name.log" 2>&1
}

work=$(mktemp -d)
targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi

declare -A pids
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzz: $(basename "$target") for ${seconds}s"
  run_one "$target" &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if wait "${pids[$target]}"; then
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/$name.log" | sed "s/^/$name /" || true
  else
    tail -n 80 "$work/$name.log"
    echo "fuzz: $name FAILED (crash input left in $work/$name.corpus)"
    failed=1
  fi
done
if ((failed)); then exit 1; fi
rm -rf "$work"
echo "fuzz: every target ran ${seconds}s without a finding"
