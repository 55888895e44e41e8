"""The rescue on real faults: after a scan that had failed reads, every
readable sector of a failed cylinder reaches the image, the unreadable ones
keep what the image held, and the summary names them; the reads come in the
order of the phases (rescuelib works it out from the rules), and a scan
without an image lists the bad sectors too (a rescue that does not run to
its end: test_rescue_stop).

The fault disk fails single sectors; the loop device over it uses direct
I/O, so the program's reads reach it with the sizes asked for and its read
log shows every read the rescue made."""

import os
import re
import shutil
import tempfile
import unittest

import devlib
import faultlib
import rescuelib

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

    def model(self, bad, weak=None, retries=0, failed=None):
        """The rescue's reads and statuses after a scan that failed the
        cylinders holding a bad or weak sector."""
        if failed is None:
            failed = {x // self.spc for x in set(bad) | set(weak or {})}
        status = rescuelib.after_scan(self.total, self.spc, failed)
        return rescuelib.Rescue(self.total, self.spt, self.spc, status, bad, weak,
                                self.sector).run(retries)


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
        """Scans `device` (named by its path) into `dump`; returns (status,
        output). The dump file is first restored to what it held before and
        the read log emptied; the mapfile of an earlier run is removed, so
        that the run reads the whole drive."""
        before_dump = None
        if not fresh and os.path.exists(dump):
            with open(dump, "rb") as f:
                before_dump = f.read()

        def run(letter):
            if os.path.lexists(dump):
                os.unlink(dump)
            if os.path.lexists(dump + ".map"):
                os.unlink(dump + ".map")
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

    def check_output(self, out, geo, bad, model, image=True):
        """The scan's failure lines and verdict, then the rescue's heading,
        the progress texts of some of the reads but the probes, in their
        order: the first and the last of each phase among them (each text's
        phase and sector those of its read, the sectors rescued counting up
        to the summary's), the summary and the range lines, then the exit
        prompt."""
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
            r = devlib.RETRY_PROGRESS_TEXT.match(body, pos)
            m = p or r
            if m is not None:
                # Cut to 99 characters, and only the blanks at its end.
                self.assertTrue(len(m.group(0)) == 100 or m.group(0).endswith(b" " * 10 + b"\r"),
                                m.group(0))
            if p is not None:
                texts.append((rescuelib.PHASE_WORDS[p.group(1)], int(p.group(2)),
                              int(p.group(3)), int(p.group(5))))
                pos = p.end()
            elif r is not None:
                texts.append(("retry %d" % int(r.group(3)), int(r.group(1)), int(r.group(2)),
                              int(r.group(6))))
                pos = r.end()
            else:
                break
        self.maxDiff = None
        reads = [(phase, first) for first, _, _, phase in model.reads if phase != "probe"]
        # A read's text comes again when its phase ends with more sectors
        # rescued than it showed (their writes returned after it).
        shown = [(t[0], t[1]) for i, t in enumerate(texts)
                 if i == 0 or (t[0], t[1]) != (texts[i - 1][0], texts[i - 1][1])]
        left = iter(reads)
        self.assertTrue(all(t in left for t in shown), (shown, reads))
        ends = [r for i, r in enumerate(reads)
                if i == 0 or i == len(reads) - 1 or reads[i - 1][0] != r[0] or
                reads[i + 1][0] != r[0]]
        self.assertEqual([t for t in shown if t in ends], ends)
        self.assertTrue(all(t[2] == geo.total for t in texts))
        counts = [t[3] for t in texts]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], model.rescued())
        unreadable = model.unreadable()
        self.assertEqual(sorted(unreadable), sorted(bad))
        tail = (b"\n" + devlib.rescue_summary_line(len(failed), model.rescued(), len(bad), 0) +
                devlib.unreadable_lines(runs_of(unreadable)) + PROMPT)
        self.assertEqual(body[pos:], tail)
        return texts

    def rescue_requests(self, log, geo):
        """The rescue's reads as the disk saw them, (first, sectors, good):
        those from the first request of at most a track's size at a track's
        start (the scan's requests are larger)."""
        track_bytes = geo.spt * geo.sector
        requests = faultlib.reads(log)
        start = next(i for i, (o, n, _) in enumerate(requests)
                     if n <= track_bytes and (o // geo.sector) % geo.spt == 0)
        return [(o // geo.sector, n // geo.sector, ok) for o, n, ok in requests[start:]]

    def check_tracks_first(self, reads, geo, bad):
        """No one-sector read while a readable track is left: every track of
        a failed cylinder without a bad sector came in a good read of more
        than one sector before the first read of one sector."""
        first_single = next((i for i, r in enumerate(reads) if r[1] == 1), len(reads))
        got = set()
        for first, count, ok in reads[:first_single]:
            if ok:
                got.update(range(first, first + count))
        left = []
        for c in sorted({s // geo.spc for s in bad}):
            for t in range(c * geo.spc, min((c + 1) * geo.spc, geo.total), geo.spt):
                track = range(t, min(t + geo.spt, geo.total))
                if not any(s in bad for s in track) and not all(s in got for s in track):
                    left.append(t)
        self.assertEqual(left, [], "readable tracks not read before the first sector's read")

    def check_reads(self, log, geo, model):
        """Every read of the rescue, in order, as the rules give them."""
        self.maxDiff = None
        self.assertEqual(self.rescue_requests(log, geo),
                         [(first, count, ok) for first, count, ok, _ in model.reads])

    def run_case(self, size, runs, weak=(), args=(), image=True, delay_ms=0, decay=()):
        """One run (with an image unless told) of a fault disk of `size`
        bytes of random data with the bad `runs`; weak: (sector, failures
        before it reads); decay: (trigger, first, last) in sectors, a range
        that turns bad from the first read at or past the trigger. Returns
        (geometry, source bytes, read log, image path, output)."""
        source, content = self.source(size)
        geo = Geometry.of(size)
        log = os.path.join(self.dir, "reads.log")
        dump = os.path.join(self.dir, "image.raw")
        weak_ranges = [(s * 512, 512, k) for s, k in weak]
        decay_ranges = [(t * 512, a * 512, (b - a + 1) * 512) for t, a, b in decay]
        with faultlib.fault_disk(source, bad=faultlib.sector_ranges(runs), weak=weak_ranges,
                                 bad_delay_ms=delay_ms, decay=decay_ranges,
                                 read_log=log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def run(letter):
                for path in (dump, dump + ".map"):
                    if os.path.lexists(path):
                        os.unlink(path)
                open(log, "w").close()
                status, out = devlib.run_spinchk(list(args) + [letter] + ([dump] if image else []),
                                                 timeout=RUN_TIMEOUT)
                check_scanned(out, dev)
                return status, out
            status, out = devlib.on_paths((dev,), run)
        self.assertEqual(status, 0, out[-2000:])
        return geo, content, log, dump, out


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
            # Skipped over, its far end read backward, then crossed sector
            # by sector with a probe of the drive after every 256 failures.
            "a long bad area and a bad sector after it": [(spc + 100, 4 * spc + 50),
                                                          (5 * spc + 7, 5 * spc + 7)],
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
        model = geo.model(bad)
        self.check_output(out, geo, bad, model)
        self.check_image(dump, geo, content, bad)
        self.check_reads(log, geo, model)
        self.check_tracks_first(self.rescue_requests(log, geo), geo, bad)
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
                    self.check_output(out, geo, bad[name], geo.model(bad[name]))
                    # Zeros only where neither run read the sector.
                    never_read = bad["first"] & bad[name]
                    self.check_image(dump, geo, content, never_read)


class PhasesTest(RescueTest):
    """The order of the phases and the skip, on a disk with a long bad area
    (which costs one failed read per sector, not one per track), weak sectors
    and the retries, and the same narrowing without an image."""

    SPC = 64 * 32

    def test_phase_order_and_the_skip_over_a_long_bad_area(self):
        spc = self.SPC
        runs = [(300, 300), (spc + 1000, 3 * spc + 1500), (4 * spc + 1900, 4 * spc + 1900)]
        bad = {s for a, b in runs for s in range(a, b + 1)}
        geo, content, log, dump, out = self.run_case(5 * spc * 512, runs)
        model = geo.model(bad)
        texts = self.check_output(out, geo, bad, model)
        self.check_reads(log, geo, model)
        self.check_image(dump, geo, content, bad)
        # Thousands of quick reads, a text for at most about a tenth of a
        # second of them.
        self.assertLess(len(texts), len(model.reads) // 4, (len(texts), len(model.reads)))
        # The phases in order (tracks backward once more after the skipped
        # areas found a track that reads).
        phases = [t[0] for t in texts]
        runs_of_phases = [p for k, p in enumerate(phases) if k == 0 or phases[k - 1] != p]
        self.assertIn(runs_of_phases, (["tracks", "backward", "skipped", "sectors"],
                                       ["tracks", "backward", "skipped", "backward", "sectors"]))
        reads = self.rescue_requests(log, geo)
        self.check_tracks_first(reads, geo, bad)
        # The track pass crosses the bad area of 144 tracks in a few failed
        # track reads; the sectors after it come back by tracks read
        # backward before any sector is read on its own.
        inside = [r for r in reads[:len([r for r in model.reads if r[3] == "tracks"])]
                  if not r[2] and spc + 1000 <= r[0] <= 3 * spc + 1500]
        self.assertLess(len(inside), 10, inside)
        first_single = next(i for i, r in enumerate(reads) if r[1] == 1)
        backward_good = [r for r in reads[:first_single] if r[2] and r[0] > 3 * spc + 1500
                         and r[0] < 4 * spc]
        self.assertTrue(backward_good, "no track after the bad area read before the sectors")
        # One failed read per bad sector; and of track reads inside the long
        # bad area, where ddrescue's first passes fail once per 64 KiB (two
        # tracks here), at most half as many as that.
        failed = [r for r in reads if not r[2]]
        self.assertEqual(len([r for r in failed if r[1] == 1]), len(bad))
        tracks_touched = (3 * spc + 1500) // geo.spt - (spc + 1000) // geo.spt + 1
        self.assertLessEqual(len(failed) - len(bad), tracks_touched // 4)

    def test_weak_sectors_come_back_with_retries_only(self):
        spc = self.SPC
        # Each fails its first four reads: the scan's, the track's, the
        # sector's, the first retry's; the second retry pass reads them.
        weak = [(500, 4), (spc + 31, 4), (spc + 32, 4)]
        for retries, lost in ((0, {500, spc + 31, spc + 32}), (2, set())):
            with self.subTest(retries=retries):
                args = ["--retries=%d" % retries] if retries else []
                geo, content, log, dump, out = self.run_case(3 * spc * 512, [], weak=weak,
                                                             args=args)
                # The scan's read of the cylinder was the first failure of each.
                model = geo.model(set(), weak={s: k - 1 for s, k in weak}, retries=retries)
                self.assertEqual(set(model.unreadable()), lost)
                self.check_reads(log, geo, model)
                self.check_image(dump, geo, content, lost)
                if retries:
                    self.assertRegex(out, rb"Retrying \d+/\d+ \(pass 2 of 2\): ")
                    self.assertIn(devlib.rescue_summary_line(2, 2 * spc, 0, 0) + PROMPT, out)
                else:
                    self.assertNotIn(b"Retrying", out)

    def test_scan_without_an_image_lists_the_bad_sectors(self):
        spc = self.SPC
        runs = [(0, 0), (spc + 5, spc + 70), (2 * spc + 2047, 2 * spc + 2047)]
        bad = {s for a, b in runs for s in range(a, b + 1)}
        geo, _, log, dump, out = self.run_case(4 * spc * 512, runs, image=False)
        model = geo.model(bad)
        self.check_output(out, geo, bad, model)
        self.check_reads(log, geo, model)
        self.assertFalse(os.path.exists(dump) or os.path.exists(dump + ".map"))
        self.assertIn(b"Unreadable sectors 0-0\nUnreadable sectors %d-%d\n"
                      b"Unreadable sectors %d-%d\n" % (spc + 5, spc + 70, 2 * spc + 2047,
                                                         2 * spc + 2047), out)


if __name__ == "__main__":
    unittest.main()
