"""The rescue pass on real faults: after a scan in dump mode that had failed
reads, every readable sector of a failed cylinder reaches the image, the
unreadable ones keep what the image held, and the summary names them.

The fault disk fails single sectors; the loop device over it uses direct
I/O, so the program's reads reach it with the sizes asked for and its read
log shows every read the rescue made."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import devlib
import faultlib
import terminallib

RUN_TIMEOUT = 300

PROMPT = devlib.EXIT_PROMPT_LINE


def runs_of(sectors):
    """Maximal runs of consecutive sector numbers, as (first, last)."""
    result = []
    for s in sorted(sectors):
        if result and result[-1][1] == s - 1:
            result[-1][1] = s
        else:
            result.append([s, s])
    return [tuple(r) for r in result]


def check_scanned(out, device):
    """Raises LetterMoved unless `out` reports the size of `device`: other
    loop devices that come and go on this machine can move its letter between
    the listing and the run, and then the run read another device."""
    m = re.search(rb"\((\d+)KB\) total \n", out)
    with open(device, "rb") as f:
        size = f.seek(0, os.SEEK_END)
    if m is None or int(m.group(1)) != size // 1024:
        raise devlib.LetterMoved("report not that of %s: %r" % (device, out[:400]))


class Geometry:
    """What the layer gives a loop device, and where its sectors lie."""

    def __init__(self, sector, spt, tpc, total):
        self.sector, self.spt, self.tpc, self.total = sector, spt, tpc, total
        self.spc = spt * tpc
        self.cylinders = -(-total // self.spc)

    @classmethod
    def of(cls, size, sector=512):
        total = size // sector
        if total >= 255 * 63:
            return cls(sector, 63, 255, total)
        assert total >= 64 * 32, "too small for a geometry with tracks"
        return cls(sector, 32, 64, total)

    def cylinder_sectors(self, c):
        """The sectors of cylinder c that lie on the drive."""
        return range(c * self.spc, min((c + 1) * self.spc, self.total))

    def track_order(self, first, bad):
        """The single-sector reads of a failed track, in the rescue's order:
        forward until a read fails, backward until one fails, then the
        sectors between them."""
        last = min(first + self.spt, self.total) - 1
        order = []
        s = first
        while s <= last:
            order.append(s)
            if s in bad:
                break
            s += 1
        if s > last:
            return order  # the whole track read one by one (it failed as a whole only)
        a = s
        s = last
        while s > a:
            order.append(s)
            if s in bad:
                break
            s -= 1
        b = s
        order += range(a + 1, b)
        return order


class RescueTest(unittest.TestCase):

    def setUp(self):
        devlib.require_root()
        devlib.require(os.access(devlib.SPINCHK, os.X_OK), "needs the binary: " + devlib.SPINCHK)
        self.dir = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def source(self, size, seed=1):
        """An image of `size` bytes, each 512 bytes stamped with their place."""
        path = tempfile.mktemp(prefix="disk-", suffix=".img", dir=self.dir)
        devlib.make_image(path, size, pattern="sector", seed=seed)
        with open(path, "rb") as f:
            return path, f.read()

    def dump(self, device, dump, fresh=True, log=None):
        """Scans `device` into `dump`; returns (status, output). The run is
        repeated when the drive letters moved meanwhile (the dump file is
        first restored to what it held before, the read log emptied)."""
        before_dump = None
        if not fresh and os.path.exists(dump):
            with open(dump, "rb") as f:
                before_dump = f.read()

        def run(letter):
            if os.path.lexists(dump):
                os.unlink(dump)
            if before_dump is not None:
                with open(dump, "wb") as f:
                    f.write(before_dump)
            if log:
                open(log, "w").close()
            status, out = devlib.run_spinchk([letter, dump], timeout=RUN_TIMEOUT)
            check_scanned(out, device)
            return status, out

        return devlib.on_paths((device,), run)

    def check_image(self, dump, geo, source, unreadable, held=None):
        """The image: whole cylinders; every sector the drive gave is the
        source's, every unreadable one what the file held before (`held`,
        else zeros), the tail after the drive's end zeros."""
        with open(dump, "rb") as f:
            got = f.read()
        bps = geo.sector
        self.assertEqual(len(got), geo.cylinders * geo.spc * bps, "image length")
        wrong = []
        for s in range(geo.cylinders * geo.spc):
            piece = got[s * bps:(s + 1) * bps]
            if s >= geo.total:
                want = bytes(bps)
            elif s in unreadable:
                want = held[s * bps:(s + 1) * bps] if held else bytes(bps)
                want += bytes(bps - len(want))
            else:
                want = source[s * bps:(s + 1) * bps]
            if piece != want:
                wrong.append(s)
        self.assertEqual(runs_of(wrong), [], "sectors of the image that are wrong")

    def check_output(self, out, geo, bad, rescued_extra=0):
        """The scan's failure lines and verdict, then the rescue's heading,
        its progress texts, the summary and the range lines, then the exit
        prompt. Returns the rescue's progress texts as tuples."""
        failed = sorted({s // geo.spc for s in bad})
        self.assertEqual([int(x) for x in re.findall(rb"\*\*\*\* Failed to read +(\d+) \*\*\*\*",
                                                      out)],
                         [c * geo.spc for c in failed])
        verdict = (devlib.verdict(len(failed))[:-len(PROMPT)] +
                   devlib.rescue_heading_line(len(failed)))
        at = out.find(verdict)
        self.assertGreater(at, 0, out[-2000:])
        body = out[at + len(verdict):]
        texts = []
        pos = 0
        while True:
            p = devlib.RESCUE_PROGRESS_TEXT.match(body, pos)
            if p is None:
                break
            texts.append(tuple(int(x) for x in p.groups()))
            pos = p.end()
        rescued = sum(len(geo.cylinder_sectors(c)) for c in failed) - len(bad)
        tail = (b"\n" + devlib.rescue_summary_line(len(failed), rescued, len(bad), 0) +
                devlib.unreadable_lines(runs_of(bad)) + PROMPT)
        self.assertEqual(body[pos:], tail)
        self.check_progress(texts, geo, failed, rescued)
        return texts

    def check_progress(self, texts, geo, failed, rescued):
        """Progress texts name the failed cylinders in order, count down the
        cylinders left and count up the sectors rescued, to the summary's."""
        self.assertTrue(texts, "no rescue progress text")
        self.assertEqual(sorted({t[0] for t in texts}), [c * geo.spc for c in failed])
        self.assertEqual([t[0] for t in texts], sorted(t[0] for t in texts))
        for sector, total, left, done, minutes, seconds in texts:
            self.assertEqual(total, geo.total)
            self.assertEqual(left, len(failed) - failed.index(sector // geo.spc))
            self.assertLess(seconds, 60)
        counts = [t[3] for t in texts]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], rescued)

    def check_reads(self, log, geo, bad):
        """The rescue's reads as the disk saw them: each track of each failed
        cylinder once, then the sectors of each failed track one by one, in
        the edges-first order, each once: a failed sector read for exactly
        each bad sector."""
        track_bytes = geo.spt * geo.sector
        requests = faultlib.reads(log)
        singles = [(o // geo.sector, ok) for o, n, ok in requests if n == geo.sector]
        failed_cylinders = sorted({s // geo.spc for s in bad})
        expected_singles = []
        expected_tracks = []
        for c in failed_cylinders:
            for first in range(c * geo.spc, min((c + 1) * geo.spc, geo.total), geo.spt):
                length = (min(first + geo.spt, geo.total) - first) * geo.sector
                bad_track = any(s in bad for s in range(first, first + geo.spt))
                expected_tracks.append((first * geo.sector, length, not bad_track))
                if bad_track:
                    expected_singles += [(s, s not in bad) for s in geo.track_order(first, bad)]
        self.maxDiff = None
        self.assertEqual(singles, expected_singles)
        # Track reads: the requests of a track's size at a track's start
        # after the scan (whose requests are larger).
        start = next(i for i, (o, n, _) in enumerate(requests)
                     if n <= track_bytes and (o // geo.sector) % geo.spt == 0)
        tracks = [r for r in requests[start:] if r[1] != geo.sector]
        self.assertEqual(tracks, expected_tracks)


class RescueCasesTest(RescueTest):

    def test_every_readable_sector_of_a_failed_cylinder_is_kept(self):
        spc = 64 * 32  # 1 MiB cylinders of 32-sector tracks
        size = 6 * spc * 512 + 1000 * 512  # six cylinders and a partial seventh
        total = size // 512
        cases = {
            "one sector in a track": [(100, 100)],
            "across a track boundary": [(spc + 60, spc + 70)],
            "across a cylinder boundary": [(2 * spc - 5, 2 * spc + 4)],
            "a whole track": [(3 * spc + 320, 3 * spc + 351)],
            "a whole cylinder": [(4 * spc, 5 * spc - 1)],
            "first and last sector of the drive": [(0, 0), (total - 1, total - 1)],
            "in the partial last cylinder": [(6 * spc + 500, 6 * spc + 500)],
        }
        image, content = self.source(size)
        for name, runs in cases.items():
            with self.subTest(name):
                self.check_case(image, content, size, 512, runs)

    def test_device_of_4096_byte_sectors(self):
        spc = 64 * 32
        size = (2 * spc + 100) * 4096
        image, content = self.source(size, seed=2)
        self.check_case(image, content, size, 4096, [(50, 50), (spc + 31, spc + 33)])

    def check_case(self, image, content, size, sector, runs):
        geo = Geometry.of(size, sector)
        bad = {s for first, last in runs for s in range(first, last + 1)}
        log = os.path.join(self.dir, "reads.log")
        dump = os.path.join(self.dir, "image.raw")
        with faultlib.fault_disk(image, bad=faultlib.sector_ranges(runs, sector),
                                 read_log=log) as disk, \
                devlib.loop_device(disk, sector_size=sector, direct_io=True) as dev:
            status, out = self.dump(dev, dump, log=log)
        self.assertEqual(status, 0, out[-2000:])
        self.check_output(out, geo, bad)
        self.check_image(dump, geo, content, bad)
        self.check_reads(log, geo, bad)
        # A cylinder of which nothing could be read was never written: a
        # hole in the new file.
        with open(dump, "rb") as f:
            for c in sorted({s // geo.spc for s in bad}):
                sectors = geo.cylinder_sectors(c)
                if all(s in bad for s in sectors) and len(sectors) == geo.spc:
                    start, end = c * geo.spc * sector, (c + 1) * geo.spc * sector
                    try:
                        data = os.lseek(f.fileno(), start, os.SEEK_DATA)
                    except OSError:  # no data after it at all
                        data = end
                    self.assertGreaterEqual(data, end, "cylinder %d was written" % c)


class SecondRunTest(RescueTest):

    def test_a_second_run_over_the_image_keeps_what_either_run_read(self):
        # The disk gets worse between the runs, and some of what the first
        # run could not read reads in the second.
        spc = 64 * 32
        size = 4 * spc * 512
        geo = Geometry.of(size)
        first = [(100, 140), (spc + 10, spc + 10), (2 * spc + 2000, 2 * spc + 2047)]
        second = [(121, 140), (300, 300), (spc + 10, spc + 10), (spc + 500, spc + 900),
                  (2 * spc + 1999, 2 * spc + 2047), (3 * spc, 3 * spc + 63)]
        image, content = self.source(size)
        bad_file = os.path.join(self.dir, "bad")
        dump = os.path.join(self.dir, "image.raw")
        with faultlib.fault_disk(image, bad_file=bad_file) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            bad = {}
            for name, runs in (("first", first), ("second", second)):
                with self.subTest(name):
                    faultlib.set_bad_file(bad_file, faultlib.sector_ranges(runs))
                    bad[name] = {s for a, b in runs for s in range(a, b + 1)}
                    status, out = self.dump(dev, dump, fresh=name == "first")
                    self.assertEqual(status, 0, out[-2000:])
                    self.check_output(out, geo, bad[name])
                    # Zeros only where neither run read the sector.
                    never_read = bad["first"] & bad[name]
                    self.check_image(dump, geo, content, never_read)


class StopTest(RescueTest):
    """A rescue that does not run to its end."""

    SPC = 64 * 32
    SIZE = 3 * SPC * 512
    BAD = [(200, 209), (SPC + 100, SPC + 100), (2 * SPC + 50, 2 * SPC + 50)]

    def setUp(self):
        super().setUp()
        self.image, self.content = self.source(self.SIZE)
        self.geo = Geometry.of(self.SIZE)
        self.bad = {s for a, b in self.BAD for s in range(a, b + 1)}
        self.log = os.path.join(self.dir, "reads.log")
        self.dump_path = os.path.join(self.dir, "image.raw")

    def rescue_reads(self):
        """The rescue's reads from the log, as (first sector, sectors, good):
        those after the scan, which reads more than a track at a time."""
        track = self.geo.spt * self.geo.sector
        requests = faultlib.reads(self.log)
        start = next(i for i, (o, n, _) in enumerate(requests) if n <= track)
        return [(o // 512, n // 512, ok) for o, n, ok in requests[start:]]

    def check_stopped_run(self, out, reads, stopped):
        """The summary and image agree with the reads the disk served: the
        cylinder of the last read is the one at hand, the failed cylinders
        after it not reached."""
        failed = sorted({s // self.geo.spc for s in self.bad})
        at_hand = reads[-1][0] // self.geo.spc
        read_ok = {s for first, count, ok in reads if ok for s in range(first, first + count)}
        unreadable = {first for first, count, ok in reads if not ok and count == 1}
        not_reached = len([c for c in failed if c > at_hand])
        summary = devlib.rescue_summary_line(len(failed), len(read_ok), len(unreadable),
                                             not_reached)
        head = devlib.RESCUE_ABORTING_LINE if stopped else b"\n"
        tail = head + summary + devlib.unreadable_lines(runs_of(unreadable)) + PROMPT
        self.assertTrue(out.endswith(tail), "expected %r at the end: %r" % (tail, out[-600:]))
        # In the image: what the scan read, and what the rescue read.
        held_zero = {s for c in failed for s in self.geo.cylinder_sectors(c)} - read_ok
        self.check_image(self.dump_path, self.geo, self.content, held_zero)
        return at_hand, not_reached

    def test_key_stops_the_rescue_after_the_read_at_hand(self):
        # Each failed read takes 300 ms; the key comes while the rescue works
        # through the inside of the first bad area, read by read.
        with faultlib.fault_disk(self.image, bad=faultlib.sector_ranges(self.BAD),
                                 bad_delay_ms=300, read_log=self.log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def stopped_run(letter):
                if os.path.exists(self.dump_path):
                    os.unlink(self.dump_path)
                open(self.log, "w").close()
                with terminallib.TerminalRun([letter, self.dump_path]) as run:
                    # A run that ends before its report opened another device.
                    run.wait_for(rb" total \n", timeout=60, or_end=True)
                    check_scanned(run.text(), dev)
                    # Past the forward reads of the bad track: 2016 + 8 sectors.
                    run.wait_for(rb"Rescuing 0/\d+: 3 cylinder\(s\) left, 202[4-9] sector",
                                 timeout=120)
                    served_before_key = len(faultlib.reads(self.log))
                    run.type(b"k")
                    run.wait_for(re.escape(PROMPT), timeout=60)
                    served_after_stop = len(faultlib.reads(self.log))
                    run.type(b"k")
                    self.assertEqual(run.finish(), 0)
                    return run.text(), served_before_key, served_after_stop

            out, served_before_key, served_after_stop = devlib.on_paths(
                (dev,), stopped_run)
        self.assertLessEqual(served_after_stop - served_before_key, 1,
                             "reads after the key other than the one at hand")
        self.assertEqual(len(faultlib.reads(self.log)), served_after_stop)
        at_hand, not_reached = self.check_stopped_run(out, self.rescue_reads(), stopped=True)
        self.assertEqual((at_hand, not_reached), (0, 2))

    def test_device_removed_during_the_rescue(self):
        # The disk goes once the rescue has read its first track: every read
        # from then on fails at once; the rescue runs out, the image keeps
        # what was read, and the run ends as usual. Until then each failed
        # read takes 200 ms, so the rescue is still at work when the disk goes
        # (its seventh read fails, and a dozen failed reads follow).
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file, faultlib.sector_ranges(self.BAD))
        track = self.geo.spt * self.geo.sector
        with faultlib.fault_disk(self.image, bad_file=bad_file, read_log=self.log,
                                 bad_delay_ms=200) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def removed_run(letter):
                faultlib.set_bad_file(bad_file, faultlib.sector_ranges(self.BAD))
                if os.path.exists(self.dump_path):
                    os.unlink(self.dump_path)
                open(self.log, "w").close()
                proc = subprocess.Popen([devlib.SPINCHK, letter, self.dump_path],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
                try:
                    deadline = time.monotonic() + 60
                    while not any(n <= track for _, n, _ in faultlib.reads(self.log)):
                        if proc.poll() is not None:
                            break  # ended before any rescue read: another device
                        self.assertLess(time.monotonic(), deadline, "no rescue read in time")
                        time.sleep(0.005)
                    faultlib.set_bad_file(bad_file, gone=True)
                    out, err = proc.communicate(timeout=RUN_TIMEOUT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                check_scanned(out, dev)
                return proc.returncode, out, err

            status, out, err = devlib.on_paths((dev,), removed_run)
        self.assertEqual((status, err), (0, b""), out[-600:])
        reads = self.rescue_reads()
        self.assertTrue(any(ok for _, _, ok in reads), "no read served before the disk went")
        self.assertFalse(reads[-1][2], "reads served after the disk went")
        at_hand, not_reached = self.check_stopped_run(out, reads, stopped=False)
        self.assertEqual((at_hand, not_reached), (2, 0))


if __name__ == "__main__":
    unittest.main()
