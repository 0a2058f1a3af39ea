#!/usr/bin/env bash
# Checks what packagers and Mac users get, without a Mac:
#   - `cmake --install BUILD --prefix DIR` and a DESTDIR install put every
#     file under their destination, write nothing into the build folder, and
#     the installed launchd job names the installed program;
#   - the release tarball (scripts/release_tarball.sh) holds exactly those
#     files, and its checksum file checks;
#   - the property lists are well-formed, the man page is mandoc-clean, the
#     Homebrew formula is valid Ruby;
#   - the launchd job, run as launchd runs it (its system paths moved into a
#     scratch folder), lets only the apps its allowed-clients file names
#     change the settings;
#   - the macOS workflow is valid YAML, runs on the current runners only,
#     holds the steps that change the real settings and restore them, and
#     the steps that run the helper as root, hold a proxy from a client, kill
#     the client and see the settings restored, and stop the helper; the
#     release workflow is valid YAML, builds the universal binary and runs
#     both its halves.
#
#   scripts/packaging_check.sh BUILD_DIR     (an already built folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
failures=0
fail() {
  echo "packaging_check: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-packaging.XXXXXX")
job_pid=
trap 'if [[ -n $job_pid ]]; then kill "$job_pid" 2>/dev/null; wait "$job_pid" 2>/dev/null; fi; rm -rf "$scratch"' EXIT

# Every file the install step puts down, relative to the prefix.
expected="bin/corvane
share/man/man1/corvane.1
share/bash-completion/completions/corvane
share/zsh/site-functions/_corvane
share/fish/vendor_completions.d/corvane.fish
share/corvane/com.corvane.helper.plist
share/corvane/com.corvane.helper.conf"

# check_tree ROOT DIR PROGRAM: the files under ROOT are exactly the expected
# ones under DIR, and the launchd job runs PROGRAM.
check_tree() {
  local root=$1 dir=$2 program=$3 found want
  found=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  want=$(printf '%s\n' "$expected" | sed "s|^|$dir|" | LC_ALL=C sort)
  if [[ $found != "$want" ]]; then
    fail "install under $root: expected"
    printf '%s\n' "$want" "but got" "$found" >&2
  fi
  local plist=$root/${dir}share/corvane/com.corvane.helper.plist
  local conf=$root/${dir}share/corvane/com.corvane.helper.conf
  grep -q "<string>$program</string>" "$plist" 2>/dev/null || fail "$plist does not name $program"
  if grep -q '@[A-Z_][A-Z_]*@' "$plist" "$conf" 2>/dev/null; then fail "unreplaced @VARIABLE@ in $plist or $conf"; fi
  # The helper writes and reopens its own log; launchd keeps what is printed
  # before that, on either stream; newsyslog asks for the reopening (SIGHUP).
  grep -q -- '--log-file "$2"' "$plist" 2>/dev/null || fail "$plist does not run the server with --log-file"
  for key in StandardOutPath StandardErrorPath; do
    grep -q "<key>$key</key>" "$plist" 2>/dev/null || fail "$plist has no $key"
  done
  [[ $(awk '!/^#/ && NF { print $NF }' "$conf" 2>/dev/null) == 1 ]] || fail "$conf does not send SIGHUP (1)"
  return 0
}

# An install must leave the build folder as it was (but for CMake's manifest).
touch "$scratch/before"
sleep 1
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix" "" "$scratch/prefix/bin/corvane"
DESTDIR=$scratch/destdir cmake --install "$build" --prefix /opt/corvane >/dev/null
check_tree "$scratch/destdir" opt/corvane/ /opt/corvane/bin/corvane
changed=$(find "$build" -newer "$scratch/before" -type f ! -name install_manifest.txt)
[[ -z $changed ]] || fail "the install step wrote into the build folder: $changed"

# The release tarball (scripts/release_tarball.sh, which the release workflow
# runs on its universal macOS build) holds exactly what an install puts down,
# under one folder, with its SHA-256 beside it. Its listing is printed.
echo "packaging_check: release tarball of $build"
scripts/release_tarball.sh "$build" "$scratch/release" corvane-test | sed 's/^/  /'
listed=$(tar -tzf "$scratch/release/corvane-test.tar.gz" | LC_ALL=C sort)
want=$(printf '%s\n' "$expected" | sed 's|^|corvane-test/|' | LC_ALL=C sort)
if [[ $listed != "$want" ]]; then
  fail "release tarball: expected"
  printf '%s\n' "$want" "but got" "$listed" >&2
fi
sum=(sha256sum)
command -v sha256sum >/dev/null || sum=(shasum -a 256)
(cd "$scratch/release" && "${sum[@]}" -c --status corvane-test.tar.gz.sha256) ||
  fail "release tarball: its .sha256 does not check"

