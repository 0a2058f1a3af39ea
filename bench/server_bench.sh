#!/usr/bin/env bash
# Load benchmark of the control server: GET /ping over keep-alive
# connections at 1, 16 and 64 connections against `corvane server`, and the
# same against nginx answering the same fixed JSON on a Unix socket, in the
# same run on the same machine, with two client shapes: one epoll thread for
# all connections (a cheap client) and a thread per connection (as most
# client libraries are, taking CPU of their own); then the resident memory
# of `corvane server` holding 1,000 idle connections.
#
# Beside each run's requests/s and latency it prints the CPU time the server
# took: in cores (its CPU time over the run's length) and per request. On a
# busy machine the two tell apart a server that needs more CPU per request
# from one that is given less of it.
#
#   bench/server_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# BUILD_DIR (default build) must hold corvane and bench/server_load. nginx
# is installed from the distribution when missing. The two servers take
# turns, ROUNDS (default 5) runs of SECONDS (default 3) each per connection
# count, since other work on the machine moves single runs a lot; each run
# prints a line, and each connection count a line of medians. Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(uname -s) != Linux ]]; then
  echo "bench/server_bench.sh: runs on Linux only (its load client uses epoll, nginx comes from apt-get, memory is read from /proc)" >&2
  exit 2
fi
build=${1:-build}
seconds=${2:-3}
rounds=${3:-5}
corvane=$build/corvane
load=$build/bench/server_load
[[ -x $corvane && -x $load ]] || { echo "build $corvane and $load first" >&2; exit 1; }

if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq nginx-light >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

# nginx: as many workers as cores, no access log, the ping body as a fixed
# reply, and connections kept for as long as the client wants.
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/nginx;
  proxy_temp_path $dir/nginx;
  fastcgi_temp_path $dir/nginx;
  uwsgi_temp_path $dir/nginx;
  scgi_temp_path $dir/nginx;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  server {
    listen unix:$dir/nginx.sock;
    location = /ping {
      default_type application/json;
      return 200 '{"status":"ok","message":"pong"}\n';
    }
  }
}
CONF
"$nginx_bin" -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
"$corvane" server -l "$dir/corvane.sock" 2>"$dir/corvane.log" &
corvane_pid=$!
pids+=("$corvane_pid")
for sock in "$dir/nginx.sock" "$dir/corvane.sock"; do
  for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.05; done
done

# The processes whose CPU time counts for each server: nginx's master and
# its workers (its children), corvane's one process.
children() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v parent="$1" '{ pid = $1; sub(/.*\) /, ""); if ($2 == parent) print pid }'
}
server_pids_nginx=("$nginx_pid" $(children "$nginx_pid"))
server_pids_corvane=("$corvane_pid")
# CPU time in milliseconds used so far by the given processes, all threads.
cpu_ms() {
  local pid ticks=0
  for pid in "$@"; do
    ticks=$((ticks + $(cat /proc/"$pid"/task/*/stat 2>/dev/null | awk '{ sub(/.*\) /, ""); t += $12 + $13 } END { print t + 0 }')))
  done
  echo $((ticks * 1000 / $(getconf CLK_TCK)))
}

echo "GET /ping, keep-alive, ${rounds} rounds of ${seconds}s, $(nproc) cores"
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
: >"$dir/medians"
for client in epoll threads; do
  client_flag=()
  [[ $client == threads ]] && client_flag=(--threads)
  for connections in 1 16 64; do
    : >"$dir/runs"
    for round in $(seq "$rounds"); do
      # The machine's speed drifts over minutes; taking turns at going first
      # keeps a drift from always favouring the same server.
      order=(corvane nginx)
      ((round % 2)) || order=(nginx corvane)
      for server in "${order[@]}"; do
        declare -n server_pids=server_pids_$server
        before=$(cpu_ms "${server_pids[@]}")
        line=$("$load" load "${client_flag[@]}" "$dir/$server.sock" "$connections" "$seconds")
        used=$(($(cpu_ms "${server_pids[@]}") - before))
        cpu=$(awk -v line="$line" -v ms="$used" 'BEGIN {
          n = split(line, f, /[ =]/); for (i = 1; i < n; i += 2) v[f[i]] = f[i + 1]
          printf "cpu_cores=%.2f cpu_us_per_req=%.2f", ms / 1000 / v["seconds"], ms * 1000 / v["requests"] }')
        printf '%-8s %s %s\n' "$server" "$line" "$cpu" | tee -a "$dir/runs"
        unset -n server_pids
      done
    done
    # The two runs of a round are seconds apart, so their ratio is far
    # steadier than either figure alone while the machine's speed drifts.
    ratios=$(awk '{ v = $0; sub(/.* rps=/, "", v); sub(/ .*/, "", v); rps[$1] = v }
      ("corvane" in rps) && ("nginx" in rps) { printf "%.3f\n", rps["corvane"] / rps["nginx"]; delete rps }' "$dir/runs")
    printf 'paired   corvane/nginx client=%-7s connections=%-2d rps_ratio_median=%s ahead_in=%s/%s\n' "$client" \
      "$connections" "$(median <<<"$ratios")" "$(awk '$1 >= 1' <<<"$ratios" | wc -l | tr -d ' ')" \
      "$(wc -l <<<"$ratios" | tr -d ' ')" | tee -a "$dir/medians"
    for server in corvane nginx; do
      runs=$(grep "^$server " "$dir/runs")
      printf 'median   %-8s client=%-7s connections=%-2d rps=%s p50_us=%s p99_us=%s cpu_cores=%s cpu_us_per_req=%s\n' \
        "$server" "$client" "$connections" "$(field rps <<<"$runs" | median)" "$(field p50_us <<<"$runs" | median)" \
        "$(field p99_us <<<"$runs" | median)" "$(field cpu_cores <<<"$runs" | median)" \
        "$(field cpu_us_per_req <<<"$runs" | median)" | tee -a "$dir/medians"
    done
  done
done
echo "== medians"
cat "$dir/medians"
printf '%-8s ' corvane
"$load" idle "$dir/corvane.sock" 1000 "$corvane_pid"
