"""The rescue pass on real faults: after a scan in dump mode that had failed
reads, every readable sector of a failed cylinder reaches the image, the
unreadable ones keep what the image held, and the summary names them.

The fault disk fails single sectors; the loop device over it uses direct
I/O, so the program's reads reach it with the sizes asked for and its read
log shows every read the rescue made."""

import os
import re
import shutil
import tempfile
import time
import unittest

import devlib
import faultlib

RUN_TIMEOUT = 300

HEADING = re.compile(rb"\nRescuing (\d+) failed cylinder\(s\)\.\.\.\.\n")
RESCUE_PROGRESS = re.compile(rb"Rescuing (\d+)/(\d+): (\d+) cylinder\(s\) left, (\d+) sector\(s\) "
                             rb"rescued, (\d+):(\d+) to go {10}\r")
SUMMARY = re.compile(rb"\nRescue: (\d+) failed cylinder\(s\), (\d+) sector\(s\) rescued, (\d+) "
                     rb"sector\(s\) unreadable, (\d+) cylinder\(s\) not reached\n")
PROMPT = b"Hit a key to exit....\n"


def summary_line(failed, rescued, unreadable, not_reached):
    return (b"Rescue: %d failed cylinder(s), %d sector(s) rescued, %d sector(s) unreadable, "
            b"%d cylinder(s) not reached\n" % (failed, rescued, unreadable, not_reached))


def runs_of(sectors):
    """Maximal runs of consecutive sector numbers, as (first, last)."""
    result = []
    for s in sorted(sectors):
        if result and result[-1][1] == s - 1:
            result[-1][1] = s
        else:
            result.append([s, s])
    return [tuple(r) for r in result]


def range_lines(runs, limit=1000):
    text = b"".join(b"Unreadable sectors %d-%d\n" % r for r in runs[:limit])
    if len(runs) > limit:
        text += b"... and %d more range(s)\n" % (len(runs) - limit)
    return text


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
        for _ in range(5):
            if os.path.lexists(dump):
                os.unlink(dump)
            if before_dump is not None:
                with open(dump, "wb") as f:
                    f.write(before_dump)
            if log:
                open(log, "w").close()
            before = devlib.listing_text()
            letter = devlib.letter_in(devlib.parse_listing(before), device)
            status, out = devlib.run_spinchk([letter, dump], timeout=RUN_TIMEOUT)
            if devlib.listing_text() == before:
                self.letter = letter
                return status, out
            time.sleep(0.2)
        self.fail("the drive letters kept moving while %s was scanned" % device)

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
        verdict = b"\n\n***** Hard Drive has %d bad track(s) ! *****\n" % len(failed)
        at = out.find(verdict)
        self.assertGreater(at, 0, out[-2000:])
        rest = out[at + len(verdict):]
        m = HEADING.match(rest)
        self.assertIsNotNone(m, rest[:300])
        self.assertEqual(int(m.group(1)), len(failed))
        body = rest[m.end():]
        texts = []
        pos = 0
        while True:
            p = RESCUE_PROGRESS.match(body, pos)
            if p is None:
                break
            texts.append(tuple(int(x) for x in p.groups()))
            pos = p.end()
        rescued = sum(len(geo.cylinder_sectors(c)) for c in failed) - len(bad)
        tail = (b"\n" + summary_line(len(failed), rescued, len(bad), 0) +
                range_lines(runs_of(bad)) + PROMPT)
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


if __name__ == "__main__":
    unittest.main()
