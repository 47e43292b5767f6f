#!/usr/bin/env bash
# Runs tests of a build on a busy machine: the tests that `ctest -R PATTERN` selects (every test
# without -R), RUNS times in a row with no retry, while a second build of the project runs in a
# directory of its own (begun again whenever it ends) and LOOPS busy loops run. The load is the
# kind that makes a test that measures time fail: compilers and linkers contend for the caches,
# the allocator and the page tables, which busy loops alone do not. Afterwards the load is stopped
# by process id. Exit status 0 when every run passed.
#
#   scripts/stress-tests.sh [-R PATTERN] [-n RUNS] [-j JOBS] [-l LOOPS] BUILD_DIR
#
# -j is the parallelism of ctest and of the second build (default: the number of cores), -l the
# number of busy loops (default 8). QF_STRESS_LOAD_DIR names the second build's directory, to
# keep it from one call to the next; by default a temporary one is made and removed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 [-R PATTERN] [-n RUNS] [-j JOBS] [-l LOOPS] BUILD_DIR" >&2
  exit 2
}

pattern=""
runs=5
jobs=$(nproc)
loops=8
while getopts "R:n:j:l:h" option; do
  case $option in
    R) pattern=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    l) loops=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
(($# == 1)) || usage
build=$(cd "$1" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-tests: $build holds no configured build with tests" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ && $loops =~ ^[0-9]+$ ]] || usage

own_load_dir=0
if [ -n "${QF_STRESS_LOAD_DIR:-}" ]; then
  load_dir=$QF_STRESS_LOAD_DIR
  mkdir -p "$load_dir"
else
  load_dir=$(mktemp -d "${TMPDIR:-/tmp}/qf-stress-build.XXXXXX")
  own_load_dir=1
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/qf-stress-logs.XXXXXX")

# Every background job gets a process group of its own (job control), in this session: the load
# competes with the tests task by task, as programs started beside them do. It is stopped by the
# process ids recorded here, the build with its whole group of compilers.
set -m
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
  ((own_load_dir)) && rm -rf "$load_dir"
  return 0
}
trap stop_load EXIT
# A signal, or a reader of our output that went away, ends the script through the EXIT trap, so the
# load never outlives it. The tests run as a background job that is waited for: a trap waits for a
# foreground job to end, which could be the better part of an hour.
tests_pid=""
stop_tests() {
  [ -n "$tests_pid" ] && kill -TERM -- "-$tests_pid" 2>/dev/null
  exit 130
}
trap stop_tests HUP INT TERM PIPE

echo "stress-tests: configuring the second build in $load_dir"
cmake -S "$top" -B "$load_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$logs/load-configure.log" 2>&1 ||
  { tail -n 30 "$logs/load-configure.log"; echo "stress-tests: the second build could not be configured" >&2; exit 1; }
(
  while :; do
    cmake --build "$load_dir" -j"$jobs" >/dev/null 2>&1 || true
    cmake --build "$load_dir" --target clean >/dev/null 2>&1 || true
  done
) &
load_pids+=($!)
for ((i = 0; i < loops; ++i)); do
  sh -c 'while :; do :; done' &
  load_pids+=($!)
done
echo "stress-tests: a second build (-j$jobs) and $loops busy loops are running; the tests start in 60 s"
sleep 60

selection=()
[ -n "$pattern" ] && selection=(-R "$pattern")
failed=0
for ((run = 1; run <= runs; ++run)); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  (cd "$build" && exec ctest "${selection[@]}" -j"$jobs" --output-on-failure --timeout 1500) >"$log" 2>&1 &
  tests_pid=$!
  if wait "$tests_pid"; then
    status="passed"
  else
    status="FAILED"
    failed=$((failed + 1))
  fi
  tests_pid=""
  summary=$(grep -E "tests passed|No tests were found" "$log" | tail -n 1 || true)
  echo "stress-tests: run $run of $runs $status in $(($(date +%s) - start)) s, load $(cut -d' ' -f1-4 /proc/loadavg): $summary"
  if [ "$status" = FAILED ]; then
    grep -E "^\s*[0-9]+ - |\*\*\*(Failed|Timeout|Exception)" "$log" | sed 's/^/  /' || true
  fi
done
stop_load
echo "stress-tests: $((runs - failed)) of $runs runs passed (logs: $logs)"
((failed == 0))
