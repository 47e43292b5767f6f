#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the ASan/UBSan build, the tests labelled
# "tsan" in a ThreadSanitizer build, and a short run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/setup.sh" --with-test-packages "$top/build"
(cd "$top/build" && ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2)

"$top/scripts/setup.sh" "$top/build-asan" -DQF_SANITIZE=ON -DQF_BENCH=OFF
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 900 --repeat until-pass:2)

# ThreadSanitizer: only the executables of the tests labelled "tsan" and what they need are built,
# and only those tests run.
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_TSAN=ON -DQF_BENCH=OFF >/dev/null
cmake --build "$top/build-tsan" -j"$jobs" --target qf_tsan_tests >"$top/build-tsan/build.log" 2>&1 ||
  { tail -n 60 "$top/build-tsan/build.log"; echo "TSan build failed (full log: $top/build-tsan/build.log)"; exit 1; }
(cd "$top/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan-suppressions.txt" \
   ctest -L tsan --output-on-failure -j"$jobs" --timeout 900)

CC=clang CXX=clang++ "$top/scripts/setup.sh" "$top/build-fuzz" -DQF_FUZZ=ON -DQF_BENCH=OFF -DBUILD_TESTING=OFF
"$top/fuzz/run-all.sh" "$top/build-fuzz" "${QF_FUZZ_SECONDS:-20}"
echo "all tests passed"
