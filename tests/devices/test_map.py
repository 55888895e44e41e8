"""spinchk-map on logs of real scans: a loop device over the fault disk with
slow and unreadable cylinders in known places, scanned once without and
once with a dump file (so that the rescue runs). The SVG is checked as XML
(the classes of exactly those cylinders), by xmllint, and as headless
Chromium draws it (the colours at the places where the marks must be).

Every read of the disk is slowed a little, the slow cylinders a lot: the
rates then rest on the disk's delays, not on how busy the machine is."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zlib

import devlib
import faultlib
import maplib

MAP = os.path.join(os.environ.get("SPINCHK_BUILD_DIR") or
                   os.path.join(os.path.dirname(__file__), "..", "..", "build"),
                   "map", "spinchk-map")
SVG = "{http://www.w3.org/2000/svg}"

CYLINDER = 63 * 255 * 512  # bytes of a cylinder of the geometry a large loop device gets
SECTORS = 63 * 255
CYLINDERS = 16
SLOW = (4, 5)       # every read of these waits 100 ms more
FAILED = (8, 11)    # these hold unreadable sectors
BAD_SECTORS = [(8 * SECTORS + 100, 8 * SECTORS + 103), (11 * SECTORS, 11 * SECTORS + 62)]
BASE_DELAY_MS = 2
SLOW_DELAY_MS = 100


def read_png(path):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit, non-interlaced
    RGB or RGBA PNG, as Chromium writes its screenshots."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour_type, interlace = body[8], body[9], body[12]
            assert depth == 8 and colour_type in (2, 6) and interlace == 0, body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = 3 if colour_type == 2 else 4
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if filt == 1:
                line[i] = (line[i] + a) & 255
            elif filt == 2:
                line[i] = (line[i] + b) & 255
            elif filt == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


def colours(svg_text):
    """The fill colour of each class, from the document's own style."""
    return {name: tuple(int(rgb[i:i + 2], 16) for i in (0, 2, 4))
            for name, rgb in re.findall(r"\.(\w+)\{fill:#([0-9a-f]{6})", svg_text)}


def cylinders_of(title):
    """The cylinders a tooltip names: "cylinder 7 ..." or "cylinders 5-9 ..."."""
    m = re.match(r"cylinders? (\d+)(?:-(\d+))? ", title)
    first = int(m.group(1))
    return range(first, int(m.group(2) or first) + 1)


