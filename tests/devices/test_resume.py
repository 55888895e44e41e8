"""A second run goes on from the mapfile beside the image: on the fault disk
with its read log, it reads no sector that the mapfile claims, finishes the
image to the source's bytes but for exactly the bad sectors, and together
with a run killed on the way reads at most one cylinder more than one run
that was never stopped. The same from a mapfile of GNU ddrescue. A mapfile
that does not fit is refused before anything is read or written, and one
with nothing left to do reads nothing.

The loop device over the fault disk uses direct I/O, so its read log shows
the program's reads as they were made."""

import os
import re
import subprocess
import unittest

import devlib
import faultlib
import maplib
import test_mapfile
import test_rescue
from test_terminal import TerminalRun

RUN_TIMEOUT = 300


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def bytes_read(reads):
    return sum(length for _, length, _ in reads)


class ResumeTest(test_mapfile.InterruptedRunTest):
    """The slow disk of the interrupted runs: seven cylinders of 1 MiB, bad
    sectors in cylinders 1 and 5, a save due after cylinder 4."""

    # Its own tests are the interrupted runs' module's.
    test_kill_at_any_point_leaves_a_mapfile_ddrescue_finishes = None
    test_key_stop_leaves_the_rest_untried = None

    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "reads.log")
        self.bad = test_mapfile.sector_set(self.BAD)

    def disk(self, slow=True):
        return faultlib.fault_disk(self.image, bad=faultlib.sector_ranges(self.BAD),
                                   slow=self.SLOW if slow else (),
                                   bad_delay_ms=self.BAD_DELAY_MS, read_log=self.log)

    def reads(self):
        """The reads logged since the last call (the log is emptied)."""
        reads = faultlib.reads(self.log)
        open(self.log, "w").close()
        return reads

    def fresh(self):
        devlib.remove_image(self.dump_path)

    def run_to_the_end(self, dev):
        """One run on `dev` without a terminal; returns (status, output)."""
        return devlib.run_spinchk([dev, self.dump_path], timeout=RUN_TIMEOUT)

    def killed_run(self, dev, pattern):
        """Runs on a terminal until `pattern` (or a callable saying so), then
        kill -9."""
        self.fresh()
        self.reads()
        with TerminalRun([dev, self.dump_path]) as run:
            m = run.wait_for(rb"(\d+)KB\) total \n", timeout=60)
            self.assertEqual(int(m.group(1)), self.SIZE // 1024, run.text()[-600:])
            run.wait_for_point(pattern, timeout=120)
            self.kill(run)
            return run.text()

    def check_finished(self, out):
        """The image is the source's but for the bad sectors (zeros), the
        mapfile finished with exactly those as '-'."""
        self.assertEqual(out.count(devlib.EXIT_PROMPT_LINE), 1, out[-2000:])
        self.check_image(self.dump_path, self.geo, self.source_bytes, self.bad)
        _, phase, blocks = maplib.parse(self.map_path)
        self.assertEqual(phase, "+")
        self.assertEqual(maplib.ranges(blocks, "-"),
                         [(a * 512, (b + 1) * 512) for a, b in test_rescue.runs_of(self.bad)])
        self.assertEqual({s for _, _, s in blocks}, {"+", "-"})

    def check_no_claimed_read(self, reads, claimed):
        for offset, length, _ in reads:
            for first, end in claimed:
                self.assertFalse(offset < end and first < offset + length,
                                 "read %d+%d, which the mapfile claimed" % (offset, length))

    def test_resume_after_a_kill_reads_only_what_is_left(self):
        points = (
            ("during the scan, after a save", self.map_claims_something),
            ("just after a failed read",
             rb"\*\*\*\* Failed to read +%d \*\*\*\*\n" % (5 * self.SPC)),
            ("during the rescue's tracks",
             rb"Rescuing tracks \d+/\d+: 2 cylinder\(s\) left, [1-9]"),
            ("during the rescue's sectors",
             rb"Rescuing sectors \d+/\d+: 2 cylinder\(s\) left, [1-9]"),
        )
        with self.disk() as disk, devlib.loop_device(disk, direct_io=True) as dev:
            self.fresh()
            self.reads()
            status, out = self.run_to_the_end(dev)
            self.assertEqual(status, 0, out[-2000:])
            whole = bytes_read(self.reads())
            for name, pattern in points:
                with self.subTest(name):
                    self.killed_run(dev, pattern)
                    first = self.reads()
                    _, _, at_kill = maplib.parse(self.map_path)
                    claimed = maplib.ranges(at_kill, "+")
                    status, out = self.run_to_the_end(dev)
                    self.assertEqual(status, 0, out[-2000:])
                    self.assertIn(devlib.mapfile_mode_line(self.map_path.encode()) + b"Resuming: ",
                                  out)
                    second = self.reads()
                    self.check_no_claimed_read(second, claimed)
                    self.check_finished(out)
                    self.assertLessEqual(bytes_read(first) + bytes_read(second),
                                         whole + self.CYL,
                                         "%d bytes read by the killed run, %d by the resumed one, "
                                         "%d by one whole run" % (bytes_read(first),
                                                                  bytes_read(second), whole))

    def test_a_finished_image_reads_nothing(self):
        with self.disk(slow=False) as disk, devlib.loop_device(disk, direct_io=True) as dev:
            self.fresh()
            status, out = self.run_to_the_end(dev)
            self.assertEqual(status, 0, out[-2000:])
            image_before = read_bytes(self.dump_path)
            self.reads()
            status, out = self.run_to_the_end(dev)
            self.assertEqual(self.reads(), [])
        self.assertEqual(status, 0, out[-2000:])
        self.assertIn(devlib.resuming_line(self.SIZE - 512 * len(self.bad), 512 * len(self.bad),
                                           0, 0), out)
        # The verdict of what the mapfile holds; the rescue has nothing to read
        # and lists the unreadable sectors.
        self.assertIn(devlib.verdict(2)[:-len(devlib.EXIT_PROMPT_LINE)], out)
        self.assertIn(b"Rescue: 2 failed cylinder(s), 0 sector(s) rescued, %d sector(s) "
                      b"unreadable, 0 cylinder(s) not reached\n" % len(self.bad), out)
        self.assertEqual(read_bytes(self.dump_path), image_before)
        self.check_finished(out)

    def test_ddrescue_begins_spinchk_finishes(self):
        test_mapfile.require_ddrescue()
        with self.disk(slow=False) as disk, devlib.loop_device(disk, direct_io=True) as dev:
            self.fresh()
            p = subprocess.run(["ddrescue", "-d", "-n", dev, self.dump_path, self.map_path],
                               capture_output=True, timeout=RUN_TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)
            _, _, blocks = maplib.parse(self.map_path)
            self.assertTrue({s for _, _, s in blocks} - {"+"}, blocks)  # something left
            self.reads()
            status, out = self.run_to_the_end(dev)
            self.assertEqual(status, 0, out[-2000:])
            self.check_no_claimed_read(self.reads(), maplib.ranges(blocks, "+"))
        self.assertIn(b"Resuming: ", out)
        self.check_finished(out)

    def test_every_other_cylinder_left_onto_a_slow_image(self):
        # Cylinders 0, 2, 4 and 6 are left, so each is read into the buffer
        # the one before it is still being written from: the image lies on a
        # disk whose every write takes 20 ms, and must come out whole.
        # Cylinders 1, 3 and 5 are claimed, and already in the image.
        CYL = self.CYL
        target = os.path.join(self.dir, "target.img")
        held = bytearray(self.source_bytes)
        for c in (0, 2, 4, 6):
            held[c * CYL:(c + 1) * CYL] = bytes(CYL)
        with open(target, "wb") as f:
            f.write(held)
        lines = ["# Mapfile. Every other cylinder left.", "0x00000000     ?               1"]
        for c in range(7):
            lines.append("0x%08X  0x%08X  %s" % (c * CYL, CYL, "?" if c % 2 == 0 else "+"))
        with self.disk(slow=False) as disk, devlib.loop_device(disk, direct_io=True) as dev, \
                faultlib.fault_disk(target, write_delay_ms=20) as slow_image:
            self.fresh()
            os.symlink(slow_image, self.dump_path)
            with open(self.map_path, "w") as f:
                f.write("\n".join(lines) + "\n")
            self.reads()
            status, out = self.run_to_the_end(dev)
            self.assertEqual(status, 0, out[-2000:])
            self.assertIn(b"Resuming: ", out)
            read = {offset // CYL for offset, _, _ in self.reads()}
            self.assertEqual(read, {0, 2, 4, 6})
        got = read_bytes(target)
        for c in range(7):
            if got[c * CYL:(c + 1) * CYL] != self.source_bytes[c * CYL:(c + 1) * CYL]:
                self.fail("cylinder %d of the image is not the drive's" % c)

    def test_mapfile_that_does_not_fit_is_refused(self):
        other_image, _ = self.source(self.SIZE, seed=2)
        with self.disk(slow=False) as disk, devlib.loop_device(disk, direct_io=True) as dev, \
                devlib.loop_device(other_image, direct_io=True) as other:
            self.fresh()
            status, out = self.run_to_the_end(other)
            self.assertEqual(status, 0, out[-2000:])
            made_on_other = read_bytes(self.map_path)
            self.assertIn(b"\n# Drive: ", made_on_other)
            size = b"0 ?\n0 %d +\n" % (self.SIZE - 512)
            cases = (
                ("another size", size, self.SIZE,
                 b"it covers %d bytes, the drive has %d" % (self.SIZE - 512, self.SIZE)),
                ("not a mapfile", b"0x0 ?\n0x0 0x100000 +\ngarbage\n", self.SIZE,
                 b"it cannot be parsed: line 3: bad block line"),
                ("image shorter than its claims", b"0 ?\n0 %d +\n" % self.SIZE, self.SIZE - 4096,
                 b"its '+' areas reach byte %d, the image holds %d bytes"
                 % (self.SIZE, self.SIZE - 4096)),
                ("another drive's", made_on_other, self.SIZE, b"it was made on drive '"),
            )
            for name, text, image_size, why in cases:
                with self.subTest(name):
                    image = bytes([7]) * image_size

                    with open(self.dump_path, "wb") as f:
                        f.write(image)
                    with open(self.map_path, "wb") as f:
                        f.write(text)
                    self.reads()
                    status, out = devlib.run_spinchk([dev, self.dump_path], timeout=RUN_TIMEOUT)
                    self.assertEqual(status, 1, out)
                    name = self.map_path.encode()
                    refused = devlib.mapfile_refused_line(name, why)[:-1]
                    self.assertRegex(out, re.escape(devlib.mapfile_mode_line(name) + refused) +
                                     rb"[^\n]*\n" + re.escape(devlib.mapfile_left_alone_line(name))
                                     + b"$")
                    self.assertEqual(self.reads(), [])
                    self.assertTrue(read_bytes(self.dump_path) == image)
                    self.assertEqual(read_bytes(self.map_path), text)


if __name__ == "__main__":
    unittest.main()
