#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the whole
# suite three times, as a Release build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (any report fails the
# run), each with warnings as errors, and checks what an install puts down
# and the packaging files (scripts/packaging_check.sh). On Linux it also
# rehearses the macOS workflow's steps after the build against the simulator
# (scripts/rehearse_macos.py; it needs root, and is run through sudo when
# this is not root), compiles every file against libc++
# (scripts/libcxx_check.sh), builds the fuzz targets, replays their seed
# corpora and fuzzes each one briefly.
# macOS has neither leak detection in its AddressSanitizer nor libFuzzer in
# Xcode's clang, so there the leak checks and the fuzz part are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz

if [[ $(uname -s) == Darwin ]]; then mac=1; else mac=0; fi
export ASAN_OPTIONS=detect_leaks=$((1 - mac)):abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local dir=$1
  shift
  echo "== build $dir"
  scripts/build.sh "$dir" -DCORVANE_WERROR=ON "$@"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j2
}

run_suite build -DCMAKE_BUILD_TYPE=Release
# The macOS workflow's steps after the build, rehearsed against the simulator
# as a user with sudo (a real Mac runs the workflow itself).
if ((!mac)); then
  echo "== rehearsal of the macOS workflow"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" python3 scripts/rehearse_macos.py build
fi
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF

echo "== packaging"
scripts/packaging_check.sh build
# The macOS workflow's smoke test, here against a fresh simulated machine.
smoke_machine=$(mktemp -d "${TMPDIR:-/tmp}/corvane-smoke.XXXXXX")
PATH=$PWD/build/sim:$PATH NETWORKSETUP_SIM_DIR=$smoke_machine scripts/smoke.sh build/corvane >/dev/null
rm -rf "$smoke_machine"

if ((mac)); then exit 0; fi

echo "== libc++ build-libcxx"
scripts/libcxx_check.sh build-libcxx

echo "== fuzz build-fuzz"
scripts/fuzz.sh --replay
scripts/fuzz.sh 20
