#!/usr/bin/env python3
"""Resume benchmark: spinchk going on from a finished run's mapfile against
ddrescue -d -r1 continuing the same mapfile.

Run as root from the repository after a build: `sudo python3
bench/resume_bench.py` (options: --size-mb, --delay-ms, --spinchk). On the
fault disk of bench/rescue_bench.py's "areas" layout, its 11 bad areas of 650
sectors over 256 MiB (over --size-mb, those that lie inside; every failed read
takes --delay-ms), attached as a loop device with direct I/O
(bench/rescue_disk.py), it makes one complete dump with spinchk (scan and
rescue, every '+' byte checked against the source), copies the image and its
mapfile, and then runs on the same disk, one after the other:

  spinchk DEV IMAGE              over the image and its mapfile (a resume);
  ddrescue -d -r1 DEV COPY MAP   over the copy and the same mapfile.

For each it prints the wall time, the reads the disk served and failed (from
its read log) and the sectors of the output that hold the drive's bytes.

million_blocks() and MillionBlocks are bench.py's resume rows: a ddrescue
mapfile of 1,000,000 blocks over the whole benchmark device, '+' and '-' in
turn, so that nothing is left to read (the '-' sectors are read again only
with retries), continued by spinchk and by ddrescue -d.
"""

import argparse
import os
import shutil
import subprocess
import time

from benchlib import ROOT
from rescue_disk import RescueDisk
from rescue_layouts import Layout, layout
from rescue_runs import Intact, check_plus_true, devlib, faultlib, remove, spinchk_run

MILLION = 1000000
DDRESCUE_HEADING = ("# Mapfile. Created by GNU ddrescue\n"
                    "# current_pos  current_status  current_pass\n"
                    "0x00000000     +               1\n"
                    "#      pos        size  status\n")


def million_blocks(path, size, blocks=MILLION):
    """A ddrescue mapfile of `blocks` blocks over `size` bytes, '+' and '-'
    in turn from a '+' at 0, each a whole number of sectors, the last one up
    to the end."""
    step = size // blocks // 512 * 512
    if step == 0:
        raise SystemExit("%d bytes hold no %d blocks of whole sectors" % (size, blocks))
    lines = [DDRESCUE_HEADING]
    for i in range(blocks):
        pos = i * step
        lines.append("0x%08X  0x%08X  %s\n" % (pos, step if i + 1 < blocks else size - pos,
                                                "+-"[i % 2]))
    with open(path, "w") as f:
        f.write("".join(lines))


class MillionBlocks:
    """The same resume by spinchk and by ddrescue: sparse images of the
    device's size (nothing is read into them), each with a fresh copy of the
    mapfile before every run."""

    def __init__(self, work, size, blocks=MILLION):
        self.size = size
        self.master = os.path.join(work, "million.map")
        self.blocks = blocks
        million_blocks(self.master, size, blocks)
        self.small = os.path.join(work, "one-block.map")
        million_blocks(self.small, size, 2)
        self.mine = os.path.join(work, "resume-spinchk.img")
        self.theirs = os.path.join(work, "resume-ddrescue.img")
        self.theirs_map = os.path.join(work, "resume-ddrescue.map")
        for image in (self.mine, self.theirs):
            with open(image, "wb") as f:
                f.truncate(size)

    def spinchk_files(self, small=False):
        """The image and its fresh mapfile (a copy of the master's)."""
        shutil.copyfile(self.small if small else self.master, self.mine + ".map")
        return self.mine

    def ddrescue_cmd(self, device, small=False):
        shutil.copyfile(self.small if small else self.master, self.theirs_map)
        return ["ddrescue", "-d", "-q", device, self.theirs, self.theirs_map]

    def saved(self):
        """Whether spinchk's run replaced the mapfile (it must not: nothing changed)."""
        with open(self.master, "rb") as a, open(self.mine + ".map", "rb") as b:
            return a.read() != b.read()


def areas(size_mb, delay_ms):
    """rescue_bench.py's "areas" layout over size_mb MiB: its bad areas that
    lie inside, each failed read taking delay_ms."""
    full = layout("areas")
    size = size_mb << 20
    runs = [(a, b) for a, b in full.runs if b < size // full.sector]
    return Layout("areas", size, full.sector, runs, delay_ms)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (loop devices, FUSE)")
    if shutil.which("ddrescue") is None:
        raise SystemExit("needs ddrescue (Debian package gddrescue)")
    lay = areas(args.size_mb, args.delay_ms)
    work = devlib.scratch_dir()
    try:
        with RescueDisk(work, lay) as d:
            mine, theirs = d.output, os.path.join(work, "ddrescue.img")
            print("%d MiB of random data, %d sectors, %d bad in %d areas; a failed read "
                  "takes %d ms, on %s" % (args.size_mb, lay.total, len(lay.bad), len(lay.runs),
                                          args.delay_ms, d.device))
            print("%-34s %8s %7s %7s %9s" % ("run", "wall s", "reads", "failed", "intact"))

            def report(name, wall, output):
                reads = faultlib.reads(d.log)
                print("%-34s %8.1f %7d %7d %9d" % (
                    name, wall, len(reads), sum(not ok for _, _, ok in reads),
                    Intact(d.source, lay).count(output)), flush=True)
                open(d.log, "w").close()

            def spinchk():
                wall, out, _ = spinchk_run(args.spinchk, d.device, [mine], lay.size)
                check_plus_true(d.mapfile, mine, d.source)
                return wall, out

            remove(mine, d.mapfile, theirs, theirs + ".map")
            open(d.log, "w").close()
            wall, _ = spinchk()
            report("spinchk, first run", wall, mine)
            shutil.copyfile(mine, theirs)
            shutil.copyfile(d.mapfile, theirs + ".map")
            wall, out = spinchk()
            if b"\nResuming: " not in out:
                raise SystemExit("spinchk did not resume: %r" % out[:1000])
            report("spinchk, resumed", wall, mine)
            start = time.monotonic()
            subprocess.run(["ddrescue", "-d", "-r1", "-b%d" % lay.sector, d.device, theirs,
                            theirs + ".map"], stdin=subprocess.DEVNULL, check=True,
                           capture_output=True)
            report("ddrescue -d -r1, same mapfile", time.monotonic() - start, theirs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