class MapOfScan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        devlib.require_root()
        devlib.require(os.access(devlib.SPINCHK, os.X_OK), "needs the binary: " + devlib.SPINCHK)
        devlib.require(os.access(MAP, os.X_OK), "needs spinchk-map: " + MAP)
        cls.dir = devlib.scratch_dir()
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        image = os.path.join(cls.dir, "disk.img")
        with open(image, "wb") as f:
            f.truncate(CYLINDERS * CYLINDER)
        slow = [(c * CYLINDER, CYLINDER, SLOW_DELAY_MS) for c in SLOW]
        with contextlib.ExitStack() as stack:
            disk = stack.enter_context(faultlib.fault_disk(
                image, bad=faultlib.sector_ranges(BAD_SECTORS), slow=slow,
                delay_ms=BASE_DELAY_MS))
            dev = stack.enter_context(devlib.loop_device(disk, direct_io=True))
            status, cls.scan_log = cls.scan(dev)
            assert status == 0, cls.scan_log
            status, cls.rescue_log = cls.scan(dev, [os.path.join(cls.dir, "disk.dump")])
            assert status == 0, cls.rescue_log

    @staticmethod
    def scan(dev, args=()):
        """(status, log) of a run on `dev`, repeated until it is one of this
        disk: other devices that come and go can lend its letter to another
        for a moment. A run counts when its report is of this disk's size (no
        other device has it); the letters after it do not matter, as the
        drive is opened once, at the start."""
        size = b"\nHard Drive has %d cylinders of %d bytes = " % (CYLINDERS, CYLINDER)

        def run(letter):
            status, out = devlib.run_spinchk([letter] + list(args))
            if size not in out:
                raise devlib.LetterMoved("scanned another device: %r" % out[:300])
            return status, out

        return devlib.on_paths((dev,), run)

    def draw(self, log, name):
        """Maps `log`; returns (path of the SVG, its text, its root element)."""
        path = os.path.join(self.dir, name + ".txt")
        with open(path, "wb") as f:
            f.write(log)
        p = subprocess.run([MAP, path], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        svg = os.path.join(self.dir, name + ".svg")
        with open(svg) as f:
            text = f.read()
        return svg, text, ET.fromstring(text), p.stdout.decode()

    def classes(self, root, group):
        """{cylinder: class} of the marks with tooltips in a group (#cells or
        #curve): each element whose title names cylinders."""
        found = {}
        g = root.find(".//%sg[@id='%s']" % (SVG, group))
        for el in g.iter():
            title = el.find(SVG + "title")
            if title is None or not title.text.startswith("cylinder"):
                continue
            cls = el.get("class").split()[-1]
            for c in cylinders_of(title.text):
                found[c] = cls
        return found

    def test_exactly_the_slow_and_failed_cylinders_carry_their_classes(self):
        _, _, root, summary = self.draw(self.scan_log, "scan")
        # A scan without an image narrows its failed cylinders down too: they
        # are partly rescued.
        expected = {c: "partial" if c in FAILED else "slow4" if c in SLOW else None
                    for c in range(CYLINDERS)}
        for group in ("cells", "curve"):
            found = self.classes(root, group)
            self.assertEqual(sorted(found), list(range(CYLINDERS)), group)
            for c, cls in found.items():
                if expected[c]:
                    self.assertEqual(cls, expected[c], "%s: cylinder %d" % (group, c))
                else:
                    # The others read at the disk's base rate: a busy machine
                    # may slow one of them some, but not to a tenth.
                    self.assertIn(cls, ("fast", "slow1", "slow2", "slow3"),
                                  "%s: cylinder %d" % (group, c))
        self.assertRegex(summary, r"failed, partly rescued +2\n")
        self.assertRegex(summary, r"< 0.1 of median +2\n")
        slowest = re.findall(r"sector +(\d+)", summary)
        self.assertEqual(sorted(int(s) for s in slowest[:2]), [c * SECTORS for c in SLOW])

    def test_the_rescue_shows_partly_rescued_cylinders(self):
        if b"\nRescuing " not in self.rescue_log:
            self.skipTest("this build of spinchk has no rescue pass")
        _, _, root, summary = self.draw(self.rescue_log, "rescue")
        unreadable = sum(last - first + 1 for first, last in BAD_SECTORS)
        self.assertIn(b"%d sector(s) unreadable" % unreadable, self.rescue_log)
        cells = self.classes(root, "cells")
        for c in FAILED:
            self.assertEqual(cells[c], "partial", c)
        header = "".join(root.find(".//%sg[@id='header']" % SVG).itertext())
        self.assertIn("%d sector(s) unreadable" % unreadable, header)
        self.assertRegex(summary, r"failed, partly rescued +2\n")

    def test_xmllint_accepts_the_document(self):
        svg, _, _, _ = self.draw(self.scan_log, "lint")
        devlib.require(shutil.which("xmllint") is not None, "needs xmllint (libxml2-utils)")
        p = subprocess.run(["xmllint", "--noout", svg], capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_chromium_draws_failures_and_the_curve_where_they_belong(self):
        devlib.require(shutil.which("chromium") is not None, "needs chromium")
        svg, text, root, _ = self.draw(self.scan_log, "render")
        width, height = int(root.get("width")), int(root.get("height"))
        png = os.path.join(self.dir, "render.png")
        with tempfile.TemporaryDirectory(dir=self.dir) as profile:
            subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                            "--hide-scrollbars", "--force-device-scale-factor=1",
                            "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height),
                            "--screenshot=" + png, "file://" + svg],
                           capture_output=True, timeout=120, check=True)
        png_width, png_height, pixel = read_png(png)
        self.assertEqual((png_width, png_height), (width, height))
        fill = colours(text)

        def near(x, y, colour, reach=1):
            """Whether a pixel within `reach` of (x, y) has `colour`."""
            for dx in range(-reach, reach + 1):
                for dy in range(-reach, reach + 1):
                    got = pixel(int(round(x)) + dx, int(round(y)) + dy)
                    if all(abs(a - b) <= 12 for a, b in zip(got, colour)):
                        return True
            return False

        # Each failed cylinder (partly rescued after the scan): purple in the
        # block map and in the curve's band.
        cells = root.find(".//%sg[@id='cells']" % SVG)
        curve = root.find(".//%sg[@id='curve']" % SVG)
        for rect in cells.iter(SVG + "rect"):
            title = rect.find(SVG + "title").text
            c = cylinders_of(title)[0]
            x, y = int(rect.get("x")) + int(rect.get("width")) / 2, int(rect.get("y")) + int(rect.get("height")) / 2
            self.assertTrue(near(x, y, fill[rect.get("class")], 0), title)
            self.assertEqual(near(x, y, fill["partial"], 0), c in FAILED, title)
        marks = [g for g in curve.iter(SVG + "g") if g.get("class") in ("failed", "partial")]
        self.assertEqual(sorted(cylinders_of(g.find(SVG + "title").text)[0] for g in marks),
                         list(FAILED))
        for g in marks:
            band = g.findall(SVG + "rect")[1]
            x = float(band.get("x")) + float(band.get("width")) / 2
            y = float(band.get("y")) + float(band.get("height")) / 2
            self.assertTrue(near(x, y, fill[g.get("class")], 0), band.attrib)
        # The curve: each good read's mark in its class's colour at its
        # height, the slow ones far below the others.
        heights = {}
        for path in curve.iter(SVG + "path"):
            if "rate" not in path.get("class", "").split():
                continue
            m = re.fullmatch(r"M([\d.]+) ([\d.]+)H([\d.]+)", path.get("d"))
            x0, y, x1 = float(m.group(1)), float(m.group(2)), float(m.group(3))
            c = cylinders_of(path.find(SVG + "title").text)[0]
            heights[c] = y
            self.assertTrue(near((x0 + x1) / 2, y, fill[path.get("class").split()[1]]), c)
        normal = [heights[c] for c in heights if c not in SLOW]
        for c in SLOW:
            self.assertGreater(heights[c], max(normal) + 30, "cylinder %d is not low" % c)


