"""bench.py's rescue rows: single bad sectors scattered over a fault disk,
rescued by spinchk (its dump: the scan, then the rescue's phases) and by
ddrescue -d -b512, on rescue_disk.py's disk and its one rescue.

The disk (tests/faultdisk) serves an image of random data, every read that
touches a bad sector failing after `delay_ms`, attached as a loop device with
direct I/O; the bad sectors are drawn with a fixed seed, so every run and
every round sees the same ones."""

from rescue_disk import RescueDisk
import rescue_layouts


class Scattered(RescueDisk):
    def __init__(self, work, size, count, delay_ms, seed=29):
        super().__init__(work, rescue_layouts.scattered(size, count, delay_ms, seed))

    def run(self, tool, spinchk):
        """One rescue into a fresh output: a dict of its wall s, the reads the
        disk served and failed, the sectors missing from the output (the bad
        ones too), and the seconds until 99 % of the readable sectors were in
        it."""
        got = self.rescue(spinchk if tool == "spinchk" else None)
        return {"wall": got["wall"], "reads": got["reads"], "failed": got["failed"],
                "missing": self.lay.total - got["intact"], "t99": got["t99"]}
