#!/usr/bin/env bash
# Builds the fuzz target of the JSON records with clang-19 (libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ at the
# repository root and runs it for a bounded time: the first argument in
# seconds, 60 by default.
#
# The seeds in zelvorin-client-gui/fuzz-corpus/json_records/ are only read;
# what the fuzzer learns goes to build-fuzz/corpus/json_records/, so a later
# run resumes from it. The fuzzer's progress lines go to build-fuzz/fuzz.log;
# only its summary is printed. A crash, a sanitizer report, a broken check, a
# slow input or an excessive allocation ends the run with a non-zero exit
# code, prints the end of the log and leaves the input in build-fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVORIN_FUZZ=ON -DZELVORIN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target json_records_fuzz -j"$(nproc)" >/dev/null

mkdir -p build-fuzz/corpus/json_records build-fuzz/findings
echo "== fuzzing the JSON records for ${seconds} s (log: build-fuzz/fuzz.log)" >&2
status=0
build-fuzz/bin/json_records_fuzz \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 \
  build-fuzz/corpus/json_records zelvorin-client-gui/fuzz-corpus/json_records \
  >build-fuzz/fuzz.log 2>&1 || status=$?
if ((status != 0)); then
  tail -n 60 build-fuzz/fuzz.log >&2
  exit "$status"
fi
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' build-fuzz/fuzz.log >&2 || true
