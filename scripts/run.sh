#!/usr/bin/env bash
# Builds the client (Release, in build-release/ at the repository root) and runs it
# with the given arguments from the caller's working folder, where it finds its
# passphrase file and its runtime/ folder. Everything the build prints goes to
# standard error, so standard output carries only the client's own lines. The
# exit code is the client's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$repo/scripts/install-deps.sh" >&2
cmake -S "$repo" -B "$repo/build-release" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$repo/build-release" -j"$(nproc)" --target zelvorin-client-gui fake-execution-service >&2

exec "$repo/build-release/bin/zelvorin-client-gui" "$@"
