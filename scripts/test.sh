#!/usr/bin/env bash
# Builds and passes every test, in this order:
#   1. an optimised build with debug information in build/, every test;
#   2. a one-minute fuzz run of the JSON records, the update manifest and the
#      version parser (progress in build-fuzz/fuzz-<target>.log, only the
#      summaries printed);
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/,
#      every test again;
#   4. a ThreadSanitizer build in build-tsan/, every test again: most test
#      programs run more than one thread (the update thread, the local HTTPS
#      and TCP servers, the digest thread, concurrent log lines), and the rest
#      cost little. Its suppressions, only for reports inside libcrypto and
#      libssl, are in scripts/tsan.supp, each with its reason.
# A test passes only when GoogleTest reports it passed and its process then
# ends normally (cmake/ProjectOptions.cmake); a sanitizer report fails it.
# It stops at the first step that fails, with a non-zero exit code.
# From a fresh checkout, with the packages installed and other builds
# sharing the machine, it took about 12 minutes on 8 cores and 16 to 21
# pinned to 2; it needs about 4 GiB of memory (the sanitizer builds and the
# fuzzer's 2 GiB cap).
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

echo "== build-tsan/ (ThreadSanitizer)" >&2
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORIN_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" >/dev/null
# Some death tests end their process on purpose while threads of the local
# test servers still run, which is no leak.
TSAN_OPTIONS="suppressions=$repo/scripts/tsan.supp report_thread_leaks=0" \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs"

echo "== all tests passed in $((SECONDS - started)) s" >&2
