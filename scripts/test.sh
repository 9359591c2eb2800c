#!/usr/bin/env bash
# Builds and runs every test twice: an optimised build with debug information
# in build/, then an AddressSanitizer + UndefinedBehaviorSanitizer build in
# build-asan/. Exits non-zero on the first failure.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== build/ (RelWithDebInfo)" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build-asan/ (sanitizers)" >&2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORIN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

# ---------------------------------------------------------------------------
# Bounded fuzz run: goes here, on the sanitizer build above.
# ---------------------------------------------------------------------------
bash scripts/fuzz.sh 60
