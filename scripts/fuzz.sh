#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz) and runs them, one after another.
#
#   scripts/fuzz.sh --replay   runs every target once over its committed corpus
#   scripts/fuzz.sh SECONDS    fuzzes every target for SECONDS (default 30)
#
# Fuzzing works on a scratch copy of each corpus, so the committed seeds do
# not grow; findings land in build-fuzz/findings/. Exits non-zero when any
# target crashes, leaks, breaks an invariant or times out.
# FUZZ_TARGETS="http cli" limits the run to some targets.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) != Linux ]]; then
  echo "scripts/fuzz.sh: the fuzz targets build on Linux only (Xcode's clang has no libFuzzer)" >&2
  exit 2
fi

mode=${1:-30}
if [[ "$mode" != --replay && ! "$mode" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [--replay | SECONDS]" >&2
  exit 2
fi

targets=(${FUZZ_TARGETS:-service_listing proxy_output decode_request framing ledger_file cli http})
build=build-fuzz
if ! grep -qs '^CORVANE_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCORVANE_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

findings=$build/findings
mkdir -p "$findings"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz-corpus.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
for t in "${targets[@]}"; do
  program=$build/fuzz/fuzz_$t
  corpus=fuzz/corpus/$t
  log=$findings/$t.log
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/$t-")
  [[ -f fuzz/$t.dict ]] && options+=(-dict="fuzz/$t.dict")
  if [[ "$mode" == --replay ]]; then
    seeds=("$corpus"/*)
    printf '%-16s replay of %d seeds: ' "$t" "${#seeds[@]}"
    if "$program" "${options[@]}" "${seeds[@]}" >"$log" 2>&1; then
      echo ok
    else
      echo FAILED
      failed+=("$t")
    fi
    continue
  fi
  cp -r "$corpus" "$scratch/$t"
  printf '%-16s %ss: ' "$t" "$mode"
  status=0
  "$program" "${options[@]}" -max_total_time="$mode" -print_final_stats=1 "$scratch/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if ((status == 0)); then
    echo "${execs:-?} execs, ${rate:-?} execs/s"
  else
    echo "FAILED (exit $status) after ${execs:-?} execs"
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "== $t: $findings/$t.log" >&2
    grep -E -A12 'invariant broken|ERROR:|SUMMARY|Test unit written' "$findings/$t.log" | head -60 >&2 || true
  done
  exit 1
fi
