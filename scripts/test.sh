#!/usr/bin/env bash
# Installs what the tests need, builds warning-free, and runs every test:
# once in a plain build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the image file's writes, which use a
# writer thread, under ThreadSanitizer.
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
# Linked as the package is (a tree configured static before keeps that
# otherwise).
run_suite build -DSPINCHK_STATIC=OFF
echo "== ASan + UBSan build =="
# The Windows cross build is the same sources either way; it runs once.
CTEST_EXTRA="-LE windows" run_suite build-asan -DSPINCHK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== ThreadSanitizer: the image file's streamed writes, the rescue's writer =="
# Only the tests whose writes go through a writer thread (file systems with
# direct I/O, block devices; the rescue's image writer); the others have no
# thread to watch.
cmake -S . -B build-tsan -DSPINCHK_WERROR=ON -DSPINCHK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Every program builds in this tree too (the static link is off under TSan).
cmake --build build-tsan -j"$jobs" --target platform_tests spinchk spinchk-map faultdisk
(cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 1200 \
   -R '^FilesWrite|^devices\.test_rescue$|^devices\.test_rescue_io$' \
   -E 'Tmpfs|Ext4Journal|73400832')
