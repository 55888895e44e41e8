#!/usr/bin/env bash
# Installs what the tests need, builds warning-free, and runs every test:
# once in a plain build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-test-deps.sh

jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DSPINCHK_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 1200 ${CTEST_EXTRA:-})
}

echo "== plain build =="
run_suite build
echo "== ASan + UBSan build =="
# The Windows cross build is the same sources either way; it runs once.
CTEST_EXTRA="-LE windows" run_suite build-asan -DSPINCHK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
