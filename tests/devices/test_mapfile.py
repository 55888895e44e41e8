"""The mapfile beside the image, read by the real GNU ddrescue and
ddrescuelog: they accept it, list exactly the bad sectors the run reported,
and finish the image from it, reading only what it does not claim, after a
complete run, after a key stop and after a kill -9 at several points.

The fault disk fails single sectors; the loop device over it uses direct
I/O, so its read log shows the reads of the program and of ddrescue as they
were made."""

import contextlib
import os
import re
import shutil
import subprocess
import unittest
from xml.etree import ElementTree

import devlib
import faultlib
import maplib
import test_dump
import test_rescue
from test_rescue import Geometry
from test_terminal import TerminalRun

RUN_TIMEOUT = 300
MAP_PROGRAM = os.path.join(os.environ.get("SPINCHK_BUILD_DIR") or
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"),
                           "map", "spinchk-map")


def require_ddrescue():
    for tool in ("ddrescue", "ddrescuelog"):
        devlib.require(shutil.which(tool) is not None,
                       "needs %s (Debian: gddrescue)" % tool)


def sector_set(runs):
    return {s for first, last in runs for s in range(first, last + 1)}


class MapfileTest(test_rescue.RescueTest):

    def setUp(self):
        super().setUp()
        require_ddrescue()
        self.log = os.path.join(self.dir, "reads.log")
        self.dump_path = os.path.join(self.dir, "image.raw")
        self.map_path = self.dump_path + ".map"

    def ddrescuelog(self, *args):
        p = subprocess.run(["ddrescuelog"] + list(args), capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def listed_bad_sectors(self, sector):
        """The sectors ddrescuelog lists as bad-sector ('-') blocks."""
        out = self.ddrescuelog("-b", str(sector), "--list-blocks=-", self.map_path)
        return {int(line) for line in out.split()}

    def check_map(self, source, geo):
        """The mapfile parses as ours and as ddrescuelog's, covers the drive,
        and every byte it claims ('+') is the source's in the image. Returns
        (position, status, blocks)."""
        parsed = maplib.parse(self.map_path)
        self.ddrescuelog("-t", self.map_path)
        blocks = parsed[2]
        self.assertEqual(blocks[-1][0] + blocks[-1][1], geo.total * geo.sector, "extent")
        with open(self.dump_path, "rb") as f:
            image = f.read()
        maplib.check_claims(self, self.map_path, image, source)
        return parsed

    def finish_with_ddrescue(self, image, source, geo, parsed):
        """Runs ddrescue -d with our mapfile on a healthy disk: it reads only
        the ranges the mapfile does not claim, leaves the image the source's
        bytes and the mapfile all '+'."""
        open(self.log, "w").close()
        with faultlib.fault_disk(image, read_log=self.log) as disk, \
                devlib.loop_device(disk, sector_size=geo.sector, direct_io=True) as dev:
            p = subprocess.run(["ddrescue", "-d", "-r1", "-b", str(geo.sector), dev,
                                self.dump_path, self.map_path], capture_output=True,
                               timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr)
        claimed = maplib.ranges(parsed[2], "+")
        for offset, length, served in faultlib.reads(self.log):
            self.assertTrue(served)
            for first, end in claimed:
                self.assertFalse(offset < end and first < offset + length,
                                 "ddrescue read %d+%d, which the mapfile claims"
                                 % (offset, length))
        size = geo.total * geo.sector
        with open(self.dump_path, "rb") as f:
            self.assertTrue(f.read(size) == source[:size], "the finished image differs")
        _, status, blocks = maplib.parse(self.map_path)
        self.assertEqual(([(b[0], b[1]) for b in blocks], [b[2] for b in blocks]),
                         ([(0, size)], ["+"]))


class CompleteRunTest(MapfileTest):

    def test_ddrescue_finishes_our_image(self):
        spc = 64 * 32
        cases = (
            ("512-byte sectors", 512, (6 * spc + 1000), [(0, 0), (100, 140), (spc + 31, spc + 33),
                                                         (3 * spc, 4 * spc - 1),
                                                         (6 * spc + 999, 6 * spc + 999)]),
            ("4096-byte sectors", 4096, 2 * spc + 100, [(50, 50), (spc + 31, spc + 40)]),
        )
        for name, sector, sectors, runs in cases:
            with self.subTest(name):
                self.check_case(sector, sectors * sector, runs)

    def check_case(self, sector, size, runs):
        geo = Geometry.of(size, sector)
        bad = sector_set(runs)
        image, source = self.source(size)
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file, faultlib.sector_ranges(runs, sector))
        with faultlib.fault_disk(image, bad_file=bad_file) as disk, \
                devlib.loop_device(disk, sector_size=sector, direct_io=True) as dev:
            status, out = self.dump(dev, self.dump_path)
        self.assertEqual(status, 0, out[-2000:])
        self.assertIn(devlib.DUMP_MODE_LINE + devlib.mapfile_mode_line(self.map_path.encode()),
                      out)
        position, phase, blocks = parsed = self.check_map(source, geo)
        self.assertEqual(phase, "+")
        # The summary's unreadable ranges are exactly the '-' blocks, and
        # ddrescuelog lists the same sectors.
        reported = re.findall(rb"Unreadable sectors (\d+)-(\d+)\n", out)
        reported = sector_set((int(a), int(b)) for a, b in reported)
        self.assertEqual(reported, bad)
        self.assertEqual(self.listed_bad_sectors(sector), bad)
        self.assertEqual(maplib.ranges(blocks, "-"),
                         [(a * sector, (b + 1) * sector) for a, b in test_rescue.runs_of(bad)])
        self.assertEqual({s for _, _, s in blocks}, {"+", "-"})
        self.check_picture(len(bad) * sector, len(test_rescue.runs_of(bad)))
        self.finish_with_ddrescue(image, source, geo, parsed)

    def check_picture(self, bad_bytes, bad_areas):
        """spinchk-map draws the mapfile and counts its bad bytes."""
        devlib.require(os.access(MAP_PROGRAM, os.X_OK), "needs spinchk-map: " + MAP_PROGRAM)
        svg = os.path.join(self.dir, "map.svg")
        p = subprocess.run([MAP_PROGRAM, self.map_path, svg], capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
        self.assertRegex(p.stdout, rb"\n  - bad sector\(s\) +%d bytes in +%d area\(s\)"
                         % (bad_bytes, bad_areas))
        cells = ElementTree.parse(svg).getroot().iter("{http://www.w3.org/2000/svg}rect")
        self.assertIn("bad", {c.get("class") for c in cells})


class ExistingMapfileTest(MapfileTest):

    def test_old_mapfile_is_replaced_whole_never_edited(self):
        # NAME.map is a second name of another file: a save that edited it in
        # place would change that file too. It fits (nothing tried yet), so
        # the run goes on from it and reads the whole drive.
        size = 3 * 64 * 32 * 512
        image, source = self.source(size)
        other = os.path.join(self.dir, "other")
        old = b"0 ?\n0 %d ?\n" % size
        with open(other, "wb") as f:
            f.write(old)

        devlib.remove_image(self.dump_path)
        os.link(other, self.map_path)
        with devlib.loop_device(image, direct_io=True) as dev:
            status, out = devlib.run_spinchk([dev, self.dump_path], timeout=RUN_TIMEOUT)
        self.assertEqual(status, 0, out[-2000:])
        with open(other, "rb") as f:
            self.assertEqual(f.read(), old)
        _, phase, blocks = self.check_map(source, Geometry.of(size))
        self.assertEqual((phase, [b[2] for b in blocks]), ("+", ["+"]))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted([os.path.basename(image), "image.raw", "image.raw.map", "other"]))

    def test_drive_that_does_not_open_leaves_the_old_mapfile(self):
        with open(self.map_path, "wb") as f:
            f.write(b"an older run's mapfile\n")
        # "1" can never name a drive, whatever devices come and go meanwhile.
        status, out = devlib.run_spinchk(["1", self.dump_path], timeout=60)
        self.assertEqual(status, 1, out)
        self.assertNotIn(b"Mapfile", out)
        with open(self.map_path, "rb") as f:
            self.assertEqual(f.read(), b"an older run's mapfile\n")


