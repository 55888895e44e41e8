#!/usr/bin/env bash
# Cross-builds the Windows console programs with Debian's mingw-w64
# compilers: spinchk.exe and spinchk-map.exe, 64-bit and 32-bit, warnings as
# errors, statically linked, and checks that each one imports nothing but
# system DLLs.
#
#   scripts/windows-build.sh [OUTDIR]       (default: build-windows)
#
# Leaves OUTDIR/win64/spinchk.exe, OUTDIR/win64/map/spinchk-map.exe and the
# same under OUTDIR/win32. Exits 77 when
# the cross compilers are not installed, 1 on any other failure.
# BUILD_TYPE (default Release) picks the CMake build type.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-windows}
build_type=${BUILD_TYPE:-Release}
jobs=$(nproc 2>/dev/null || echo 4)
mkdir -p "$out"

# target directory, toolchain file, compiler, objdump format name
targets=(
  "win64 toolchain-mingw64.cmake x86_64-w64-mingw32-g++-posix pei-x86-64"
  "win32 toolchain-mingw32.cmake i686-w64-mingw32-g++-posix pei-i386"
)

for t in "${targets[@]}"; do
  read -r _ _ cxx _ <<<"$t"
  if ! command -v "$cxx" >/dev/null; then
    echo "windows-build: $cxx not found (Debian: g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix)" >&2
    exit 77
  fi
done
if ! command -v x86_64-w64-mingw32-objdump >/dev/null; then
  echo "windows-build: x86_64-w64-mingw32-objdump not found (Debian: binutils-mingw-w64-x86-64)" >&2
  exit 77
fi

# A statically linked program still imports the system's own DLLs: kernel32
# and the C runtime (msvcrt, or the universal CRT behind api-ms-win-crt-*).
system_dll='^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'

for t in "${targets[@]}"; do
  read -r name toolchain _ format <<<"$t"
  dir=$out/$name
  cmake -S "$src" -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DSPINCHK_WERROR=ON -DSPINCHK_TESTS=OFF >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; echo "windows-build: configuring $name failed" >&2; exit 1; }
  cmake --build "$dir" -j"$jobs" --target spinchk spinchk-map ||
    { echo "windows-build: building $name failed" >&2; exit 1; }

  for exe in "$dir/spinchk.exe" "$dir/map/spinchk-map.exe"; do
    dump=$(x86_64-w64-mingw32-objdump -p "$exe")
    if ! grep -q "file format $format\$" <<<"$dump"; then
      echo "windows-build: $exe is not $format" >&2
      exit 1
    fi
    dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
    bad=$(grep -viE "$system_dll" <<<"$dlls" || true)
    if [ -n "$bad" ]; then
      echo "windows-build: $exe needs DLLs that a bare Windows lacks: $(echo $bad)" >&2
      exit 1
    fi
    echo "windows-build: $exe $(stat -c %s "$exe") bytes, imports: $(echo $dlls)"
  done
done
