#!/usr/bin/env bash
# Packs what an install puts down into the release tarball, for installing
# without Homebrew: the program, the man page, the bash, zsh and fish
# completions, the launchd job and the newsyslog rule, laid out as under
# /usr/local (for which the launchd job is written):
#
#   NAME/bin/corvane
#   NAME/share/man/man1/corvane.1
#   NAME/share/bash-completion/completions/corvane
#   NAME/share/zsh/site-functions/_corvane
#   NAME/share/fish/vendor_completions.d/corvane.fish
#   NAME/share/corvane/com.corvane.helper.plist
#   NAME/share/corvane/com.corvane.helper.conf
#
#   scripts/release_tarball.sh BUILD_DIR OUT_DIR [NAME]
#
# BUILD_DIR is an already built folder (the release workflow's universal
# macOS build; on Linux, CI packs its own build to check the layout). NAME
# defaults to corvane-VERSION. Writes OUT_DIR/NAME.tar.gz and, beside it,
# NAME.tar.gz.sha256 (in the form `shasum -a 256 -c` reads), then lists the
# tarball's files.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 2 ]]; then
  echo "usage: scripts/release_tarball.sh BUILD_DIR OUT_DIR [NAME]" >&2
  exit 2
fi
build=$1
out=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=${3:-corvane-$version}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

DESTDIR=$scratch/stage cmake --install "$build" --prefix /usr/local >/dev/null
mv "$scratch/stage/usr/local" "$scratch/$name"

mkdir -p "$out"
tarball=$out/$name.tar.gz
# Files owned by root and no macOS extended-attribute entries (._*), in name
# order, whichever tar this is.
files=$(cd "$scratch" && find "$name" -type f | LC_ALL=C sort)
if tar --version 2>/dev/null | grep -q 'GNU tar'; then
  owner=(--owner=0 --group=0 --numeric-owner)
else
  owner=(--uid 0 --gid 0)
fi
(cd "$scratch" && printf '%s\n' "$files" | COPYFILE_DISABLE=1 tar -czf - "${owner[@]}" -T -) >"$tarball"

if command -v sha256sum >/dev/null; then
  (cd "$out" && sha256sum "$name.tar.gz") >"$tarball.sha256"
else
  (cd "$out" && shasum -a 256 "$name.tar.gz") >"$tarball.sha256"
fi

tar -tzf "$tarball"
cat "$tarball.sha256"
