#!/usr/bin/env bash
# Installs the Debian packages that the project needs: `run` (the default)
# for building and running the client, `test` for building and running the
# tests as well (GoogleTest, Google Benchmark, the fuzzing tool chain), `bench`
# for the download benchmark against a real web server (the test packages,
# nginx and the curl tool; scripts/bench-download.sh).
# Safe to run again and again: it asks apt only when something is missing, and
# says nothing when everything is there. Its output goes to standard error.
set -euo pipefail

# libcurl4 is the library the client loads at run time (libcurl.so.4, the
# OpenSSL flavour); the -dev package gives its header to the build.
packages=(
  g++ cmake make
  libssl-dev libcurl4-openssl-dev libcurl4 zlib1g-dev
  ca-certificates openssl
)
case "${1:-run}" in
  run) ;;
  test) packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang-19 libclang-rt-19-dev) ;;
  bench) packages+=(libgtest-dev libgmock-dev libbenchmark-dev nginx curl time) ;;
  *)
    echo "usage: $0 [run|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}" >&2
