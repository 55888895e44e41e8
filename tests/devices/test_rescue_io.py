"""The rescue's writes on real devices: the reads go to the image through the
writer thread, a kill -9 in the middle of the rescue loses at most about the
last second of reads and leaves a mapfile that claims only what the image
holds, and a file system that fills up during the scan and the rescue is
told as the cylinders the image misses, each once."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import devlib
import faultlib
import maplib
import test_dump
from devlib import read_file

SPC = 64 * 32                # 1 MiB cylinders of 32-sector tracks
CYL = SPC * 512
TRACK = 32 * 512


def covered(ranges, first, end):
    """Whether the byte range first..end lies inside one of the ranges."""
    return any(a <= first and end <= b for a, b in ranges)


class RescueWritesTest(unittest.TestCase):

    def setUp(self):
        devlib.require_root()
        devlib.require(os.access(devlib.SPINCHK, os.X_OK), "needs the binary: " + devlib.SPINCHK)
        self.dir = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def source(self, size, seed=5):
        path = os.path.join(self.dir, "source.img")
        devlib.make_image(path, size, pattern="random", seed=seed)
        return path, read_file(path)

    def test_kill_during_the_tracks_loses_at_most_about_a_second_of_reads(self):
        # Seven cylinders, five of them failed by one bad sector each: the
        # rescue reads their 320 tracks at 20 ms a read, 6.4 s of tracks.
        size = 7 * CYL
        image, content = self.source(size)
        bad = [(c * SPC + 700, c * SPC + 700) for c in range(1, 6)]
        slow = [(CYL, 5 * CYL, 20)]
        log = os.path.join(self.dir, "reads.log")
        dump = os.path.join(self.dir, "image.raw")
        with faultlib.fault_disk(image, bad=faultlib.sector_ranges(bad), slow=slow,
                                 read_log=log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            proc = subprocess.Popen([devlib.SPINCHK, dev, dump], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            out = b""
            deadline = time.monotonic() + 60
            while b"Rescuing tracks" not in out and time.monotonic() < deadline:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
            self.assertIn(b"Rescuing tracks", out)
            time.sleep(3)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        got = read_file(dump)
        parsed = maplib.check_claims(self, dump + ".map", got, content)
        self.assertIsNotNone(parsed)
        claimed = maplib.ranges(parsed[2], "+")
        # The rescue's reads are those after the scan's last cylinder read;
        # the good ones whose bytes the mapfile does not claim are lost.
        reads = faultlib.reads(log, with_delays=True)
        last_scan = max(i for i, (offset, length, _, _) in enumerate(reads)
                        if offset == 6 * CYL or length > TRACK)
        rescue = reads[last_scan + 1:]
        self.assertGreater(len(rescue), 60, "the kill came too early to tell")
        self.assertLess(len(rescue), 320, "the kill came after the tracks")
        lost = [(o, n, ms) for o, n, ok, ms in rescue if ok and not covered(claimed, o, o + n)]
        lost_ms = sum(ms for _, _, ms in lost)
        # A second of reading, and the save's own time, at the most.
        self.assertLessEqual(lost_ms, 1500, (len(lost), len(rescue)))
        self.assertGreater(len(rescue) - len(lost), 0, "nothing of the rescue was saved")

    def test_a_file_system_that_fills_counts_each_missing_cylinder_once(self):
        # Seven 1 MiB cylinders, four of them failed, onto a tmpfs that holds
        # about five: the scan's writes fill it, and the rescue's writes of
        # the failed cylinders fail too, each of them in many pieces.
        size = 7 * CYL
        image, content = self.source(size, seed=6)
        bad = [(c * SPC + 100, c * SPC + 100) for c in (1, 3, 5, 6)]
        bad_sectors = {a for a, _ in bad}
        with faultlib.fault_disk(image, bad=faultlib.sector_ranges(bad)) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev, \
                test_dump.mounted("tmpfs", "tmpfs", "size=%d" % (5 * CYL + 300 * 1024)) as fs:
            dump = os.path.join(fs, "image.raw")
            status, out = devlib.run_spinchk([dev, dump], timeout=120)
            got = read_file(dump)
            parsed = maplib.check_claims(self, dump + ".map", got, content)
        self.assertEqual(status, 1, out[-1500:])
        self.assertEqual(out.count(b"Failed to write dump file at offset"), 1, out[-1500:])
        m = re.search(rb"\n(\d+) cylinder\(s\) missing from the dump file\n", out)
        self.assertIsNotNone(m, out[-1500:])
        # The cylinders of which a readable sector is not in the image.
        missing = set()
        for s in range(size // 512):
            if s not in bad_sectors and got[s * 512:(s + 1) * 512] != content[s * 512:
                                                                             (s + 1) * 512]:
                missing.add(s // SPC)
        self.assertEqual(int(m.group(1)), len(missing), out[-1500:])
        self.assertGreaterEqual(len(missing), 3, "the file system was not small enough")
        self.assertIsNotNone(parsed)


if __name__ == "__main__":
    unittest.main()
