#!/usr/bin/env bash
# Installs what the tests need, builds warning-free, and runs every test:
# once in a plain build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the image file's writes, which use a
# writer thread, under ThreadSanitizer. Every stage runs even when one before
# it failed; the end lists each stage's result, and the script fails when
# any stage did. JOBS sets the parallel builds and tests (default: nproc).
set -uo pipefail
cd "$(dirname "$0")/.."

# Without what the tests need no stage can run.
scripts/install-test-deps.sh || exit 1

jobs=${JOBS:-$(nproc)}
results=()
failed=0

# Runs the stage NAME (a command and its arguments) and notes how it went.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name =="
  if "$@"; then
    results+=("passed  $name ($((SECONDS - start)) s)")
  else
    results+=("FAILED  $name (status $?, $((SECONDS - start)) s)")
    failed=1
  fi
}

# Configures, builds and tests the tree DIR with the given CMake options.
suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DSPINCHK_WERROR=ON "$@" &&
    cmake --build "$dir" -j"$jobs" &&
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 1200 ${CTEST_EXTRA:-})
}

# Only the tests whose writes go through a writer thread (the scan's and the
# rescue's image writers), and the layer's own writes on file systems with
# direct I/O and block devices; the others have no thread to watch. Every
# program builds in this tree too (the static link is off under TSan).
tsan() {
  cmake -S . -B build-tsan -DSPINCHK_WERROR=ON -DSPINCHK_TSAN=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build-tsan -j"$jobs" --target platform_tests spinchk spinchk-map faultdisk &&
    (cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 1200 \
      -R '^FilesWrite|^devices\.test_(dump|writer|rescue|rescue_io)$' \
      -E 'Tmpfs|Ext4Journal|73400832')
}

# Linked as the package is (a tree configured static before keeps that
# otherwise).
stage "plain build" suite build -DSPINCHK_STATIC=OFF
# The Windows cross build is the same sources either way; it runs once.
CTEST_EXTRA="-LE windows" stage "ASan + UBSan build" \
  suite build-asan -DSPINCHK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage "ThreadSanitizer: the image writers" tsan

echo "== results =="
printf '%s\n' "${results[@]}"
exit $failed
