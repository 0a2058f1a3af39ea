#!/usr/bin/env bash
# The main job: installs what is missing, builds corvane and the networksetup
# simulator, and runs a short session against a fresh simulated machine,
# printing each command line and its output. With arguments it runs
# `corvane ARGS...` against that same simulated machine instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

root=$PWD
machine=${CORVANE_DEMO_DIR:-$root/build/demo-machine}
export NETWORKSETUP_SIM_DIR=$machine
export NETWORKSETUP_SIM_SERVICES=${NETWORKSETUP_SIM_SERVICES:-}
export PATH=$root/build/sim:$PATH
[[ -n $NETWORKSETUP_SIM_SERVICES ]] || unset NETWORKSETUP_SIM_SERVICES

if (($#)); then
  exec "$root/build/corvane" "$@"
fi

rm -rf "$machine"
# Prints a command line the way one would type it, then runs it.
show() {
  local line="" word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then line+=" $word"; else line+=" '${word//\'/\'\\\'\'}'"; fi
  done
  printf '\n$%s\n' "$line"
  "$@" || true
}
corvane() { "$root/build/corvane" "$@"; }

echo "A fresh simulated machine in $machine; networksetup is $(command -v networksetup)"
show networksetup -listnetworkserviceorder
show corvane --help
show corvane status
show corvane status -d "USB 10/100/1000 LAN"
show networksetup -setwebproxy Wi-Fi 127.0.0.1 7890
show corvane status -d Wi-Fi
show corvane statu

# Changing the settings of every service, then of one.
show corvane proxy -s 127.0.0.1:7890 -b "localhost,*.local,169.254/16"
show corvane status
show corvane -d "USB 10/100/1000 LAN" pac -u "http://127.0.0.1:7890/proxy.pac"
show corvane status -d "USB 10/100/1000 LAN"
show corvane proxy -s nocolon
show corvane disable
show corvane status
show networksetup -getproxybypassdomains Wi-Fi
