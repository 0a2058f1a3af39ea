#!/usr/bin/env bash
# A read-only smoke test of a built corvane against the networksetup found
# on PATH (on a Mac the real one; it changes no setting):
#   - `corvane status` prints the settings JSON, with its two parts;
#   - completing a --device value lists the names that
#     `networksetup -listallnetworkservices` prints, without its heading and
#     without the disabled marker, in the same order.
#
#   scripts/smoke.sh [PROGRAM]     (default build/corvane)
set -euo pipefail
cd "$(dirname "$0")/.."
corvane=${1:-build/corvane}

echo "networksetup is $(command -v networksetup)"
status=$("$corvane" status)
printf '%s\n' "$status"
printf '%s\n' "$status" | ruby -rjson -e '
  s = JSON.parse($stdin.read)
  ok = s["proxy"].is_a?(Hash) && s["pac"].is_a?(Hash) &&
       %w[enable same_for_all servers bypass].all? { |k| s["proxy"].key?(k) } &&
       %w[enable url].all? { |k| s["pac"].key?(k) }
  abort "corvane status: not the settings JSON" unless ok
'

want=$(networksetup -listallnetworkservices | sed -e 1d -e 's/^\*//' | grep -v '^$' || true)
# The answer ends with a line giving the shell its directive (":4").
got=$("$corvane" __completeNoDesc -d '' | sed '$d')
printf 'networksetup lists:\n%s\ncorvane completes:\n%s\n' "$want" "$got"
if [[ -z $want || $got != "$want" ]]; then
  echo "smoke: the completed service names differ from networksetup's list" >&2
  exit 1
fi
echo "smoke: ok"
