#!/usr/bin/env bash
# Checks the simulator against a networksetup: runs one sequence of
# invocations against TOOL (on a Mac the real /usr/sbin/networksetup) and
# against the simulator SIM on a fresh simulated machine that has TOOL's
# services, and compares each invocation's standard output, standard error
# and exit status. The sequence: the two listings; every read corvane's
# engine makes; sets of every kind with ordinary, empty and odd values, each
# read back; a service that does not exist; bad ports; and, where TOOL allows
# it, a service created and removed again.
#
# A difference fails the check unless sim/networksetup_differences.txt lists
# it, with the reason it is accepted. Changes run under sudo; they change
# TOOL's settings of SERVICE, which the caller saves and puts back (the macOS
# workflow's "Save" and "Restore" steps). The macOS workflow runs it against
# the real tool; scripts/rehearse_macos.py runs that step on Linux, where
# TOOL is the simulator too, so that the sequence itself is tried.
#
#   scripts/networksetup_compare.sh TOOL SIM SERVICE
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$1 sim=$2 service=$3
accepted_file=sim/networksetup_differences.txt

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-compare.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tool" "$scratch/sim" "$scratch/machine"

# The simulated machine gets TOOL's services, in its order, enabled or not,
# each on its device.
order=$("$tool" -listnetworkserviceorder)
seed=$(printf '%s\n' "$order" | awk '
  /^\(([0-9]+|\*)\) / { disabled = ($0 ~ /^\(\*\)/); name = substr($0, index($0, ") ") + 2); next }
  name != "" && /^\(Hardware Port: .*, Device: .*\)$/ {
    device = $0; sub(/^.*, Device: /, "", device); sub(/\)$/, "", device)
    printf "%s%s%s=%s", sep, disabled ? "*" : "", name, device; sep = ";"; name = ""
  }')
