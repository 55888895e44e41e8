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

    def test_reads_do_not_wait_for_a_slow_image(self):
        # One bad sector in the middle of 40 tracks of cylinders 1 to 5: the
        # sector phase reads some 1,200 single sectors. The image lies on a
        # disk whose every write takes 20 ms: pieces read while a write is
        # on its way wait in the queue and go to the image together.
        size = 7 * CYL
        image, content = self.source(size, seed=7)
        bad = [(c * SPC + t * 32 + 16, c * SPC + t * 32 + 16)
               for c in range(1, 6) for t in range(0, 64, 8)]
        bad_sectors = {a for a, _ in bad}
        target = os.path.join(self.dir, "target.img")
        with open(target, "wb") as f:
            f.truncate(size)
        log = os.path.join(self.dir, "reads.log")
        writes_log = os.path.join(self.dir, "writes.log")
        with faultlib.fault_disk(image, bad=faultlib.sector_ranges(bad), read_log=log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev, \
                faultlib.fault_disk(target, write_delay_ms=20, write_log=writes_log) as dump:
            status, out = devlib.run_spinchk([dev, dump], timeout=300)
        # The mapfile has no place beside the fault disk's one file.
        self.assertIn(b"Failed to save mapfile", out)
        self.assertIn(devlib.rescue_summary_line(5, 5 * SPC - len(bad), len(bad), 0), out)
        got = read_file(target)
        for s in range(size // 512):
            want = bytes(512) if s in bad_sectors else content[s * 512:(s + 1) * 512]
            if got[s * 512:(s + 1) * 512] != want:
                self.fail("sector %d of the image is wrong" % s)
        singles = [r for r in faultlib.reads(log) if r[1] == 512 and r[2]]
        rescue_writes = [w for w in faultlib.writes(writes_log) if CYL <= w[0] < 6 * CYL]
        self.assertGreater(len(singles), 1000)
        self.assertLess(len(rescue_writes), len(singles) // 5, (len(rescue_writes), len(singles)))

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
