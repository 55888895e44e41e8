#!/usr/bin/env bash
# Cross-builds both Windows targets (scripts/windows-build.sh) and runs each
# .exe under wine in a fresh prefix of its own (64-bit and 32-bit, made side
# by side) with drive letters of several kinds, checking its output byte for
# byte, and checks both executables' headers. The 32-bit runs need Debian's
# wine32:i386.
#
#   scripts/windows-smoke.sh [OUTDIR]       (default: build-windows)
#
# SPINCHK_BIN=<Linux build's spinchk> adds the comparison of both builds'
# output. Without wine or mingw-w64 the run is skipped, under CI=true it fails.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-windows}
mkdir -p "$out"
export SPINCHK_WINDOWS_DIR
SPINCHK_WINDOWS_DIR=$(cd "$out" && pwd)

cd "$src/tests/windows"
start=$(date +%s)
status=0
PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_wine_smoke || status=$?
echo "windows-smoke: $(( $(date +%s) - start ))s, status $status"
exit $status
