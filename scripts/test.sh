#!/usr/bin/env bash
# Builds and passes every test, in this order:
#   1. an optimised build with line tables in build/, every test;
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
# Each phase's time is printed as it ends. From a fresh checkout, with the
# packages installed, it took about 7 minutes on 8 cores and 13 pinned to 2
# (other builds running on the other cores); it needs about 4 GiB of memory
# (the sanitizer builds and the fuzzer's 2 GiB cap).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
started=$SECONDS

# phase <name> <command...>: runs the command and prints how long it took.
phase() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name" >&2
  "$@"
  echo "== $name: $((SECONDS - start)) s" >&2
}

# build_and_test <folder> <label> <cmake options...>: builds, then runs every
# test, as two phases.
build_and_test() {
  local folder=$1 label=$2
  shift 2
  phase "$folder/ ($label): build" build "$folder" "$@"
  phase "$folder/ ($label): every test" ctest --test-dir "$folder" --output-on-failure -j"$jobs"
}

build() {
  local folder=$1
  shift
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$folder" -j"$jobs" >/dev/null
}

phase "installing what is missing" bash scripts/install-deps.sh test
# Line tables only (-g1) rather than full debug information: a test's failure
# needs no more, and it compiles in about two thirds of the time.
build_and_test build RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
phase "fuzzing for 60 s" bash scripts/fuzz.sh 60
build_and_test build-asan "AddressSanitizer, UndefinedBehaviorSanitizer" -DZELVORIN_SANITIZE=ON
# Some death tests end their process on purpose while threads of the local
# test servers still run, which is no leak.
export TSAN_OPTIONS="suppressions=$repo/scripts/tsan.supp report_thread_leaks=0"
build_and_test build-tsan ThreadSanitizer -DZELVORIN_TSAN=ON

echo "== all tests passed in $((SECONDS - started)) s" >&2
