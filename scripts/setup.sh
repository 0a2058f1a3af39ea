#!/usr/bin/env bash
# Installs what building and testing corvane needs, and nothing when all of
# it is already there. Debian/Ubuntu use apt-get, macOS uses Homebrew.
# With --fuzz it also installs clang 16 with its libFuzzer and libc++, which
# the fuzz build and scripts/libcxx_check.sh use.
set -euo pipefail

if [[ "$(uname -s)" == Darwin ]]; then
  formulas=(cmake ninja boost nlohmann-json fmt googletest google-benchmark)
  missing=()
  for f in "${formulas[@]}"; do brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f"); done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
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
