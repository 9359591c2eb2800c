#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ at the repository root and runs
# them one after another within a bounded total time: the first argument in
# seconds, 60 by default. The JSON records get half of it, the update manifest
# and the version texts a quarter each, every target at least one second.
#
# Each target's seeds in <component>/fuzz-corpus/<target>/ are only read; what
# the fuzzer learns goes to build-fuzz/corpus/<target>/, so a later run resumes
# from it. Each fuzzer's progress lines go to build-fuzz/fuzz-<target>.log;
# only its summary is printed. A crash, a sanitizer report, a broken check, a
# slow input or an excessive allocation stops at that target with a non-zero
# exit code, prints the end of its log and leaves the input in
# build-fuzz/findings/ under a name that starts with the target's.
set -euo pipefail

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
quarter=$((seconds / 4 > 0 ? seconds / 4 : 1))
half=$((seconds - 2 * quarter > 0 ? seconds - 2 * quarter : 1))

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVORIN_FUZZ=ON -DZELVORIN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target json_records_fuzz update_manifest_fuzz version_fuzz \
  -j"$(nproc)" >/dev/null

# fuzz <target> <what it fuzzes> <seed folder> <seconds> <longest input>
fuzz() {
  local target=$1 what=$2 seeds=$3 budget=$4 max_len=$5
  local log=build-fuzz/fuzz-$target.log
  mkdir -p "build-fuzz/corpus/$target" build-fuzz/findings
  echo "== fuzzing $what for ${budget} s (log: $log)" >&2
  local status=0
  "build-fuzz/bin/${target}_fuzz" \
    -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 \
    "build-fuzz/corpus/$target" "$seeds" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log" >&2
    exit "$status"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" >&2 || true
}

fuzz json_records "the JSON records" zelvorin-client-gui/fuzz-corpus/json_records "$half" 16384
fuzz update_manifest "the update manifest" update-client/fuzz-corpus/update_manifest "$quarter" 16384
fuzz version "the version texts" update-client/fuzz-corpus/version "$quarter" 1024
