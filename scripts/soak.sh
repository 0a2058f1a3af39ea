#!/usr/bin/env bash
# Load and soak test of the control server against the networksetup
# simulator: builds corvane, the simulator and bench/soak, then runs it.
#
#   scripts/soak.sh [BUILD_DIR] [soak options...]
#
# BUILD_DIR (default build) is configured (RelWithDebInfo, Ninja) when it
# has not been yet; in a folder configured with -DCORVANE_SANITIZE=ON the
# server runs under AddressSanitizer. The options go to the soak program
# (--help lists them); by default it sends 100,000 requests over 64
# keep-alive connections, then holds 1,000 idle connections, then lets
# 300 clients of each kind vanish. It takes a few minutes. Exit status 0
# only when every phase passes. Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) != Linux ]]; then
  echo "scripts/soak.sh: the soak test runs on Linux only (it reads /proc and uses epoll)" >&2
  exit 2
fi
build=build
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi
if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCORVANE_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BENCH=ON >/dev/null
fi
cmake --build "$build" --target corvane networksetup soak
exec "$build/bench/soak" "$@"