class InterruptedRunTest(MapfileTest):
    """Runs on a slow disk, so that there is time to stop them on the way."""

    SPC = 64 * 32
    CYL = SPC * 512
    SIZE = 7 * CYL                       # seven cylinders of 1 MiB
    BAD = [(SPC + 300, SPC + 310), (5 * SPC + 7, 5 * SPC + 7)]
    # The scan's reads of cylinders 0, 2 and 6 are slow (each arrives at the
    # disk as two reads of 700 ms), and every failed read takes 300 ms: a save
    # falls due after cylinder 0 and after cylinder 2 (a second of reading
    # since the save at the failure of cylinder 1), none after the quick
    # cylinders 3 and 4, and one comes at the failure of cylinder 5. The rescue reads only cylinders 1
    # and 5: their tracks (saved at the end of the phase), then the sectors
    # of the failed tracks, whose failed reads keep it at cylinder 1 for
    # some 3 s.
    SLOW = [(0, CYL, 700), (2 * CYL, 3 * CYL, 700), (6 * CYL, CYL, 700)]
    BAD_DELAY_MS = 300

    def interrupt(self, pattern, stop):
        """Scans the slow disk with bad sectors on a terminal, waits for
        `pattern` in the output (or, for a callable, until it says so) and
        stops the run with `stop(run)`. Returns the output."""
        with faultlib.fault_disk(self.image, bad=faultlib.sector_ranges(self.BAD),
                                 slow=self.SLOW, bad_delay_ms=self.BAD_DELAY_MS) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            for path in (self.dump_path, self.map_path):
                if os.path.exists(path):
                    os.unlink(path)
            with TerminalRun([dev, self.dump_path]) as run:
                m = run.wait_for(rb"(\d+)KB\) total \n", timeout=60)
                self.assertEqual(int(m.group(1)), self.SIZE // 1024, run.text()[-600:])
                run.wait_for_point(pattern, timeout=120)
                stop(run)
                return run.text()

    def setUp(self):
        super().setUp()
        self.image, self.source_bytes = self.source(self.SIZE)
        self.geo = Geometry.of(self.SIZE)
        # The image and its mapfile on a tmpfs, where a save takes no time
        # whatever else the machine's disks are doing: the saves then come
        # every second of reading (slower saves space themselves out).
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        target = stack.enter_context(test_dump.mounted("tmpfs", "tmpfs", "size=64m"))
        self.dump_path = os.path.join(target, "image.raw")
        self.map_path = self.dump_path + ".map"

    def map_claims_something(self, past=0):
        """Whether the mapfile claims bytes (past byte `past`)."""
        try:
            return any(s == "+" and pos + size > past
                       for pos, size, s in maplib.parse(self.map_path)[2])
        except (OSError, ValueError):
            return False

    @staticmethod
    def kill(run):
        run.proc.kill()
        run.proc.wait()

    def test_kill_at_any_point_leaves_a_mapfile_ddrescue_finishes(self):
        cyl = self.CYL
        points = (
            # The save after cylinder 2, not the one after the failed read of
            # cylinder 1.
            ("during the scan, after a save", lambda: self.map_claims_something(2 * cyl),
             "?", [(0, cyl), (2 * cyl, 3 * cyl)]),
            # The failure's save, made before its line shows.
            ("just after a failed read",
             rb"\*\*\*\* Failed to read +%d \*\*\*\*\n" % (5 * self.SPC), "?",
             [(0, cyl), (2 * cyl, 5 * cyl)]),
            ("during the rescue's sectors",
             rb"Rescuing sectors \d+/\d+: 2 cylinder\(s\) left, [1-9]", "/", None),
        )
        for name, pattern, phase, scanned in points:
            with self.subTest(name):
                self.interrupt(pattern, self.kill)
                parsed = self.check_map(self.source_bytes, self.geo)
                self.assertEqual(parsed[1], phase)
                claimed = maplib.ranges(parsed[2], "+")
                if phase == "?":
                    self.assertEqual(claimed[:2], scanned)
                else:
                    # The save after the tracks: all but the two failed tracks
                    # and the one skipped after each.
                    track = 32 * 512
                    held = [(a // track, b // track) for a, b in claimed]
                    for t in range(self.SIZE // track):
                        if t not in (73, 74, 320, 321):
                            self.assertTrue(any(a <= t < b for a, b in held), (t, held))
                self.finish_with_ddrescue(self.image, self.source_bytes, self.geo, parsed)

    def test_key_stop_leaves_the_rest_untried(self):
        def stop(run):
            run.type(b"k")
            run.wait_for(re.escape(devlib.ABORTING_LINE), timeout=60)
            self.assertEqual(run.finish(), 0)

        out = self.interrupt(rb"%d/\d+ Ok" % (2 * self.SPC), stop)
        last = max(int(s) for s in re.findall(rb"(\d+)/\d+ Ok", out))
        stopped_at = (last + self.SPC) * 512
        position, phase, blocks = self.check_map(self.source_bytes, self.geo)
        self.assertEqual((position, phase), (stopped_at, "?"))
        # Claimed up to the stop but for the failed cylinder, nothing after it.
        self.assertEqual(blocks, [(0, self.CYL, "+"), (self.CYL, self.CYL, "*"),
                                  (2 * self.CYL, stopped_at - 2 * self.CYL, "+"),
                                  (stopped_at, self.SIZE - stopped_at, "?")])


if __name__ == "__main__":
    unittest.main()
