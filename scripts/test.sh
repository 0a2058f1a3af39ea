#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the whole
# suite three times, as a normal build, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer (any report fails the
# run). Then it builds the fuzz targets, replays their seed corpora and
# fuzzes each one briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local dir=$1
  shift
  echo "== build $dir"
  scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j2
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF

echo "== fuzz build-fuzz"
scripts/fuzz.sh --replay
scripts/fuzz.sh 20
