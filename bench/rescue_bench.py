#!/usr/bin/env python3
"""Rescue benchmark: spinchk's dump with its rescue pass against ddrescue -d.

Run as root from the repository after a build (the fault disk is
build/tests/faultdisk/faultdisk): `sudo python3 bench/rescue_bench.py`
(options: --size-mb, --delay-ms, --setups, --spinchk). It makes an image of
random data on the build tree's file system and serves it through the fault
disk, where every read that touches a bad sector fails after --delay-ms
(default 50), attached as a loop device with direct I/O. On each setup of bad
sectors it runs, one after the other on the same disk:

  spinchk  LETTER IMAGE  the scan, then the rescue pass over the failed
                         cylinders (its time from the rescue's heading to its
                         summary as printed, its reads from the disk's log);
  ddrescue -d DEV OUT MAP with its defaults.

Setups: "one" (one bad sector in one cylinder), "whole" (one cylinder bad
throughout), "areas" (11 bad areas in 5 cylinders, 650 sectors, from one
sector to 256 KiB). For each run it prints the wall time, the reads the disk
served and failed (all of the run's, and the rescue's alone), and the
sectors of the drive that reached the output intact. It removes its images,
its outputs and its own loop device when it ends.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from benchlib import ROOT, device_test_libs, make_random_image

devlib, faultlib = device_test_libs()

SECTOR = 512
SPT, TPC = 63, 255  # the geometry the layer gives a loop device of this size
SPC = SPT * TPC


def setups(total_sectors):
    """Bad runs (first, last) of each setup, in sectors."""
    c = lambda k, s: k * SPC + s  # noqa: E731
    areas = [  # 650 sectors in 11 areas, in 5 cylinders
        (c(2, 100), c(2, 100)), (c(2, 3000), c(2, 3511)),                # 1, 512 (256 KiB)
        (c(7, 8000), c(7, 8063)), (c(7, 15000), c(7, 15001)),            # 64, 2
        (c(13, 62), c(13, 93)), (c(13, SPC - 1), c(13, SPC - 1)),        # 32 across tracks, 1
        (c(20, 4000), c(20, 4015)), (c(20, 9000), c(20, 9004)),          # 16, 5
        (c(20, 12000), c(20, 12003)),                                    # 4
        (c(29, 1), c(29, 8)), (c(29, 15060), c(29, 15064)),              # 8, 5
    ]
    assert sum(b - a + 1 for a, b in areas) == 650 and c(29, 15064) < total_sectors
    return {
        "one": [(c(3, 5000), c(3, 5000))],
        "whole": [(c(3, 0), c(3, SPC - 1))],
        "areas": areas,
    }


def intact_sectors(output, source, total_sectors):
    """Sectors of the drive that the output holds byte for byte."""
    count = 0
    with open(output, "rb") as got, open(source, "rb") as want:
        for _ in range(0, total_sectors, 2048):
            a, b = got.read(2048 * SECTOR), want.read(2048 * SECTOR)
            for i in range(0, len(b), SECTOR):
                count += a[i:i + SECTOR] == b[i:i + SECTOR]
    return count


def run_spinchk(spinchk, device, output, size):
    """The dump with its rescue pass; (wall s, rescue s, output text). The
    rescue's time runs from its heading to its summary, as they arrive."""
    for _ in range(5):
        if os.path.exists(output):
            os.unlink(output)
        letter = device  # by its path: it cannot move as a letter can
        start = time.monotonic()
        proc = subprocess.Popen([spinchk, letter, output], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        out = bytearray()
        heading = summary = None
        while True:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            now = time.monotonic()
            if heading is None and b"\nRescuing " in out:
                heading = now
            if summary is None and b"\nRescue: " in out:
                summary = now
        proc.wait()
        wall = time.monotonic() - start
        m = re.search(rb"\((\d+)KB\) total", out)
        if m and int(m.group(1)) == size // 1024:
            rescue = summary - heading if heading and summary else 0.0
            return wall, rescue, bytes(out)
    raise SystemExit("the letter of %s kept moving" % device)


def run_ddrescue(device, output):
    for path in (output, output + ".map"):
        if os.path.exists(path):
            os.unlink(path)
    start = time.monotonic()
    subprocess.run(["ddrescue", "-d", device, output, output + ".map"], check=True,
                   capture_output=True)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--setups", default="one,areas,whole")
    ap.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (loop devices, FUSE)")
    if shutil.which("ddrescue") is None:
        raise SystemExit("needs ddrescue (Debian package gddrescue)")

    size = args.size_mb << 20
    total = size // SECTOR
    work = devlib.scratch_dir()
    try:
        source = os.path.join(work, "source.img")
        make_random_image(source, size)
        log = os.path.join(work, "reads.log")
        output = os.path.join(work, "out.img")
        print("%d MiB of random data, %d sectors; a failed read takes %d ms"
              % (args.size_mb, total, args.delay_ms))
        print("%-6s %-9s %8s %8s %7s %7s %8s %7s %9s %8s" % (
            "setup", "tool", "wall s", "rescue s", "reads", "failed", "r.reads", "r.fail",
            "intact", "missing"))
        table = setups(total)
        for name in args.setups.split(","):
            runs = table[name]
            bad = sum(b - a + 1 for a, b in runs)
            with faultlib.fault_disk(source, bad=faultlib.sector_ranges(runs),
                                     bad_delay_ms=args.delay_ms, read_log=log) as disk, \
                    devlib.loop_device(disk, read_only=True, direct_io=True) as dev:
                for tool in ("spinchk", "ddrescue"):
                    open(log, "w").close()
                    rescue = None
                    if tool == "spinchk":
                        wall, rescue, _ = run_spinchk(args.spinchk, dev, output, size)
                    else:
                        wall = run_ddrescue(dev, output)
                    reads = faultlib.reads(log)
                    # The rescue's reads: those after the scan's, which are
                    # larger than a track.
                    first = next((i for i, (_, n, _) in enumerate(reads)
                                  if n <= SPT * SECTOR), len(reads))
                    mine = reads[first:] if tool == "spinchk" else []
                    intact = intact_sectors(output, source, total)
                    print("%-6s %-9s %8.1f %8s %7d %7d %8s %7s %9d %8d" % (
                        name, tool, wall, "%.1f" % rescue if rescue is not None else "-",
                        len(reads), sum(not ok for _, _, ok in reads),
                        len(mine) if tool == "spinchk" else "-",
                        sum(not ok for _, _, ok in mine) if tool == "spinchk" else "-",
                        intact, total - intact))
                    sys.stdout.flush()
            print("%-6s %d bad sector(s)" % (name, bad))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
