#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with clang-14 (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/ at the repository root and runs
# it for a bounded time: the first argument in seconds, 60 by default.
#
# The seeds in runtime-config/fuzz-corpus/json_reader/ are only read; what the
# fuzzer learns goes to build-fuzz/corpus/json_reader/, so a later run resumes
# from it. A crash, a sanitizer report, a broken check, a slow input or an
# excessive allocation ends the run with a non-zero exit code and leaves the
# input in build-fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVORIN_FUZZ=ON -DZELVORIN_BUILD_TESTS=OFF
cmake --build build-fuzz --target json_reader_fuzz -j"$(nproc)"

mkdir -p build-fuzz/corpus/json_reader build-fuzz/findings
echo "== fuzzing the JSON reader for ${seconds} s" >&2
build-fuzz/bin/json_reader_fuzz \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 \
  build-fuzz/corpus/json_reader runtime-config/fuzz-corpus/json_reader
