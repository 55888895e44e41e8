"""The fault disk's run-time faults, read straight from its FUSE file: the
ground that the rescue and map tests stand on."""

import contextlib
import errno
import os
import shutil
import time
import unittest

import devlib
import faultlib

SECTOR = 512


@contextlib.contextmanager
def opened(disk):
    """The disk's file open for reading; closed before the disk unmounts."""
    fd = os.open(disk, os.O_RDONLY)
    try:
        yield fd
    finally:
        os.close(fd)


class FaultDiskTest(unittest.TestCase):

    def setUp(self):
        devlib.require(os.geteuid() == 0 or shutil.which("fusermount3") is not None,
                       "needs root or fusermount3 to mount the fault disk")
        self.dir = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.image = os.path.join(self.dir, "disk.img")
        devlib.make_image(self.image, 64 * SECTOR)
        with open(self.image, "rb") as f:
            self.data = f.read()

    def outcome(self, fd, sector, count=1):
        """The bytes of sectors [sector, sector + count), or the errno."""
        try:
            got = os.pread(fd, count * SECTOR, sector * SECTOR)
        except OSError as e:
            return e.errno
        self.assertEqual(got, self.data[sector * SECTOR:(sector + count) * SECTOR], sector)
        return "ok"

    def test_bad_ranges_follow_the_file_while_mounted(self):
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file, faultlib.sector_ranges([(10, 12)]))
        with faultlib.fault_disk(self.image, bad=[(40 * SECTOR + 7, 1)],
                                 bad_file=bad_file) as disk, \
                opened(disk) as fd:
            # (bad ranges in the file or None when it is missing, gone) ->
            # expected outcome of each probe (first sector, count).
            probes = [(9, 1), (10, 1), (12, 1), (13, 1), (9, 2), (20, 1), (40, 1), (39, 1)]
            steps = [
                ([(10, 12)], False, ["ok", 5, 5, "ok", 5, "ok", 5, "ok"]),
                # Worse: a second range; sector 10 now reads (a disk can
                # also get better), the command line's range stays bad.
                ([(11, 12), (20, 20)], False, ["ok", "ok", 5, "ok", "ok", 5, 5, "ok"]),
                (None, False, ["ok", "ok", "ok", "ok", "ok", "ok", 5, "ok"]),
                ([], True, [5] * len(probes)),
                ([], False, ["ok", "ok", "ok", "ok", "ok", "ok", 5, "ok"]),
            ]
            for runs, gone, expected in steps:
                with self.subTest(runs=runs, gone=gone):
                    if runs is None:
                        os.remove(bad_file)
                    else:
                        faultlib.set_bad_file(bad_file, faultlib.sector_ranges(runs), gone=gone)
                    self.assertEqual([self.outcome(fd, s, n) for s, n in probes], expected)

    def test_delays_strike_only_where_asked(self):
        log = os.path.join(self.dir, "reads.log")
        bad = faultlib.sector_ranges([(5, 5)])
        slow = [(30 * SECTOR, 2 * SECTOR, 70), (31 * SECTOR, SECTOR, 90)]
        with faultlib.fault_disk(self.image, bad=bad, bad_delay_ms=300, slow=slow, delay_ms=2,
                                 read_log=log) as disk, opened(disk) as fd:
            started = time.monotonic()
            self.assertEqual(self.outcome(fd, 5), 5)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
            for sector in (4, 6, 29, 30, 31, 32):
                self.assertEqual(self.outcome(fd, sector), "ok")
        # Each read's delay as the disk gave it: every read 2 ms, a failed
        # one 300 more, a slow one the longest of the slow ranges it touches.
        got = [(offset // SECTOR, served, ms)
               for offset, _, served, ms in faultlib.reads(log, with_delays=True)]
        self.assertEqual(got, [(5, False, 302), (4, True, 2), (6, True, 2), (29, True, 2),
                               (30, True, 72), (31, True, 92), (32, True, 2)])
        self.assertEqual(faultlib.failed_reads(log), 1)

    def test_a_decaying_range_dies_once_the_reads_pass_its_trigger(self):
        # Sectors 10-19 go bad from the first read at or past sector 40 on,
        # reads before it included in nothing; a gone disk may answer with
        # a gone disk's error instead of EIO.
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file)
        with faultlib.fault_disk(self.image, bad_file=bad_file,
                                 decay=[(40 * SECTOR, 10 * SECTOR, 10 * SECTOR)]) as disk, \
                opened(disk) as fd:
            self.assertEqual([self.outcome(fd, s) for s in (10, 19, 39)], ["ok"] * 3)
            self.assertEqual(self.outcome(fd, 40), "ok")
            self.assertEqual([self.outcome(fd, s) for s in (9, 10, 19, 20)],
                             ["ok", errno.EIO, errno.EIO, "ok"])
            for gone, code in (("enodev", errno.ENODEV), ("enxio", errno.ENXIO),
                               ("enomedium", errno.ENOMEDIUM), (True, errno.EIO)):
                with self.subTest(gone=gone):
                    faultlib.set_bad_file(bad_file, gone=gone)
                    self.assertEqual(self.outcome(fd, 0), code)


if __name__ == "__main__":
    unittest.main()