# The hardware port SERVICE is on, for -createnetworkservice.
port=$(printf '%s\n' "$order" | awk -v s="$service" '
  found && /^\(Hardware Port: / { p = $0; sub(/^\(Hardware Port: /, "", p); sub(/, Device: .*$/, "", p); print p; exit }
  /^\(([0-9]+|\*)\) / { found = (substr($0, index($0, ") ") + 2) == s) }')
echo "services: $seed"
echo "$service is on the hardware port: $port"
[[ -n $port ]] || { echo "networksetup_compare: $tool does not list $service" >&2; exit 1; }

# One invocation: record ID read|admin ARGS... runs it with the side's
# commands and keeps what it printed and its exit status under ID.
record() {
  local id=$1 mode=$2 status=0
  shift 2
  printf '%s\n' "$id" >>"$out/cases"
  printf '%q ' "$@" >"$out/$id.args"
  if [[ $mode == admin ]]; then
    "${admin[@]}" "$@" >"$out/$id.stdout" 2>"$out/$id.stderr" || status=$?
  else
    "${read[@]}" "$@" >"$out/$id.stdout" 2>"$out/$id.stderr" || status=$?
  fi
  echo "$status" >"$out/$id.status"
}

# Every read corvane makes of one service.
read_all() {
  local id=$1 s=$2
  record "$id-web" read -getwebproxy "$s"
  record "$id-secure-web" read -getsecurewebproxy "$s"
  record "$id-socks" read -getsocksfirewallproxy "$s"
  record "$id-pac" read -getautoproxyurl "$s"
  record "$id-bypass" read -getproxybypassdomains "$s"
  record "$id-discovery" read -getproxyautodiscovery "$s"
}

sequence() {
  local s=$service missing="corvane no such service" extra="corvane compare"
  record list-all read -listallnetworkservices
  record list-order read -listnetworkserviceorder
  # Ordinary values: every setting that a read shows is set first, so that
  # what the two machines had before does not matter.
  record set-web admin -setwebproxy "$s" 127.0.0.1 8080
  record set-secure-web admin -setsecurewebproxy "$s" 127.0.0.1 8443
  record set-socks admin -setsocksfirewallproxy "$s" 127.0.0.1 1080
  record set-pac admin -setautoproxyurl "$s" http://127.0.0.1:9/proxy.pac
  record set-bypass admin -setproxybypassdomains "$s" localhost "*.local" 169.254/16
  record set-discovery admin -setproxyautodiscovery "$s" off
  read_all ordinary "$s"
  record web-off admin -setwebproxystate "$s" off
  record secure-web-off admin -setsecurewebproxystate "$s" off
  record socks-off admin -setsocksfirewallproxystate "$s" off
  record pac-off admin -setautoproxystate "$s" off
  record discovery-on admin -setproxyautodiscovery "$s" on
  read_all states "$s"
  # Empty values.
  record empty-host admin -setwebproxy "$s" "" 8080
  record empty-host-web read -getwebproxy "$s"
  record empty-url admin -setautoproxyurl "$s" ""
  record empty-url-pac read -getautoproxyurl "$s"
  record empty-domain admin -setproxybypassdomains "$s" ""
  record empty-domain-bypass read -getproxybypassdomains "$s"
  record empty-word admin -setproxybypassdomains "$s" Empty
  record empty-word-bypass read -getproxybypassdomains "$s"
  # Odd values: bounds of the port, a leading zero, a host in capitals with
  # a final dot, an IPv6 address, blanks and non-ASCII text, words in
  # capitals.
  record port-max admin -setwebproxy "$s" Proxy.Example.Invalid. 65535
  record port-max-web read -getwebproxy "$s"
  record port-zero admin -setsecurewebproxy "$s" ::1 0
  record port-zero-secure-web read -getsecurewebproxy "$s"
  record port-leading-zero admin -setsocksfirewallproxy "$s" 127.0.0.1 01080
  record port-leading-zero-socks read -getsocksfirewallproxy "$s"
  record odd-url admin -setautoproxyurl "$s" "http://127.0.0.1:9/代理 设置.pac?a=1&b=2"
  record odd-url-pac read -getautoproxyurl "$s"
  record odd-domains admin -setproxybypassdomains "$s" "a b" "*.例子.invalid" "<local>" "10.0.0.0/8"
  record odd-domains-bypass read -getproxybypassdomains "$s"
  record word-capitals admin -setwebproxystate "$s" ON
  record word-capitals-web read -getwebproxy "$s"
  record word-mixed admin -setautoproxystate "$s" oFf
  record word-mixed-pac read -getautoproxyurl "$s"
  # Refusals.
  record bad-word admin -setwebproxystate "$s" maybe
  record bad-port-high admin -setwebproxy "$s" 127.0.0.1 65536
  record bad-port-word admin -setwebproxy "$s" 127.0.0.1 port
  record bad-port-negative admin -setsocksfirewallproxy "$s" 127.0.0.1 -1
  record bad-refused-web read -getwebproxy "$s"
  record missing-read read -getwebproxy "$missing"
  record missing-bypass read -getproxybypassdomains "$missing"
  record missing-set admin -setwebproxy "$missing" 127.0.0.1 1
  record missing-state admin -setwebproxystate "$missing" off
  # A service made and removed again, where the tool allows it.
  if [[ -e $scratch/no-create ]]; then return 0; fi
  record create admin -createnetworkservice "$extra" "$port"
  if [[ $out == "$scratch/tool" && ($(cat "$out/create.status") != 0 || -s $out/create.stdout) ]]; then
    echo "$tool -createnetworkservice: exit status $(cat "$out/create.status"); it printed:"
    cat "$out/create.stdout" "$out/create.stderr"
    touch "$scratch/no-create"
    grep -vx create "$out/cases" >"$out/cases.kept" || true
    mv "$out/cases.kept" "$out/cases"
    "${admin[@]}" -removenetworkservice "$extra" >/dev/null 2>&1 || true
    return 0
  fi
  record create-list read -listallnetworkservices
  read_all created "$extra"
  record create-taken admin -createnetworkservice "$extra" "$port"
  record remove admin -removenetworkservice "$extra"
  record remove-list read -listallnetworkservices
  record remove-missing admin -removenetworkservice "$extra"
}

out=$scratch/tool read=("$tool") admin=(sudo "$tool")
sequence
sim_env=(env -i "NETWORKSETUP_SIM_DIR=$scratch/machine" "NETWORKSETUP_SIM_SERVICES=$seed"
         NETWORKSETUP_SIM_ERRORS=current "$sim")
out=$scratch/sim read=("${sim_env[@]}") admin=(sudo "${sim_env[@]}")
sequence
if [[ -e $scratch/no-create ]]; then
  echo "networksetup_compare: $tool did not create a service here; that part was left out"
fi

# CASE FIELD REASON lines; blank lines and # comments aside.
declare -A accepted=()
while read -r id field reason; do
  [[ -z $id || $id == \#* ]] && continue
  accepted["$id $field"]=$reason
done <"$accepted_file"

differences=0 same=0
declare -A seen=()
while IFS= read -r id; do
  for field in status stdout stderr; do
    seen["$id $field"]=1
    if cmp -s "$scratch/tool/$id.$field" "$scratch/sim/$id.$field"; then
      same=$((same + 1))
      continue
    fi
    if [[ -n ${accepted["$id $field"]+x} ]]; then
      echo "accepted: $id $field differs: ${accepted["$id $field"]}"
      continue
    fi
    differences=$((differences + 1))
    echo "DIFFERS: $id $field, for networksetup $(cat "$scratch/tool/$id.args")"
    diff -u --label "$tool" --label simulator "$scratch/tool/$id.$field" "$scratch/sim/$id.$field" || true
  done
done <"$scratch/tool/cases"
for key in "${!accepted[@]}"; do
  [[ -n ${seen[$key]+x} ]] || echo "note: $accepted_file lists $key, which this sequence has no case for"
done
echo "networksetup_compare: $same outputs the same, $differences differing that $accepted_file does not list"
((differences == 0))
