#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the ASan/UBSan build, and a short run of
# every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh" --with-test-packages "$top/build"
(cd "$top/build" && ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2)

"$top/scripts/setup.sh" "$top/build-asan" -DQF_SANITIZE=ON -DQF_BENCH=OFF
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2)

CC=clang CXX=clang++ "$top/scripts/setup.sh" "$top/build-fuzz" -DQF_FUZZ=ON -DQF_BENCH=OFF -DBUILD_TESTING=OFF
"$top/fuzz/run-all.sh" "$top/build-fuzz" "${QF_FUZZ_SECONDS:-20}"
echo "all tests passed"
