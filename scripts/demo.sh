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

# The helper on a temporary socket, driven through every route with curl.
sock=$machine/helper.sock
"$root/build/corvane" server -l "$sock" --state-dir "$machine/helper-state" --watch-file "$machine/state" \
  2>"$machine/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.05; done
api() { show curl -sS -w '%{http_code}\n' --unix-socket "$sock" "$@"; }
api http://localhost/ping
api http://localhost/status
api -d '{"server":"127.0.0.1:7890","bypass":"localhost,*.local"}' http://localhost/proxy
api -d '{"url":"http://user:secret@127.0.0.1:7890/proxy.pac","device":"Wi-Fi"}' http://localhost/pac
api -d '{"server":"nocolon"}' http://localhost/proxy
api -X POST http://localhost/disable
api http://localhost/nowhere
api -X POST http://localhost/ping

# A client: sends POST /proxy with the body $1, prints the reply's status
# line and stays until it is killed; its pid in held_pid once answered.
hold() {
  rm -f "$machine/client.out"
  python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = sys.argv[2].encode()
s.sendall(b"POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
print(s.recv(4096).split(b"\r\n")[0].decode(), flush=True)
time.sleep(600)' "$sock" "$1" >"$machine/client.out" &
  held_pid=$!
  for _ in $(seq 200); do grep -q "HTTP/1.1" "$machine/client.out" 2>/dev/null && break; sleep 0.05; done
  cat "$machine/client.out"
}

# What users value most: a client that dies with its proxy set does not take
# the user's own settings with it. The user has a proxy of their own; a
# client holds another one with restore_on_exit, is killed with kill -9, and
# the helper gives the user's back.
show networksetup -setwebproxy Wi-Fi corp.example 3128
show corvane status -d Wi-Fi
printf '\n$ python3 client.py &   # POST /proxy {"server":"127.0.0.1:7890","restore_on_exit":true}, then stays\n'
hold '{"server":"127.0.0.1:7890","bypass":"localhost","restore_on_exit":true}'
client_pid=$held_pid
show corvane status -d Wi-Fi
printf '\n$ kill -9 %s   # the client dies\n' "$client_pid"
kill -9 "$client_pid"; wait "$client_pid" 2>/dev/null || true
for _ in $(seq 200); do grep -q "ended; RestoreSnapshot took" "$machine/server.log" && break; sleep 0.05; done
show corvane status -d Wi-Fi

# A guarded hold: another program changes the proxy while the client runs,
# and the helper puts the client's back. Meanwhile a client follows the
# settings through GET /events.
curl -sN --unix-socket "$sock" http://localhost/events >"$machine/events.txt" &
events_pid=$!
for _ in $(seq 200); do grep -q "^event: settings" "$machine/events.txt" 2>/dev/null && break; sleep 0.05; done
printf '\n$ python3 client.py &   # the same, with "guard":true\n'
hold '{"server":"127.0.0.1:7890","device":"Wi-Fi","restore_on_exit":true,"guard":true}'
guarded_pid=$held_pid
show networksetup -setwebproxy Wi-Fi other.example 8080
for _ in $(seq 200); do networksetup -getwebproxy Wi-Fi | grep -q "Server: 127.0.0.1" && break; sleep 0.05; done
show networksetup -getwebproxy Wi-Fi
kill -9 "$guarded_pid"; wait "$guarded_pid" 2>/dev/null || true
# The follower is told of the settings coming back, then of the hold's end,
# which names those changes.
for _ in $(seq 200); do grep -q "^event: hold_ended" "$machine/events.txt" && break; sleep 0.05; done
show corvane status --all
kill "$events_pid"; wait "$events_pid" 2>/dev/null || true
printf '\n$ curl -sN --unix-socket %s http://localhost/events   # what a following client was told, shortened\n' "$sock"
# Each event on one line, its data cut at 150 characters.
awk '/^event: /{name=substr($0, 8)} /^data: /{d=substr($0, 7); if (length(d) > 150) d=substr(d, 1, 150) "..."; print name ": " d}' \
  "$machine/events.txt"

kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
printf '\nthe server log:\n'; cat "$machine/server.log"
