#!/usr/bin/env bash
# Installs the Debian packages the tests need. As root it installs what is
# missing; otherwise it prints the commands that would, and fails.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config python3 libgtest-dev googletest
  util-linux fdisk e2fsprogs dosfstools mtools
  fuse3 libfuse3-dev tmux
  gddrescue
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64
  wine32:i386
  groff-base dpkg-dev file
  chromium libxml2-utils
  xfsprogs
  lintian strace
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

# Packages of another architecture (the 32-bit wine) need that architecture
# enabled before the package lists are fetched.
foreign=()
for p in "${missing[@]}"; do
  case $p in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$(dpkg --print-architecture)" ] &&
         ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        foreign+=("$arch")
      fi
      ;;
  esac
done
if [ ${#foreign[@]} -gt 0 ]; then
  mapfile -t foreign < <(printf '%s\n' "${foreign[@]}" | sort -u)
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  for arch in "${foreign[@]}"; do
    echo "Run: sudo dpkg --add-architecture $arch" >&2
  done
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

for arch in "${foreign[@]}"; do
  echo "Enabling the $arch architecture"
  dpkg --add-architecture "$arch"
done
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
