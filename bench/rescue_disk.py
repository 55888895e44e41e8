"""The disk of the scattered-sector rescues (bench/scattered.py for bench.py's
rescue rows, bench/rescue_io_bench.py): a layout's image of random data served
through the fault disk (tests/faultdisk), every read that touches a bad sector
failing after the per-read delay, with a read log, attached as a loop device
with direct I/O; and one rescue of it, by spinchk or by ddrescue -d, into a
fresh output beside the source, on rescue_bench.py's helpers (its spinchk
run, its watch of the 99 % point, its count of the sectors an output holds,
its check of every '+' byte)."""

import contextlib
import os
import subprocess
import time

from benchlib import make_random_image
import rescue_bench

devlib, faultlib = rescue_bench.devlib, rescue_bench.faultlib


class RescueDisk:
    """The disk of layout lay in work (its files named after the layout),
    each failed read taking delay_ms (the layout's own delay when None). A
    context: the fault disk is mounted and the device attached inside it."""

    def __init__(self, work, lay, delay_ms=None):
        self.lay = lay
        self.delay_ms = lay.delay if delay_ms is None else delay_ms
        path = lambda what: os.path.join(work, "%s-%s" % (lay.name, what))  # noqa: E731
        self.source_path = path("source.img")
        make_random_image(self.source_path, lay.size)
        with open(self.source_path, "rb") as f:
            self.source = f.read()
        self.log = path("reads.log")
        self.output = path("out.img")
        self.mapfile = self.output + ".map"
        self.stack = None
        self.device = None

    def __enter__(self):
        # A loop device that fails to attach still unmounts the fault disk.
        with contextlib.ExitStack() as stack:
            faults = dict(self.lay.fault_args(), bad_delay_ms=self.delay_ms)
            disk = stack.enter_context(faultlib.fault_disk(self.source_path, read_log=self.log,
                                                           **faults))
            self.device = stack.enter_context(devlib.loop_device(
                disk, sector_size=self.lay.sector, read_only=True, direct_io=True))
            self.stack = stack.pop_all()
        return self

    def __exit__(self, *exc):
        self.stack.close()

    def describe(self):
        delay = "%d ms per failed read" % self.delay_ms if self.delay_ms else "no delay"
        return "%d MiB, %d scattered bad sectors, %s, on %s" % (
            self.lay.size >> 20, len(self.lay.bad), delay, self.device)

    def rescue(self, spinchk=None, image=True):
        """One run into a fresh output: spinchk DEV IMAGE by the binary given
        (spinchk DEV without image), else ddrescue -d -bSECTOR -q DEV OUT MAP.
        A dict of its wall and CPU seconds, the reads the disk served and
        failed, the still-readable sectors in the output ("intact", None
        without one), the seconds until 99 % of them were there ("t99", None
        if the watch never saw it) and what spinchk printed ("out")."""
        rescue_bench.remove(self.output, self.mapfile)
        open(self.log, "w").close()
        watch = None
        if image:
            watch = rescue_bench.Watch(self.output, None, self.source, self.lay)
            watch.start()
        before = os.times()
        start = time.monotonic()
        out = b""
        try:
            if spinchk:
                _, out, _ = rescue_bench.spinchk_run(spinchk, self.device,
                                                     [self.output] if image else [],
                                                     self.lay.size)
            else:
                subprocess.run(["ddrescue", "-d", "-b%d" % self.lay.sector, "-q", self.device,
                                self.output, self.mapfile], stdin=subprocess.DEVNULL,
                               check=True, capture_output=True)
            wall = time.monotonic() - start
        finally:
            if watch:
                watch.stop.set()
                watch.join()
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system -
                                                              before.children_system)
        if spinchk and image:
            rescue_bench.check_plus_true(self.mapfile, self.output, self.source)
        reads = faultlib.reads(self.log)
        intact = rescue_bench.Intact(self.source, self.lay).count(self.output) if image else None
        rescue_bench.remove(self.output, self.mapfile)
        return {"wall": wall, "cpu": cpu, "reads": len(reads),
                "failed": sum(not ok for _, _, ok in reads), "intact": intact,
                "t99": watch.t_99 if watch else None, "out": out}
