#!/usr/bin/env bash
# Builds the client (Release, without tests, in build-release/ at the
# repository root) with the helper programs for trying it by hand, and runs it
# with the given arguments from the caller's working folder, where it finds its
# passphrase file and its runtime/ folder.
#
# Standard output carries only the client's own lines. The first build shows
# its progress on standard error; later builds are silent unless they fail
# (their output is kept in build-release/build.log). The exit code is the
# client's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build-release"
targets=(zelvorin-client-gui fake-execution-service local-update-host fake-updater update-pass)

bash "$repo/scripts/install-deps.sh" run
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVORIN_BUILD_TESTS=OFF >&2
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >&2
elif ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

exec "$build/bin/zelvorin-client-gui" "$@"
