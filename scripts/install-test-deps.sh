#!/usr/bin/env bash
# Installs the Debian packages the tests need. As root it installs what is
# missing; otherwise it prints the one command that would, and fails.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config python3 libgtest-dev googletest
  util-linux fdisk e2fsprogs dosfstools mtools
  fuse3 libfuse3-dev tmux
  gddrescue
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
