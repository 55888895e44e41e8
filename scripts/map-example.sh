#!/usr/bin/env bash
# Draws the README's example surface map from a real scan: a loop device over
# the fault-injecting disk (tests/faultdisk) with a slow zone, one very slow
# cylinder and unreadable sectors in known places, scanned in dump mode (so
# that the rescue pass runs), the log mapped by spinchk-map and the SVG
# drawn to a PNG by headless Chromium.
#
#   scripts/map-example.sh [BUILD] [OUTDIR]   (defaults: build, docs)
#
# Leaves OUTDIR/map-example.txt (the saved run) and OUTDIR/map-example.png.
# Needs root (loop devices), FUSE, the build's spinchk, spinchk-map and
# faultdisk, and chromium. Takes about half a minute.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
out=$(mkdir -p "${2:-$src/docs}" && cd "${2:-$src/docs}" && pwd)

for tool in "$build/spinchk" "$build/map/spinchk-map" "$build/tests/faultdisk/faultdisk"; do
  [ -x "$tool" ] || { echo "map-example: $tool not built" >&2; exit 1; }
done
command -v chromium >/dev/null || { echo "map-example: needs chromium" >&2; exit 1; }

export SPINCHK_BIN="$build/spinchk" FAULTDISK_BIN="$build/tests/faultdisk/faultdisk"
export SPINCHK_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
python3 - "$src/tests/devices" "$out/map-example.txt" <<'EOF'
import os, shutil, sys
sys.path.insert(0, sys.argv[1])
import devlib, faultlib

CYLINDER, SECTORS, CYLINDERS = 63 * 255 * 512, 63 * 255, 48
work = devlib.scratch_dir()
try:
    image = os.path.join(work, "disk.img")
    with open(image, "wb") as f:
        f.truncate(CYLINDERS * CYLINDER)
    # Every read waits 1 ms, so that the rates rest on the disk's delays;
    # cylinders 20-27 wait 4 ms more per read, cylinder 33 40 ms more.
    slow = [(20 * CYLINDER, 8 * CYLINDER, 4), (33 * CYLINDER, CYLINDER, 40)]
    bad = faultlib.sector_ranges([
        (9 * SECTORS + 5000, 9 * SECTORS + 5003),   # four sectors: rescued around them
        (40 * SECTORS + 630, 40 * SECTORS + 756),   # two tracks
        (41 * SECTORS, 41 * SECTORS + 63 * 40 - 1), # 40 tracks
        (44 * SECTORS, 45 * SECTORS - 1),           # all of it: nothing comes back
    ])
    with faultlib.fault_disk(image, bad=bad, slow=slow, delay_ms=1) as disk:
        with devlib.loop_device(disk, direct_io=True) as dev:
            _, status, log = devlib.run_on_device(dev, [os.path.join(work, "disk.dump")])
    if status != 0:
        sys.exit("map-example: spinchk ended with status %d" % status)
    with open(sys.argv[2], "wb") as f:
        f.write(log)
finally:
    shutil.rmtree(work, ignore_errors=True)
EOF

svg=$(mktemp --suffix=.svg)
profile=$(mktemp -d)
trap 'rm -rf "$svg" "$profile"' EXIT
(cd "$out" && "$build/map/spinchk-map" map-example.txt "$svg")
size=$(sed -n 's/^<svg [^>]* width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$svg")
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --user-data-dir="$profile" --window-size="$size" --screenshot="$out/map-example.png" \
  "file://$svg" 2>/dev/null
echo "Wrote $out/map-example.txt and $out/map-example.png"
