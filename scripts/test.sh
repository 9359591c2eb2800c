#!/usr/bin/env bash
# Builds and passes every test, in this order:
#   1. an optimised build with debug information in build/, every test;
#   2. a one-minute fuzz run of the JSON records, the update manifest and the
#      version parser (progress in build-fuzz/fuzz-<target>.log, only the
#      summaries printed);
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/,
#      every test again;
#   4. a ThreadSanitizer build in build-tsan/, the tests labelled
#      "update-thread" (those that run the update thread beside the main
#      thread).
# From a fresh checkout, with the packages installed, it takes about 4
# minutes on 8 cores and about 7 on 2, and needs about 4 GiB of memory (the
# sanitizer builds and the fuzzer's 2 GiB cap). Exits non-zero on the first
# failure.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
started=$SECONDS

bash scripts/install-deps.sh test

echo "== build/ (RelWithDebInfo)" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" >/dev/null
ctest --test-dir build --output-on-failure -j"$jobs"

bash scripts/fuzz.sh 60

echo "== build-asan/ (AddressSanitizer, UndefinedBehaviorSanitizer)" >&2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORIN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs" >/dev/null
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== build-tsan/ (ThreadSanitizer, update-thread tests)" >&2
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORIN_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target zelvorin_update_thread_test update_client_pass_e2e_test \
  >/dev/null
# These tests end processes on purpose while threads still run (the update
# thread, the test host's connections), which is no leak.
TSAN_OPTIONS=report_thread_leaks=0 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L update-thread

echo "== all tests passed in $((SECONDS - started)) s" >&2
