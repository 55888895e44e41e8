"""Scanning real block devices: a clean loop device, and loop devices over
the fault-injecting disk that return real I/O errors for chosen byte ranges
or stop answering altogether, as a pulled disk does."""

import mmap
import os
import re
import select
import shutil
import signal
import subprocess
import time
import unittest

import devlib
import faultlib
from devlib import (checking_line, geometry_report, loop_device, make_image, require_root,
                    run_on_device, scratch_dir, verdict)

SECTOR = 512
CYLINDER_255 = 255 * 63 * SECTOR   # 16065 sectors
FLOPPY_CYLINDER = 2 * 18 * SECTOR  # 36 sectors


def sparse_image(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def direct_read(path, offset, length):
    """One O_DIRECT read of the device; the bytes, or the OSError."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        buf = mmap.mmap(-1, length)  # page-aligned, as unbuffered reads need
        try:
            n = os.preadv(fd, [buf], offset)
            return bytes(buf[:n])
        except OSError as e:
            return e
        finally:
            buf.close()
    finally:
        os.close(fd)


class ScanTest(unittest.TestCase):

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check_scan(self, dev, spt, tpc, cylinders, total_bytes, bad_sectors, timeout=120,
                   unreadable=()):
        """Scans `dev` and checks every byte of the scan's output: each read
        at its cylinder's first sector, a failure line for those in
        `bad_sectors` and a progress text for the others, the verdict, exit
        status 0; after failures the rescue, which ends with the summary
        listing the `unreadable` runs (first, last) of sectors."""
        letter, status, out = run_on_device(dev, timeout=timeout)
        head = checking_line(letter) + geometry_report(SECTOR, spt, tpc, cylinders, total_bytes)
        self.assertEqual(out[:len(head)], head)
        out = self.check_rescue_after(out, len(bad_sectors), unreadable)
        tail = verdict(len(bad_sectors))
        total_sectors = total_bytes // SECTOR
        starts = range(0, total_sectors, spt * tpc)
        self.assertTrue(set(bad_sectors) <= set(starts), "bad sectors must start cylinders")
        reads = [(s, s not in bad_sectors) for s in starts]
        devlib.check_scan_body(self, out[len(head):-len(tail)], reads, total_sectors, SECTOR)
        self.assertEqual(status, 0)
        return out

    def check_rescue_after(self, out, failed, unreadable, stopped_line=b""):
        """After a scan with failures, the rescue: its heading after the
        verdict; at its end the summary and the `unreadable` runs (first,
        last), or the line `stopped_line` before them. Returns the output
        with the rescue cut out."""
        if not failed:
            return out
        prompt = devlib.EXIT_PROMPT_LINE
        verdict_text = verdict(failed)[:-len(prompt)]
        at = out.find(verdict_text + devlib.rescue_heading_line(failed))
        self.assertGreater(at, 0, out[-600:])
        rescue = out[at + len(verdict_text):]
        self.assertTrue(rescue.endswith(prompt), rescue[-600:])
        if stopped_line:
            self.assertIn(stopped_line, rescue)
        else:
            m = re.search(rb"\nRescue: (\d+) failed cylinder\(s\), (\d+) sector\(s\) rescued, "
                          rb"(\d+) sector\(s\) unreadable, (\d+) cylinder\(s\) not reached\n",
                          rescue)
            self.assertIsNotNone(m, rescue[-600:])
            sectors = sum(b - a + 1 for a, b in unreadable)
            self.assertEqual((int(m.group(1)), int(m.group(3)), int(m.group(4))),
                             (failed, sectors, 0))
            self.assertEqual(rescue[m.end():], devlib.unreadable_lines(unreadable) + prompt)
        return out[:at + len(verdict_text)] + prompt

    def test_full_scan_checks_out(self):
        image = os.path.join(self.dir, "disk.img")
        sparse_image(image, 8 * CYLINDER_255)
        with loop_device(image) as dev:
            out = self.check_scan(dev, 63, 255, 8, 8 * CYLINDER_255, [])
        # The first progress text: the first sector and the last one's number.
        self.assertRegex(out, rb"total \n0/128519 Ok \( ")

    def test_fault_disk_fails_exactly_the_reads_that_touch_bad_bytes(self):
        # The ground the other fault tests stand on: unbuffered reads of the
        # loop device fail where they touch a bad byte, and a neighbour read
        # right next to it succeeds with the image's bytes, however the loop
        # device reaches its file.
        image = os.path.join(self.dir, "disk.img")
        make_image(image, 4 * CYLINDER_255)
        with open(image, "rb") as f:
            data = f.read()
        bad = [(CYLINDER_255 + 1000, 1), (3 * CYLINDER_255, 1)]
        with faultlib.fault_disk(image, bad=bad) as disk:
            for direct_io in (False, True):
                with self.subTest(direct_io=direct_io), loop_device(disk, direct_io=direct_io) as dev:
                    for attempt in range(2):  # a failure is not cached either way
                        for cylinder, good in ((0, True), (1, False), (2, True), (3, False)):
                            got = direct_read(dev, cylinder * CYLINDER_255, CYLINDER_255)
                            where = "cylinder %d, attempt %d" % (cylinder, attempt)
                            if good:
                                self.assertIsInstance(got, bytes, where)
                                self.assertTrue(got == data[cylinder * CYLINDER_255:
                                                            (cylinder + 1) * CYLINDER_255], where)
                            else:
                                self.assertIsInstance(got, OSError, where)
                                self.assertEqual(got.errno, 5, where)  # EIO
                    # The sector just before a bad one is a good read.
                    self.assertIsInstance(direct_read(dev, 3 * CYLINDER_255 - 4096, 4096), bytes)

    def test_bad_ranges_fail_the_cylinders_they_touch(self):
        cases = {
            # The failure line's number is right-aligned in four places.
            "floppy": dict(spt=18, tpc=2, cylinders=80, size=80 * FLOPPY_CYLINDER, bad=[
                (100, 1),                              # in cylinder 0
                (2 * FLOPPY_CYLINDER - SECTOR, SECTOR),  # last sector of 1; 2 reads fine
                (80 * FLOPPY_CYLINDER - 1, 1),         # the device's last byte
            ], bad_cylinders=[0, 1, 79]),
            # Ten 255 x 63 cylinders and 100 sectors: a partial eleventh.
            "disk": dict(spt=63, tpc=255, cylinders=10, size=10 * CYLINDER_255 + 100 * SECTOR, bad=[
                (2 * CYLINDER_255 + 4 * 1048576, 1),   # inside cylinder 2
                (5 * CYLINDER_255 - SECTOR, 2 * SECTOR),  # across the end of 4 into 5
                (7 * CYLINDER_255, 1),                 # first byte of 7; 6 reads fine
                (10 * CYLINDER_255 + 50 * SECTOR, 7),  # in the partial last cylinder
            ], bad_cylinders=[2, 4, 5, 7, 10]),
            # Over a loop device with direct I/O, as the benchmark reads, where
            # the kernel splits a cylinder's read into requests of 1280 KiB in
            # flight at once: a bad sector in any one of them (the first, a
            # middle one, the last one, across two) fails that cylinder's one
            # read with the error of a single read, and no other.
            "requests": dict(spt=63, tpc=255, cylinders=6, size=6 * CYLINDER_255, direct_io=True,
                           bad=[
                (CYLINDER_255, 1),                          # the first byte of the first
                (2 * CYLINDER_255 + 1310720 + 17, 1),       # inside the second
                (3 * CYLINDER_255 + 7 * 1048576 + 4096, 1),  # the short last one
                (4 * CYLINDER_255 + 3 * 1310720 - 1, 2),    # across the third and fourth
            ], bad_cylinders=[1, 2, 3, 4]),
        }
        for name, case in cases.items():
            with self.subTest(name):
                image = os.path.join(self.dir, name + ".img")
                sparse_image(image, case["size"])
                per_read = case["spt"] * case["tpc"]
                with faultlib.fault_disk(image, bad=case["bad"]) as disk, \
                        loop_device(disk, direct_io=case.get("direct_io", False)) as dev:
                    # Without an image the rescue narrows them down to their sectors.
                    unreadable = [(o // SECTOR, (o + n - 1) // SECTOR) for o, n in case["bad"]]
                    self.check_scan(dev, case["spt"], case["tpc"], case["cylinders"],
                                    case["size"], [c * per_read for c in case["bad_cylinders"]],
                                    unreadable=unreadable)

    def test_removed_device_fails_every_later_read_quickly(self):
        # Slow reads until the disk goes; from then on every read fails at
        # once and the scan runs to its end instead of hanging.
        cylinders = 30
        image = os.path.join(self.dir, "disk.img")
        sparse_image(image, cylinders * CYLINDER_255)
        delay_ms = 50
        served = 40
        # The disk goes once only.
        log = os.path.join(self.dir, "reads.log")
        with faultlib.fault_disk(image, delay_ms=delay_ms, fail_after_reads=served,
                                 read_log=log) as disk, loop_device(disk) as dev:
            letter = dev
            started = time.monotonic()
            status, out = devlib.run_spinchk([letter], timeout=60)
            elapsed = time.monotonic() - started
        requests = faultlib.reads(log)
        first_failed = next(i for i, (_, _, ok) in enumerate(requests) if not ok)
        self.assertEqual(first_failed, served)
        self.assertTrue(all(not ok for (_, _, ok) in requests[first_failed:]))
        # The cylinder in which the disk went, and every one after it, fail.
        gone = requests[first_failed][0] // CYLINDER_255
        self.assertGreater(gone, 0, "the disk should serve at least one cylinder")
        self.assertLess(gone, cylinders)
        per_read = 255 * 63
        head = checking_line(letter) + geometry_report(SECTOR, 63, 255, cylinders,
                                                       cylinders * CYLINDER_255)
        tail = verdict(cylinders - gone)
        self.assertEqual(out[:len(head)], head)
        # The rescue after it finds the drive does not answer, and ends.
        out = self.check_rescue_after(out, cylinders - gone, (), stopped_line=(
            b"\nRescue stopped, the drive does not answer: sector "))
        self.assertEqual(out[-len(tail):], tail)
        reads = [(c * per_read, c < gone) for c in range(cylinders)]
        devlib.check_scan_body(self, out[len(head):-len(tail)], reads, cylinders * per_read, SECTOR)
        self.assertEqual(status, 0)
        # The served reads took their delay; the failed ones took next to
        # nothing, so the whole run stays close to the time of the former.
        self.assertLess(elapsed, served * delay_ms / 1000.0 + 4.0)

    def test_output_into_a_pipe_comes_one_read_at_a_time(self):
        # Each progress text reaches the pipe before the next read but one
        # has begun: the run is frozen as each text arrives, and the disk
        # must not have been asked for anything past the next cylinder. A
        # block-buffered output would bring the texts only at the end.
        cylinders = 5
        image = os.path.join(self.dir, "disk.img")
        sparse_image(image, cylinders * CYLINDER_255)
        log = os.path.join(self.dir, "reads.log")

        def furthest_read():
            with open(log) as f:
                lines = f.read().split("\n")[:-1]  # a line still being written is left out
            return max((int(l.split()[0]) + int(l.split()[1]) for l in lines), default=0)

        def run(letter):
            open(log, "w").close()
            proc = subprocess.Popen([devlib.SPINCHK, letter], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
            out, seen, furthest = b"", 0, []
            try:
                while True:
                    ready, _, _ = select.select([proc.stdout], [], [], 60)
                    self.assertTrue(ready, "no output for 60 s: %r" % out[-300:])
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
                    texts = len(devlib.PROGRESS_TEXT.findall(out))
                    if texts > seen and proc.poll() is None:
                        os.kill(proc.pid, signal.SIGSTOP)
                        furthest.append((texts, furthest_read()))
                        os.kill(proc.pid, signal.SIGCONT)
                        seen = texts
                proc.wait(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()
                proc.stderr.close()
            return proc.returncode, out, furthest

        with faultlib.fault_disk(image, delay_ms=5, read_log=log) as disk, \
                loop_device(disk, direct_io=True) as dev:
            status, out, furthest = devlib.on_paths((dev,), run)
        self.assertEqual(status, 0, out[-300:])
        self.assertTrue(out.endswith(verdict(0)), out[-300:])
        # Texts arrived while the run went on (several may come at once when
        # this reader is slow), each before the read after next.
        self.assertTrue(any(texts < cylinders for texts, _ in furthest),
                        "no progress text reached the pipe before the end: %r" % furthest)
        for texts, reach in furthest:
            self.assertLessEqual(reach, (texts + 1) * CYLINDER_255,
                                 "text %d came after the disk was asked for more" % texts)

    def test_output_that_cannot_be_written_fails_the_run(self):
        image = os.path.join(self.dir, "disk.img")
        sparse_image(image, 2 * CYLINDER_255)

        def run(letter):
            with open("/dev/full", "wb") as full:
                p = subprocess.run([devlib.SPINCHK, letter], stdin=subprocess.DEVNULL,
                                   stdout=full, stderr=subprocess.PIPE, timeout=60,
                                   start_new_session=True)
            return p.returncode, p.stderr

        with loop_device(image) as dev:
            status, err = devlib.on_paths((dev,), run)
        self.assertEqual(err, devlib.output_failed_line(b"No space left on device"))
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