# Well-formed property lists (plutil knows launchd's format; elsewhere an XML
# parser has to do).
plist=$scratch/prefix/share/corvane/com.corvane.helper.plist
if command -v plutil >/dev/null; then
  plutil -lint "$plist" >/dev/null || fail "plutil -lint $plist"
else
  ruby -rrexml/document -e 'REXML::Document.new(File.read(ARGV[0]))' "$plist" || fail "$plist is not well-formed XML"
fi

# The launchd job run as launchd runs it, its two system paths (the support
# folder and the socket) moved into the scratch folder: it takes the
# requirements of the apps that may change the settings from allowed-clients
# there. curl, approved by the file, changes; python3 gets 403.
mapfile -t job < <(ruby -rrexml/document -e '
  doc = REXML::Document.new(File.read(ARGV[0]))
  key = doc.get_elements("//key").find { |k| k.text == "ProgramArguments" }
  key.next_element.get_elements("string").each { |s| puts s.text }
' "$plist")
support=$scratch/support
if [[ ${#job[@]} -ne 6 || ${job[2]} != *'/Library/Application Support/corvane/allowed-clients'* ]]; then
  fail "$plist: the job does not read /Library/Application Support/corvane/allowed-clients: ${job[*]}"
else
  job[2]=${job[2]//\/Library\/Application Support\/corvane/$support}
  job[2]=${job[2]//\/tmp\/ferrule-helper.sock/$scratch/helper.sock}
  job[4]=$scratch/helper.pid
  job[5]=$scratch/helper.log
  mkdir -m 0700 "$support"
  curl=$(command -v curl)
  if [[ $(uname -s) == Darwin ]]; then
    requirement='identifier "com.apple.curl" and anchor apple'
  else
    requirement="sha256:$("${sum[@]}" "$(readlink -f "$curl")" | cut -d' ' -f1)"
  fi
  printf '# the apps that may change the settings\n\n%s\n' "$requirement" >"$support/allowed-clients"
  PATH=$PWD/$build/sim:/usr/sbin:/usr/bin:/sbin:/bin NETWORKSETUP_SIM_DIR=$scratch/machine "${job[@]}" &
  job_pid=$!
  for ((i = 0; i < 600; i++)); do
    [[ -S $scratch/helper.sock ]] && break
    sleep 0.1
  done
  approved=$("$curl" -sS -o /dev/null -w '%{http_code}' --unix-socket "$scratch/helper.sock" -d '{}' \
    http://localhost/disable 2>&1 || true)
  refused=$(python3 - "$scratch/helper.sock" 2>&1 <<'EOF' || true
import http.client, socket, sys
class Unix(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(sys.argv[1])
c = Unix("localhost")
c.request("POST", "/disable", body="{}")
print(c.getresponse().status)
EOF
  )
  if [[ $approved != 204 || $refused != 403 ]]; then
    fail "the launchd job: curl got $approved (not 204), python3 $refused (not 403); its log:"
    cat "$scratch/helper.log" >&2 || true
  fi
  kill "$job_pid" 2>/dev/null || true
  wait "$job_pid" 2>/dev/null || true
  job_pid=
fi

if command -v mandoc >/dev/null; then
  lint=$(mandoc -T lint packaging/corvane.1 2>&1 || true)
  [[ -z $lint ]] || fail "mandoc -T lint packaging/corvane.1: $lint"
elif [[ $(uname -s) != Darwin ]]; then
  fail "mandoc is missing (scripts/setup.sh installs it)"
fi

ruby -c packaging/homebrew/corvane.rb >/dev/null || fail "packaging/homebrew/corvane.rb is not valid Ruby"

# The macOS workflow: valid YAML, the current runners only, the steps that
# change the real settings (one service, then every one at once) and put the
# runner's settings back, and the helper's steps in their order: started as
# root, a client's hold, the kill and the restore, a guarded hold and a
# change by hand that a follower of the events sees put back, and the stop
# that runs whatever happened; a second helper that lets only a client
# signed ad hoc change the settings, and its stop; and the check of the
# simulator against the real networksetup, between the save and the restore.
ruby -ryaml -e '
  w = YAML.load_file(ARGV[0])
  problems = []
  runners = w.fetch("jobs").values.flat_map { |j| [j["runs-on"], j.dig("strategy", "matrix", "os")] }.flatten.compact
  macs = runners.grep(/^macos/)
  problems << "runs on #{macs.uniq.sort.join(", ")}, not on exactly macos-15 and macos-26" unless macs.uniq.sort == %w[macos-15 macos-26]
  steps = w.fetch("jobs").values.flat_map { |j| j.fetch("steps", []) }
  uses = steps.map { |s| s["uses"] }.compact
  problems << "checks out with #{uses.grep(/checkout/).uniq.join(", ")}, not actions/checkout@v6" unless uses.grep(/checkout/).uniq == ["actions/checkout@v6"]
  run = steps.map { |s| s["run"].to_s }
  {
    "a manual proxy on one service" => %r{sudo build/corvane -d "\$SERVICE" proxy -s 127\.0\.0\.1:9 -b example\.invalid},
    "a PAC URL on one service" => %r{sudo build/corvane -d "\$SERVICE" pac -u http://127\.0\.0\.1:9/p\.pac},
    "a change of every service at once" => %r{sudo build/corvane proxy -s},
    "the settings saved at the start" => %r{build/corvane status --all},
    "the settings restored at the end" => %r{sudo build/corvane restore },
  }.each { |what, pattern| problems << "no step makes #{what}" unless run.any? { |r| r =~ pattern } }
  restore = steps.find { |s| s["run"].to_s.include?("corvane restore") }
  problems << "the restore step does not run after a failure" unless restore && restore["if"].to_s.include?("always()")
  # The helper: each step found by what it runs, then their order.
  at = lambda { |pattern| run.index { |r| r =~ pattern } }
  helper = {
    "starts the helper as root with a state folder" => at[%r{sudo .*server --listen .*--state-dir .*build/corvane}m],
    "holds a proxy with restore_on_exit from a client" => at[%r{"restore_on_exit": *True.*POST /proxy}m],
    "reads the held service with status -d" => at[%r{corvane -d "\$SERVICE" status.*7890}m],
    "kills the client with kill -9 and waits for status --all to be restored" => at[%r{kill -9 .*status --all}m],
    "guards a hold and changes it by hand with networksetup" => at[%r{"guard": *True.*sudo networksetup -setwebproxy}m],
    "follows GET /events and sees the put" => at[%r{localhost/events.*sudo networksetup -setwebproxy.*event: put}m],
    "stops the helper" => steps.index { |s| s["if"].to_s.include?("always()") && s["run"].to_s =~ %r{sudo kill .*helper}m },
  }
  helper.each { |what, index| problems << "no step #{what}" unless index }
  # The helper that approves one signed client, and its stop.
  approving = at[%r{codesign -s - -i .*server --listen .*--allow-client .*not approved to change the settings}m]
  problems << "no step signs a client and lets only it change the settings" unless approving
  problems << "no step stops the approving helper whatever happened" unless approving &&
    steps.each_with_index.any? { |s, i| i > approving && s["if"].to_s.include?("always()") && s.dig("env", "RUN").to_s.include?("steps.clients") }
  compare = at[%r{scripts/networksetup_compare\.sh "\$\(command -v networksetup\)" build/sim/networksetup}]
  problems << "no step checks the simulator against the real networksetup" unless compare
  problems << "the simulator is checked against the real networksetup before the settings are saved or after they are restored" \
    unless compare && at[%r{build/corvane status --all}].to_i < compare && compare < run.index { |r| r.include?("corvane restore") }.to_i
  order = helper.values
  problems << "the helper steps are out of order" if order.all? && order != order.sort
  abort problems.map { |p| "#{ARGV[0]}: #{p}" }.join("\n") unless problems.empty?
' .github/workflows/macos.yml || fail ".github/workflows/macos.yml: see above"

# The release workflow: valid YAML, a universal build for macOS 13 on a
# version tag whose Intel half is run too (under Rosetta), packed by
# scripts/release_tarball.sh.
ruby -ryaml -e '
  w = YAML.load_file(ARGV[0])
  tags = w.fetch(true, w["on"]).dig("push", "tags").to_a
  text = File.read(ARGV[0])
  problems = []
  problems << "not started by a version tag" unless tags.include?("v*")
  ["-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64", "-DCMAKE_OSX_DEPLOYMENT_TARGET=13.0", "-DCORVANE_TESTS=OFF",
   "-DCORVANE_BENCH=OFF", "scripts/release_tarball.sh", ".tar.gz.sha256", "actions/checkout@v6",
   %(arch -x86_64 "$program" --help), %(arch -x86_64 "$program" status)].each do |needed|
    problems << "lacks #{needed}" unless text.include?(needed)
  end
  abort problems.map { |p| "#{ARGV[0]}: #{p}" }.join("\n") unless problems.empty?
' .github/workflows/release.yml || fail ".github/workflows/release.yml: see above"

if ((failures)); then
  echo "packaging_check: $failures failed" >&2
  exit 1
fi
echo "packaging_check: ok"
