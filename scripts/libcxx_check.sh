#!/usr/bin/env bash
# Compiles every translation unit under src/, sim/, tests/ and bench/ with
# clang and libc++, the C++ library macOS ships, warnings as errors, and
# fails on the first file that does not compile (after trying them all).
#
#   scripts/libcxx_check.sh [BUILD_DIR]     (default build-libcxx; Linux)
#
# Only compiles: Debian's GoogleTest and Google Benchmark are built for
# libstdc++, so nothing that uses them links against libc++. Each file is
# compiled with its own target's flags, straight from the build's compile
# commands (ninja would first link the programs some targets wait for).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-libcxx}

cxx=${CORVANE_LIBCXX_CXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
[[ -n $cxx ]] || { echo "libcxx_check: needs clang 16 or newer (scripts/setup.sh --fuzz installs it)" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCORVANE_WERROR=ON -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON >/dev/null
build=$(cd "$build" && pwd)

jobs=$(mktemp -d "${TMPDIR:-/tmp}/corvane-libcxx.XXXXXX")
trap 'rm -rf "$jobs"' EXIT
# "source object" for every compile command.
sed -n 's/.* -o \([^ ]*\) -c \([^ "]*\)".*/\2 \1/p' "$build/compile_commands.json" >"$jobs/objects"

status=0
n=0
while IFS= read -r src; do
  obj=$(awk -v f="$PWD/$src" '$1 == f { print $2; exit }' "$jobs/objects")
  if [[ -z $obj ]]; then
    echo "libcxx_check: $src is compiled by no target" >&2
    status=1
    continue
  fi
  n=$((n + 1))
  cmd=$(cd "$build" && ninja -t commands -s "$obj")
  {
    printf 'cd %q || exit 1\n' "$build"
    printf 'mkdir -p %q\n' "$(dirname "$obj")"
    printf 'if ! %s >%q 2>&1; then echo "FAILED: %s" >&2; cat %q >&2; exit 1; fi\n' \
      "$cmd" "$jobs/$n.log" "$src" "$jobs/$n.log"
  } >"$jobs/$n.sh"
# macOS's own variants (*_darwin.cc) are compiled on a Mac only.
done < <(find src sim tests bench -name '*.cc' ! -name '*_darwin.cc' | LC_ALL=C sort)

echo "libcxx_check: compiling $n files with $cxx -stdlib=libc++"
if ((n)) && ! ls "$jobs"/*.sh | xargs -n 1 -P 2 bash; then status=1; fi
if ((status)); then
  echo "libcxx_check: FAILED" >&2
else
  echo "libcxx_check: ok"
fi
exit "$status"
