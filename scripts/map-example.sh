#!/usr/bin/env bash
# Draws the README's example surface map from a real scan: a loop device over
# the fault-injecting disk (tests/faultdisk) with a slow zone, one very slow
# cylinder and unreadable sectors in known places, scanned in dump mode (so
# that the rescue pass runs), the log mapped by spinchk-map and the SVG
# drawn to a PNG by headless Chromium.
#
#   scripts/map-example.sh [BUILD] [OUTDIR]   (defaults: build, docs)
#
# Leaves OUTDIR/map-example.png (the saved run, with its thousands of rescue
# progress texts, is not kept).
# Needs root (loop devices), FUSE, the build's spinchk, spinchk-map and
# faultdisk, and chromium. Takes about half a minute. SPINCHK_BIN names
# another spinchk to scan with.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
out=$(mkdir -p "${2:-$src/docs}" && cd "${2:-$src/docs}" && pwd)

export SPINCHK_BIN="${SPINCHK_BIN:-$build/spinchk}"
for tool in "$SPINCHK_BIN" "$build/map/spinchk-map" "$build/tests/faultdisk/faultdisk"; do
  [ -x "$tool" ] || { echo "map-example: $tool not built" >&2; exit 1; }
done
command -v chromium >/dev/null || { echo "map-example: needs chromium" >&2; exit 1; }

export FAULTDISK_BIN="$build/tests/faultdisk/faultdisk"
export SPINCHK_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$src/tests/devices" "$tmp/map-example.txt" <<'EOF'
import os, shutil, sys
sys.path.insert(0, sys.argv[1])
import devlib, faultlib

CYLINDER, SECTORS, CYLINDERS = 63 * 255 * 512, 63 * 255, 48
work = devlib.scratch_dir()
try:
    image = os.path.join(work, "disk.img")
    with open(image, "wb") as f:
        f.truncate(CYLINDERS * CYLINDER)
    # Every read waits 1 ms, so that the rates rest on the disk's delays,
    # but those of cylinder 44, which fail at once (the rescue tries each of
    # its sectors); cylinders 20-27 wait 5 ms, cylinder 33 40 ms.
    slow = [(0, 44 * CYLINDER, 1), (45 * CYLINDER, 3 * CYLINDER, 1),
            (20 * CYLINDER, 8 * CYLINDER, 5), (33 * CYLINDER, CYLINDER, 40)]
    bad = faultlib.sector_ranges([
        (9 * SECTORS + 5000, 9 * SECTORS + 5003),   # four sectors: rescued around them
        (40 * SECTORS + 630, 40 * SECTORS + 756),   # two tracks and a sector
        (41 * SECTORS, 41 * SECTORS + 63 * 40 - 1), # 40 tracks
        (44 * SECTORS, 45 * SECTORS - 1),           # all of it: nothing comes back
    ])
    with faultlib.fault_disk(image, bad=bad, slow=slow) as disk:
        with devlib.loop_device(disk, direct_io=True) as dev:
            def run(letter):
                # Devices that come and go can lend the letter to another.
                status, out = devlib.run_spinchk([letter, os.path.join(work, "disk.dump")])
                if b"Hard Drive has %d cylinders of %d bytes = " % (CYLINDERS, CYLINDER) not in out:
                    raise devlib.LetterMoved("scanned another device")
                return status, out
            status, log = devlib.with_steady_letters((dev,), run, check_after=False)
    if status != 0:
        sys.exit("map-example: spinchk ended with status %d" % status)
    with open(sys.argv[2], "wb") as f:
        f.write(log)
finally:
    shutil.rmtree(work, ignore_errors=True)
EOF

svg=$tmp/map-example.svg
(cd "$tmp" && "$build/map/spinchk-map" map-example.txt map-example.svg)
size=$(sed -n 's/^<svg [^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$svg")
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --user-data-dir="$tmp/profile" --window-size="$size" --screenshot="$out/map-example.png" \
  "file://$svg" 2>/dev/null
echo "Wrote $out/map-example.png"
