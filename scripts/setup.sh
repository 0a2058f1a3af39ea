#!/usr/bin/env bash
# Installs what building and testing corvane needs, and nothing when all of
# it is already there. Debian/Ubuntu use apt-get, macOS uses Homebrew.
# With --fuzz it also installs clang 16 with its libFuzzer and libc++, which
# the fuzz build and scripts/libcxx_check.sh use.
set -euo pipefail
sse_client=$(cd "$(dirname "$0")/../tests/sse_client" && pwd)

# The event stream's test client: eventsource-parser from the npm registry,
# at the version its package-lock.json pins.
install_sse_client() {
  if [[ ! -f "$sse_client/node_modules/eventsource-parser/package.json" ||
        "$sse_client/package-lock.json" -nt "$sse_client/node_modules/.package-lock.json" ]]; then
    npm ci --prefix "$sse_client" --no-audit --no-fund --loglevel=error >/dev/null
  fi
}

if [[ "$(uname -s)" == Darwin ]]; then
  formulas=(cmake ninja boost nlohmann-json fmt googletest google-benchmark)
  command -v npm >/dev/null || formulas+=(node)  # the hosted Macs have their own
  missing=()
  for f in "${formulas[@]}"; do brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
  install_sse_client
  exit 0
fi

packages=(cmake ninja-build g++ libboost-dev nlohmann-json3-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev curl bash-completion zsh fish
          ruby mandoc sudo python3-yaml)
# sudo and python3-yaml: scripts/rehearse_macos.py runs the macOS workflow's
# steps as a user who has sudo, as on GitHub's hosted Macs.
# clang 16 is the oldest clang that builds std::expected; its libFuzzer and
# sanitizer runtimes come in libclang-rt-16-dev, libc++ (what macOS ships)
# in libc++-16-dev and libc++abi-16-dev.
# Node.js and npm run the event stream's test client; a machine that has
# them from elsewhere keeps its own.
command -v npm >/dev/null || packages+=(nodejs npm)
if [[ "${1:-}" == --fuzz ]]; then
  packages+=(clang clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
install_sse_client
