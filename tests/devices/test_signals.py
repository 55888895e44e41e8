"""SIGINT, SIGTERM and SIGHUP during a dump of the slow fault disk, at ten
points of the run: each stops it after the read at hand, as a key does; the
image then holds everything read, the mapfile claims exactly that, the
terminal gets its settings back and the process ends by the signal. GNU
ddrescue then finishes each image to the source's bytes.

The run is on a pseudo-terminal; every point is reached by waiting for the
program's own output (a progress text, a failure line, the rescue's n-th
progress text), and every read is slowed, so the signal always meets the
read after the one whose text was seen. What the fault disk had served
before the signal (its read log) must all be in the image."""

import os
import re
import signal
import time
import unittest

import devlib
import faultlib
import maplib
import terminallib
import test_mapfile
import test_rescue

READ_DELAY_MS = 40
SECTOR = 512
SPT, TPC = 32, 64          # the layer's geometry of a small loop device
SPC = SPT * TPC            # 1 MiB cylinders
CYLINDERS = 6
# Cylinder 2: a bad area in the middle of its track 3, so that the rescue
# reads forward, backward and between; cylinder 4: one bad sector.
BAD_RUNS = [(2 * SPC + 100, 2 * SPC + 104), (4 * SPC + 500, 4 * SPC + 500)]
FAILED_CYLINDERS = (2, 4)

SCAN_OK = rb"([0-9]+)/[0-9]+ Ok \( [^\r]*\r"
RESCUE_TEXT = rb"Rescuing [0-9]+/[0-9]+: [^\r]*\r"
RESCUE_HEADING = rb"\nRescuing 2 failed cylinder\(s\)\.\.\.\.\n"

# The rescue's reads, counted from 1 by its progress texts: cylinder 2's 64
# track reads, then sectors 96-100 of track 3 forward (65-69), 127 down to
# 104 backward (70-93), 101-103 between (94-96); then cylinder 4 (97-).
POINTS = [
    ("scan, after the first read", SCAN_OK, 1),
    ("scan, after the second read", SCAN_OK, 2),
    ("scan, right after a failed read", re.escape(devlib.failed_line(2 * SPC)), 1),
    ("scan, after the first failure's next read", SCAN_OK, 3),
    ("rescue, at its heading", RESCUE_HEADING, 1),
    ("rescue, in the track reads", RESCUE_TEXT, 20),
    ("rescue, sectors forward", RESCUE_TEXT, 65),
    ("rescue, sectors backward", RESCUE_TEXT, 75),
    ("rescue, sectors between", RESCUE_TEXT, 94),
    ("rescue, second cylinder's tracks", RESCUE_TEXT, 110),
]
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class SignalDuringDumpTest(test_mapfile.MapfileTest):

    def test_each_signal_at_ten_points_keeps_what_was_read(self):
        size = CYLINDERS * SPC * SECTOR
        image, source = self.source(size)
        geo = test_rescue.Geometry.of(size)
        self.assertEqual((geo.spt, geo.tpc), (SPT, TPC))
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file, faultlib.sector_ranges(BAD_RUNS))
        for number, (name, pattern, count) in enumerate(POINTS):
            sig = SIGNALS[number % len(SIGNALS)]
            with self.subTest(point=name, signal=sig.name):
                for path in (self.dump_path, self.map_path):
                    if os.path.exists(path):
                        os.unlink(path)
                open(self.log, "w").close()
                with faultlib.fault_disk(image, bad_file=bad_file, delay_ms=READ_DELAY_MS,
                                         read_log=self.log) as disk, \
                        devlib.loop_device(disk, direct_io=True) as dev:
                    served, text = self.run_until(dev, pattern, count, sig)
                self.check_stop(name, text, served, source, geo)
                self.finish_with_ddrescue(image, source, geo, maplib.parse(self.map_path))

    def run_until(self, dev, pattern, count, sig):
        """Dumps dev on a pty, sends sig once pattern has been printed count
        times; returns the reads the disk had served by then and the text."""
        def run(letter):
            with terminallib.TerminalRun([letter, self.dump_path]) as run:
                run.wait_for(rb"\(([0-9]+)KB\) total \n")
                test_rescue.check_scanned(run.text(), dev)
                self.wait_for_count(run, pattern, count)
                run.proc.send_signal(sig)
                served = [(o, n) for o, n, ok in faultlib.reads(self.log) if ok]
                self.assertEqual(run.finish(timeout=120), -sig, run.text()[-600:])
                self.assertEqual(run.settings(), run.settings_before)
                return served, run.text()

        return devlib.with_steady_letters((dev,), run, check_after=False)

    def wait_for_count(self, run, pattern, count, timeout=120):
        """Reads until the text holds `count` matches of `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while len(regex.findall(run.text())) < count:
            self.assertIsNone(run.proc.poll(), "the run ended first: %r" % run.text()[-600:])
            self.assertLess(time.monotonic(), deadline, "no %d of %r" % (count, pattern))
            run.pump(0.01)

    def check_stop(self, name, text, served, source, geo):
        self.assertNotIn(devlib.EXIT_PROMPT_LINE, text)
        if name.startswith("scan"):
            self.assertTrue(text.endswith(devlib.ABORTING_LINE), text[-300:])
            self.assertNotIn(b"Rescuing", text)
        else:
            self.assertRegex(text, devlib.RESCUE_ABORTING_LINE + rb"Rescue: [^\n]*\n"
                             rb"(Unreadable sectors [0-9]+-[0-9]+\n)*$")
        position, status, blocks = self.check_map(source, geo)
        self.assertIn(status, "?*")
        claimed = maplib.ranges(blocks, "+")

        def is_claimed(first, end):
            return any(a <= first and end <= b for a, b in claimed)

        # Every cylinder whose progress text was shown is in the image.
        for m in re.finditer(SCAN_OK, text):
            first = int(m.group(1))
            self.assertTrue(is_claimed(first * SECTOR, (first + SPC) * SECTOR),
                            "cylinder at %d shown but not claimed" % first)
        # So is every read the disk served before the signal, but for the
        # pieces of a scan read that failed as a whole.
        track = SPT * SECTOR
        for offset, length in served:
            cylinder = offset // (SPC * SECTOR)
            if cylinder in FAILED_CYLINDERS and length > track:
                continue
            self.assertTrue(is_claimed(offset, offset + length),
                            "read %d+%d served before the signal, not claimed" % (offset, length))


if __name__ == "__main__":
    unittest.main()
