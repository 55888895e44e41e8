#!/usr/bin/env python3
"""The rescue's image writes, side by side with ddrescue on the fault disk.

Run as root from the repository after a build:
`sudo python3 bench/rescue_io_bench.py` (options: --cases, --size-mb,
--busy-mb, --spinchk, --before). Cases, each in one run:

  scattered  rescue_bench.py's "scatter" layout, one bad sector per 52 KiB
             (20,000 on 1 GiB) over a fault disk, no delay:
             spinchk DEV IMAGE, spinchk DEV (no image) and
             ddrescue -d -b512 DEV OUT MAP; wall time, CPU time (user +
             system of the process), reads, sectors missing, the time until
             99 % of the readable sectors were in the image.
  busy       the same layout (--busy-mb) rescued by spinchk four times,
             quiet and with a writer busy on the image's file system (dd of
             4 MiB blocks with fsync, in a loop) by turns: the wall times
             and their ratio (the CPU column of a busy run counts dd's too).
  kill       the rescue killed (SIGKILL) 2 s into its tracks, on a disk
             whose track reads take 20 ms: the mapfile's claims checked
             against the image, and the good reads it does not claim
             counted, with their time on the disk.

--before names another spinchk (an earlier build) to run beside this one.
"""

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib import ROOT, make_random_image  # noqa: E402
import rescue_bench  # noqa: E402
from rescue_disk import RescueDisk  # noqa: E402

devlib, faultlib = rescue_bench.devlib, rescue_bench.faultlib
SECTOR = 512


def timed(cmd, **kw):
    """Runs cmd; (wall s, CPU s of the child, stdout bytes)."""
    before = os.times()
    start = time.monotonic()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, **kw)
    wall = time.monotonic() - start
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    return wall, cpu, p.stdout


def scattered_case(args, work):
    with RescueDisk(work, rescue_bench.layout("scatter", scatter_mb=args.size_mb)) as d:
        print("scattered: %s" % d.describe(), flush=True)
        tools = [("spinchk", args.spinchk, True), ("spinchk, no image", args.spinchk, False)]
        if args.before:
            tools.insert(1, ("spinchk before", args.before, True))
        tools.append(("ddrescue", None, True))
        print("| tool | wall s | CPU s | reads | failed | missing | 99 % in image s | output |")
        print("|---|---|---|---|---|---|---|---|")
        for name, binary, image in tools:
            got = d.rescue(binary, image)
            print("| %s | %.1f | %.1f | %d | %d | %s | %s | %s |" % (
                name, got["wall"], got["cpu"], got["reads"], got["failed"],
                d.lay.readable - got["intact"] if image else "-",
                "-" if got["t99"] is None else "%.1f" % got["t99"],
                "%.1f MB" % (len(got["out"]) / 1e6) if binary is not None else "-"), flush=True)


class BusyWriter(threading.Thread):
    """Writes 4 MiB blocks with fsync into a file of its own, over and over."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            subprocess.run(["dd", "if=/dev/zero", "of=" + self.path, "bs=4M", "count=64",
                            "conv=fsync", "status=none"])
        os.unlink(self.path)


def busy_case(args, work):
    with RescueDisk(work, rescue_bench.layout("scatter", scatter_mb=args.busy_mb)) as d:
        print("busy: %s, the image on %s" % (d.describe(), work), flush=True)
        print("| spinchk | load | wall s | CPU s |")
        print("|---|---|---|---|")
        runs = [("this", args.spinchk)] + ([("before", args.before)] if args.before else [])
        for name, binary in runs:
            walls = {}
            for load in ("quiet", "busy", "quiet", "busy"):
                rescue_bench.remove(d.output, d.mapfile)
                writer = None
                if load == "busy":
                    writer = BusyWriter(os.path.join(work, "busy.bin"))
                    writer.start()
                    time.sleep(1)
                wall, cpu, out = timed([binary, d.device, d.output])
                if writer:
                    writer.stop.set()
                    writer.join()
                walls.setdefault(load, []).append(wall)
                print("| %s | %s | %.1f | %.1f |" % (name, load, wall, cpu), flush=True)
            print("%s: busy / quiet = %.2f (best of two each)" % (
                name, min(walls["busy"]) / min(walls["quiet"])), flush=True)
            rescue_bench.remove(d.output, d.mapfile)


def kill_case(args, work):
    spc, cyl, track = 64 * 32, 64 * 32 * SECTOR, 32 * SECTOR
    size = 7 * cyl
    source = os.path.join(work, "kill-source.img")
    make_random_image(source, size)
    with open(source, "rb") as f:
        content = f.read()
    bad = faultlib.sector_ranges([(c * spc + 700, c * spc + 700) for c in range(1, 6)])
    log = os.path.join(work, "kill-reads.log")
    out_path = os.path.join(work, "kill-out.img")
    print("kill: 7 MiB, 5 failed cylinders, 20 ms a read, SIGKILL 2 s into the tracks")
    print("| spinchk | rescue reads before the kill | good reads lost | their time ms |")
    print("|---|---|---|---|")
    runs = [("this", args.spinchk)] + ([("before", args.before)] if args.before else [])
    for name, binary in runs:
        rescue_bench.remove(out_path, out_path + ".map")
        with faultlib.fault_disk(source, bad=bad, slow=[(cyl, 5 * cyl, 20)],
                                 read_log=log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            rescue_bench.spinchk_run(binary, dev, [out_path], size, kill_after=2)
        claimed = rescue_bench.plus_ranges(out_path + ".map")
        rescue_bench.check_plus_true(out_path + ".map", out_path, content)
        reads = faultlib.reads(log, with_delays=True)
        last_scan = max(i for i, (o, n, _, _) in enumerate(reads) if o == 6 * cyl or n > track)
        rescue = reads[last_scan + 1:]
        lost = [ms for o, n, ok, ms in rescue
                if ok and not any(a <= o and o + n <= a + s for a, s in claimed)]
        print("| %s | %d | %d | %d |" % (name, len(rescue), len(lost), sum(lost)), flush=True)
        rescue_bench.remove(out_path, out_path + ".map")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default="kill,busy,scattered")
    ap.add_argument("--size-mb", type=int, default=1024, help="of the scattered case")
    ap.add_argument("--busy-mb", type=int, default=256, help="of the busy case")
    ap.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    ap.add_argument("--before", default=None)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-rescue-io"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (loop devices, FUSE)")
    if shutil.which("ddrescue") is None:
        raise SystemExit("needs ddrescue (Debian package gddrescue)")
    os.makedirs(args.work, exist_ok=True)
    try:
        for case in args.cases.split(","):
            {"scattered": scattered_case, "busy": busy_case, "kill": kill_case}[case](args,
                                                                                    args.work)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