def render(svg, directory):
    """Chromium's picture of `svg` at its own size: (width, height, pixel)."""
    devlib.require(shutil.which("chromium") is not None, "needs chromium")
    root = ET.parse(svg).getroot()
    width, height = int(root.get("width")), int(root.get("height"))
    png = svg[:-4] + ".png"
    with tempfile.TemporaryDirectory(dir=directory) as profile:
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--force-device-scale-factor=1",
                        "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height),
                        "--screenshot=" + png, "file://" + svg],
                       capture_output=True, timeout=120, check=True)
    return read_png(png)


class MapOfResumedRun(unittest.TestCase):
    """A dump stopped by SIGTERM part way, then resumed to its end: the map of
    each log agrees with the mapfile beside the image (the classes of every
    cylinder, the counts, the header), and the second log alone says that
    the earlier run is not shown."""

    @classmethod
    def setUpClass(cls):
        devlib.require_root()
        devlib.require(os.access(devlib.SPINCHK, os.X_OK), "needs the binary: " + devlib.SPINCHK)
        devlib.require(os.access(MAP, os.X_OK), "needs spinchk-map: " + MAP)
        cls.dir = devlib.scratch_dir()
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        image = os.path.join(cls.dir, "disk.img")
        with open(image, "wb") as f:
            f.truncate(CYLINDERS * CYLINDER)
        # One bad area before the stop, one after it.
        bad = [(3 * SECTORS + 10, 3 * SECTORS + 19), (12 * SECTORS + 5, 12 * SECTORS + 5)]
        with contextlib.ExitStack() as stack:
            disk = stack.enter_context(faultlib.fault_disk(
                image, bad=faultlib.sector_ranges(bad), delay_ms=5))
            dev = stack.enter_context(devlib.loop_device(disk, direct_io=True))
            cls.first, cls.first_status = cls.run_until(dev, "first.txt", 6)
            cls.first_map = cls.map_of("first")
            cls.second, cls.second_status = cls.run_until(dev, "second.txt", None)
        cls.mapfile = maplib.parse(os.path.join(cls.dir, "disk.dump.map"))

    @classmethod
    def run_until(cls, dev, name, reads):
        """Runs a dump of `dev` into disk.dump with its log in `name`; with
        `reads`, sends SIGTERM once the log shows that many reads. Returns
        (log, exit status)."""
        path = os.path.join(cls.dir, name)
        with open(path, "wb") as out:
            p = subprocess.Popen([devlib.SPINCHK, dev, "disk.dump"], cwd=cls.dir, stdout=out,
                                 stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            deadline = time.monotonic() + 120
            while reads is not None and p.poll() is None and time.monotonic() < deadline:
                text = devlib.read_file(path)
                if text.count(b" Ok ( ") + text.count(b"**** Failed to read") >= reads:
                    p.send_signal(signal.SIGTERM)
                    break
                time.sleep(0.01)
            status = p.wait(timeout=300)
        return devlib.read_file(path), status

    @classmethod
    def map_of(cls, name, log_dir=None, extra=()):
        """Maps the log `name`.txt (copied into log_dir when given); returns
        (stdout, svg path, svg root)."""
        log = os.path.join(cls.dir, name + ".txt")
        if log_dir is not None:
            shutil.copy(log, log_dir)
            log = os.path.join(log_dir, name + ".txt")
        svg = log[:-4] + ".svg"
        p = subprocess.run([MAP] + list(extra) + [log, svg], capture_output=True, timeout=60,
                           cwd=log_dir or cls.dir)
        assert p.returncode == 0, p.stderr
        return p.stdout.decode(), svg, ET.parse(svg).getroot()

    def cylinder_classes_of_mapfile(self):
        """{cylinder: class} the mapfile gives the cylinders that the second
        log does not read: 'before' when whole in the image, 'partial' when
        some of it is."""
        _, _, blocks = self.mapfile
        held = [0] * CYLINDERS
        missing = [0] * CYLINDERS
        for pos, size, status in blocks:
            for c in range(pos // CYLINDER, (pos + size - 1) // CYLINDER + 1):
                part = min(pos + size, (c + 1) * CYLINDER) - max(pos, c * CYLINDER)
                if status == "+":
                    held[c] += part
                else:
                    missing[c] += part
        return {c: "before" if not missing[c] else "partial" if held[c] else "failed"
                for c in range(CYLINDERS)}, missing

    def test_the_signal_stop_is_told_by_the_mapfile(self):
        self.assertEqual(self.first_status, -signal.SIGTERM, self.first[-300:])
        header = "".join(self.first_map[2].find(".//%sg[@id='header']" % SVG).itertext())
        self.assertRegex(header, r"Stopped by a signal after \d+ of 16 cylinders, 1 failed")
        # The log alone cannot tell a key from a signal.
        alone = tempfile.mkdtemp(dir=self.dir)
        _, _, root = self.map_of("first", alone)
        header = "".join(root.find(".//%sg[@id='header']" % SVG).itertext())
        self.assertRegex(header, r"Stopped by a key or a signal after \d+ of 16 cylinders")

    def test_the_resumed_run_agrees_with_the_mapfile(self):
        self.assertEqual(self.second_status, 0, self.second[-300:])
        self.assertIn(b"\nResuming: ", self.second)
        read_now = {int(s) // SECTORS for s in re.findall(rb"(\d+)/\d+ Ok \(", self.second)}
        read_now |= {int(s) // SECTORS for s in re.findall(rb"Failed to read +(\d+)", self.second)}
        expected, missing = self.cylinder_classes_of_mapfile()
        earlier = [c for c in range(CYLINDERS) if c not in read_now]
        self.assertTrue(earlier and 3 in earlier and 12 in read_now, (earlier, read_now))
        summary, svg, root = self.map_of("second")
        cells = MapOfScan.classes(self, root, "cells")
        self.assertEqual(sorted(cells), list(range(CYLINDERS)))
        for c in range(CYLINDERS):
            if c in read_now:
                want = expected[c] if missing[c] else None
                if want:
                    self.assertEqual(cells[c], want, c)
                else:
                    self.assertIn(cells[c], ("fast", "slow1", "slow2", "slow3", "slow4", "rescued"), c)
            else:
                self.assertEqual(cells[c], expected[c], c)
        verdict = int(re.search(rb"has (\d+) bad track", self.second).group(1))
        failed = sum(1 for c in cells.values() if c in ("failed", "partial", "rescued"))
        self.assertEqual(failed, verdict)
        self.assertIn("Hard Drive: 16 of 16 cylinders read (%d by earlier runs), %d failed;"
                      % (len(earlier), failed), summary)
        self.assertRegex(summary, r"read by an earlier run +%d\n" % (len(earlier) - 1))
        self.assertRegex(summary, r"not reached +0\n")
        header = "".join(root.find(".//%sg[@id='header']" % SVG).itertext())
        self.assertIn("Resumed: %d cylinder(s) read by earlier runs, 1 of them with sectors not "
                      "in the image" % len(earlier), header)
        # As Chromium draws it: the earlier cylinders in their colour.
        _, _, pixel = render(svg, self.dir)
        with open(svg) as f:
            fill = colours(f.read())
        for rect in root.find(".//%sg[@id='cells']" % SVG).iter(SVG + "rect"):
            x = int(rect.get("x")) + int(rect.get("width")) // 2
            y = int(rect.get("y")) + int(rect.get("height")) // 2
            c = cylinders_of(rect.find(SVG + "title").text)[0]
            got = pixel(x, y)
            self.assertTrue(all(abs(a - b) <= 12 for a, b in zip(got, fill[cells[c]])), (c, got))

    def test_the_log_alone_says_the_earlier_run_is_not_shown(self):
        alone = tempfile.mkdtemp(dir=self.dir)
        summary, _, root = self.map_of("second", alone)
        header = "".join(root.find(".//%sg[@id='header']" % SVG).itertext())
        self.assertIn("Resumed run: what earlier runs read is not shown (its mapfile "
                      "disk.dump.map is neither beside the log nor here; give it with "
                      "--mapfile)", header)
        self.assertIn("Resumed run: the cylinders earlier runs read are not shown", summary)
        # Named on the command line, it is drawn as beside the image.
        summary, _, _ = self.map_of("second", alone,
                                    ["--mapfile", os.path.join(self.dir, "disk.dump.map")])
        self.assertRegex(summary, r"16 of 16 cylinders read \(\d+ by earlier runs\)")


if __name__ == "__main__":
    unittest.main()
