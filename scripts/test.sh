#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build with debug information
# in build/, then an AddressSanitizer + UndefinedBehaviorSanitizer build in
# build-asan/; between the two, a one-minute fuzz run of the JSON reader.
# Exits non-zero on the first failure.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== build/ (RelWithDebInfo)" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The JSON reader under libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded minute.
bash scripts/fuzz.sh 60

echo "== build-asan/ (sanitizers)" >&2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORIN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
