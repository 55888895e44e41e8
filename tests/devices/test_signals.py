"""SIGINT, SIGTERM and SIGHUP during a dump of the slow fault disk, at ten
points of the run: each stops it after the read at hand, as a key does; the
image then holds everything read, the mapfile claims exactly that, the
terminal gets its settings back and the process ends by the signal. GNU
ddrescue then finishes each image to the source's bytes.

The run is on a pseudo-terminal; every point is reached by waiting for the
program's own output (a progress text, a failure line, the rescue's
heading) or for a kind of read in the disk's read log, and every read is
slowed, so the signal meets the run right after the read that was seen. What the fault disk had served
before the signal (its read log) must all be in the image."""

import fcntl
import os
import re
import signal
import struct
import subprocess
import termios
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
RESCUE_HEADING = rb"\nRescuing 2 failed cylinder\(s\)\.\.\.\.\n"
TRACK = SPT * SECTOR


F_SETPIPE_SZ = 1031


def pipe_bytes(fd):
    """The bytes waiting in the pipe whose read end is fd."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def output_seen(pattern, count):
    """The point after `count` matches of `pattern` in the output."""
    regex = re.compile(pattern)
    return lambda text, reads: len(regex.findall(text)) >= count


def rescue_reads(reads):
    """The reads of the rescue: a track or less (the disk gets a scan read
    of a cylinder in pieces much larger than a track)."""
    return [r for r in reads if r[1] <= TRACK]


def rescue_read_seen(test):
    """The point after the first rescue read for which test(read, the
    rescue reads before it) holds."""
    def seen(text, reads):
        done = rescue_reads(reads)
        return any(test(r, done[:i]) for i, r in enumerate(done))
    return seen


# Points of the run, each reached by the program's output or by what the
# disk has served (its read log), whatever order the rescue takes its reads
# in: reads of tracks and of single sectors, failed and served, forward and
# backward, in each failed cylinder.
POINTS = [
    ("scan, after the first read", output_seen(SCAN_OK, 1)),
    ("scan, right after a failed read", output_seen(re.escape(devlib.failed_line(2 * SPC)), 1)),
    ("scan, after the first failure's next read", output_seen(SCAN_OK, 3)),
    ("rescue, at its heading", output_seen(RESCUE_HEADING, 1)),
    ("rescue, after its third track read",
     lambda text, reads: sum(1 for r in rescue_reads(reads) if r[1] == TRACK) >= 3),
    ("rescue, right after a failed track read",
     rescue_read_seen(lambda r, before: r[1] == TRACK and not r[2])),
    ("rescue, after a single-sector read", rescue_read_seen(lambda r, before: r[1] == SECTOR)),
    ("rescue, right after a failed single-sector read",
     rescue_read_seen(lambda r, before: r[1] == SECTOR and not r[2])),
    ("rescue, reading backward",
     rescue_read_seen(lambda r, before: bool(before) and r[0] < before[-1][0])),
    ("rescue, in the second failed cylinder",
     rescue_read_seen(lambda r, before: r[0] // (SPC * SECTOR) == FAILED_CYLINDERS[1])),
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
        for number, (name, reached) in enumerate(POINTS):
            sig = SIGNALS[number % len(SIGNALS)]
            with self.subTest(point=name, signal=sig.name):
                for path in (self.dump_path, self.map_path):
                    if os.path.exists(path):
                        os.unlink(path)
                open(self.log, "w").close()
                with faultlib.fault_disk(image, bad_file=bad_file, delay_ms=READ_DELAY_MS,
                                         read_log=self.log) as disk, \
                        devlib.loop_device(disk, direct_io=True) as dev:
                    served, text = self.run_until(dev, reached, sig)
                self.check_stop(name, text, served, source, geo)
                self.finish_with_ddrescue(image, source, geo, maplib.parse(self.map_path))

    def test_second_signal_ends_the_run_at_once(self):
        size = CYLINDERS * SPC * SECTOR
        image, source = self.source(size)
        geo = test_rescue.Geometry.of(size)
        # Each read of the disk takes 1 s: the run is still in the read
        # after the first signal when the second comes.
        with faultlib.fault_disk(image, delay_ms=1000, read_log=self.log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def run(path):
                with terminallib.TerminalRun([path, self.dump_path]) as run:
                    run.wait_for(rb"\(([0-9]+)KB\) total \n")
                    test_rescue.check_scanned(run.text(), dev)
                    run.wait_for(SCAN_OK)
                    # In this order also when both wait for the read to end
                    # (the lower number is taken first).
                    run.proc.send_signal(signal.SIGINT)
                    run.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(run.finish(timeout=60), -signal.SIGTERM)
                    self.assertEqual(run.settings(), run.settings_before)
                    return run.text()

            text = devlib.on_paths((dev,), run)
        # No abort line: it ended in the read at hand, with the mapfile as
        # last saved, which claims nothing the image lacks.
        self.assertNotIn(devlib.ABORTING_LINE, text)
        self.check_map(source, geo)

    def test_stop_with_the_output_held_in_a_full_pipe(self):
        # The output goes into a pipe that nobody reads, and which a few
        # dozen progress texts fill: the run is held in its write there. A
        # signal must still stop it with its last saves made, and end it.
        # 1 GiB of zeros, a hole: 131 cylinders, more progress texts than
        # the pipe holds.
        size = 1 << 30
        image = os.path.join(self.dir, "zeros.img")
        with open(image, "wb") as f:
            f.truncate(size)
        with devlib.loop_device(image, direct_io=True) as dev:
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
            try:
                proc = subprocess.Popen(devlib.spinchk_command([dev, self.dump_path]),
                                        stdin=subprocess.DEVNULL, stdout=write_end,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                os.close(write_end)
                write_end = -1
                try:
                    # Held: the pipe as full as a whole write leaves it, no
                    # more output coming, and the process still there.
                    deadline = time.monotonic() + 60
                    while pipe_bytes(read_end) < 4096 - 200 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    held = pipe_bytes(read_end)
                    self.assertGreater(held, 4096 - 200, "the output never filled the pipe")
                    time.sleep(0.5)
                    self.assertEqual(pipe_bytes(read_end), held)
                    self.assertIsNone(proc.poll(), "the run ended with its output held")
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(timeout=20), -signal.SIGINT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
            finally:
                os.close(read_end)
                if write_end >= 0:
                    os.close(write_end)
        # Saved at the stop: what was read before it, the rest untried.
        _, phase, blocks = maplib.parse(self.map_path)
        self.ddrescuelog("-t", self.map_path)
        claimed = maplib.ranges(blocks, "+")
        self.assertEqual(phase, "?")
        self.assertEqual(len(claimed), 1, blocks)
        self.assertEqual(claimed[0][0], 0)
        self.assertLess(claimed[0][1], size, "the whole drive was read: nothing was held")
        self.assertEqual(maplib.ranges(blocks, "?"), [(claimed[0][1], size)])
        with open(self.map_path) as f:
            self.assertIn("Stopped by a signal", f.read())

    def run_until(self, dev, reached, sig):
        """Dumps dev on a pty, sends sig once reached(text, reads) holds;
        returns the reads the disk had served by then and the text."""
        def run(path):
            with terminallib.TerminalRun([path, self.dump_path]) as run:
                run.wait_for(rb"\(([0-9]+)KB\) total \n")
                test_rescue.check_scanned(run.text(), dev)
                self.wait_until(run, reached)
                run.proc.send_signal(sig)
                served = [(o, n) for o, n, ok in faultlib.reads(self.log) if ok]
                self.assertEqual(run.finish(timeout=120), -sig, run.text()[-600:])
                self.assertEqual(run.settings(), run.settings_before)
                return served, run.text()

        return devlib.on_paths((dev,), run)

    def wait_until(self, run, reached, timeout=120):
        """Reads the output until reached(text, reads of the disk) holds."""
        deadline = time.monotonic() + timeout
        while not reached(run.text(), faultlib.reads(self.log)):
            self.assertIsNone(run.proc.poll(), "the run ended first: %r" % run.text()[-600:])
            self.assertLess(time.monotonic(), deadline, "the point was not reached")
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
        for offset, length in served:
            cylinder = offset // (SPC * SECTOR)
            if cylinder in FAILED_CYLINDERS and length > TRACK:
                continue
            self.assertTrue(is_claimed(offset, offset + length),
                            "read %d+%d served before the signal, not claimed" % (offset, length))


if __name__ == "__main__":
    unittest.main()
