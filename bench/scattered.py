"""bench.py's rescue rows: single bad sectors scattered over a fault disk,
rescued by spinchk (its dump: the scan, then the rescue's phases) and by
ddrescue -d -b512, on rescue_bench.py's helpers (its runs, its count of the
sectors an output holds, its watch of the 99 % point).

The disk (tests/faultdisk) serves an image of random data, every read that
touches a bad sector failing after `delay_ms`, attached as a loop device with
direct I/O; the bad sectors are drawn with a fixed seed, so every run and
every round sees the same ones."""

import contextlib
import os
import random
import subprocess
import time

from benchlib import make_random_image
import rescue_bench
import rescue_layouts

devlib, faultlib = rescue_bench.devlib, rescue_bench.faultlib
SECTOR = 512
SPC = rescue_layouts.SPT * rescue_layouts.TPC  # sectors a cylinder of the loop device holds


class Scattered:
    def __init__(self, work, size, count, delay_ms, seed=29):
        size = size // SECTOR * SECTOR
        total = size // SECTOR
        # Not in the first cylinder, where the drive's boot sector lies.
        bad = sorted(random.Random(seed).sample(range(SPC, total), count))
        self.lay = rescue_layouts.Layout("scattered", size, SECTOR, [(b, b) for b in bad],
                                       delay_ms)
        self.size, self.total, self.count, self.delay_ms = size, total, count, delay_ms
        self.source_path = os.path.join(work, "scattered-source.img")
        make_random_image(self.source_path, self.size)
        with open(self.source_path, "rb") as f:
            self.source = f.read()
        self.bad_file = os.path.join(work, "scattered.bad")
        faultlib.set_bad_file(self.bad_file, faultlib.sector_ranges(self.lay.runs))
        self.log = os.path.join(work, "scattered-reads.log")
        self.output = os.path.join(work, "scattered-out.img")
        self.stack = None
        self.device = None

    def __enter__(self):
        self.stack = contextlib.ExitStack()
        disk = self.stack.enter_context(faultlib.fault_disk(
            self.source_path, bad_file=self.bad_file, bad_delay_ms=self.delay_ms,
            read_log=self.log))
        self.device = self.stack.enter_context(
            devlib.loop_device(disk, read_only=True, direct_io=True))
        return self

    def __exit__(self, *exc):
        self.stack.close()

    def describe(self):
        return "%d MiB, %d scattered bad sectors, %d ms per failed read, on %s" % (
            self.size >> 20, self.count, self.delay_ms, self.device)

    def run(self, tool, spinchk):
        """One rescue into a fresh output: a dict of its wall s, the reads the
        disk served and failed, the sectors missing from the output, and the
        seconds until 99 % of the readable sectors were in it."""
        rescue_bench.remove(self.output, self.output + ".map")
        open(self.log, "w").close()
        watch = rescue_bench.Watch(self.output, None, self.source, self.lay)
        watch.start()
        start = time.monotonic()
        try:
            if tool == "spinchk":
                rescue_bench.spinchk_run(spinchk, self.device, [self.output], self.size)
            else:
                subprocess.run(["ddrescue", "-d", "-b512", "-q", self.device, self.output,
                                self.output + ".map"], check=True, capture_output=True)
            wall = time.monotonic() - start
        finally:
            watch.stop.set()
            watch.join()
        if tool == "spinchk":
            rescue_bench.check_plus_true(self.output + ".map", self.output, self.source)
        reads = faultlib.reads(self.log)
        missing = self.total - rescue_bench.Intact(self.source, self.lay).count(self.output)
        rescue_bench.remove(self.output, self.output + ".map")
        return {"wall": wall, "reads": len(reads), "failed": sum(not ok for _, _, ok in reads),
                "missing": missing, "t99": watch.t_99}
