"""spinchk-map as a user runs it: files and names, standard input, errors
with their line and no file left behind, and documents that XML tools
accept whatever the log holds."""

import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

MAP = os.environ.get("SPINCHK_MAP_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "map", "spinchk-map"))
IN_CI = os.environ.get("CI") == "true"
SVG = "{http://www.w3.org/2000/svg}"

REPORT = (b"Checking A: as '\\\\.\\A:'\n"
          b"Removeable Disk has 512 bytes per sector\n18 sectors per track\n2 tracks per cylinder\n"
          b" \nRemoveable Disk has 80 cylinders of 18432 bytes = 1.406MB (1440KB) total \n")


def progress(read, kb=1000.0):
    return b"%d/2879 Ok ( %.2fKB/sec = %.2fx speed ) 0:1 to go          \r" % (
        read * 36, kb, kb / 150)


def floppy_run(bad=(), crlf=False):
    body = b"".join(b"\n**** Failed to read %4d ****\n" % (k * 36) if k in bad else progress(k)
                    for k in range(80))
    if bad:
        verdict = b"\n\n***** Removeable Disk has %d bad track(s) ! *****\n" % len(bad)
    else:
        verdict = b"\n\nRemoveable Disk checked out OK\n"
    text = REPORT + body + verdict + b"Hit a key to exit....\n"
    return text.replace(b"\n", b"\r\n") if crlf else text


class MapCli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="spinchk-map-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_map(self, *args, stdin=None):
        return subprocess.run([MAP] + list(args), input=stdin, capture_output=True,
                              cwd=self.dir, timeout=60)

    def test_default_name_summary_and_a_document_that_parses(self):
        self.write("scan.txt", floppy_run(bad=(3, 40), crlf=True))
        p = self.run_map("scan.txt")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["scan.svg", "scan.txt"])
        out = p.stdout.decode()
        self.assertIn("failed                              2", out)
        self.assertIn("Map: scan.svg", out)
        root = ET.parse(self.path("scan.svg")).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        # Self-contained: no script, no reference to anything outside.
        for el in root.iter():
            self.assertNotEqual(el.tag, SVG + "script")
            for name, value in el.attrib.items():
                self.assertNotIn("href", name)
                self.assertNotIn("url(", value)
        if shutil.which("xmllint"):
            subprocess.run(["xmllint", "--noout", self.path("scan.svg")], check=True)
        elif IN_CI:
            self.fail("xmllint (libxml2-utils) is required under CI")

    def test_standard_input_needs_a_name_for_the_map(self):
        p = self.run_map("-", "out.svg", stdin=floppy_run())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.exists(self.path("out.svg")))
        p = self.run_map("-", stdin=floppy_run())
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"name the SVG file", p.stderr)

    def test_errors_name_the_line_and_leave_no_file(self):
        cases = [
            (b"", b"line 1: the log ends before the drive's geometry report"),
            (REPORT + progress(0) + progress(2), b"line 7, text 2: read 2 is at sector 72, expected 36"),
            (REPORT + b"\x00\xff garbage\n", b"line 7: not a line of the scan: \"\\x00\\xff garbage\""),
        ]
        for text, error in cases:
            self.write("bad.txt", text)
            p = self.run_map("bad.txt")
            self.assertEqual(p.returncode, 1, text)
            self.assertEqual(p.stderr, b"spinchk-map: bad.txt: " + error + b"\n")
            self.assertEqual(p.stdout, b"")
            self.assertEqual(os.listdir(self.dir), ["bad.txt"])
        # A map already there is not touched by a log that does not parse.
        self.write("bad.svg", b"old")
        self.assertEqual(self.run_map("bad.txt").returncode, 1)
        with open(self.path("bad.svg"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_never_writes_over_the_log_or_into_nowhere(self):
        log = self.write("scan.svg", floppy_run())
        p = self.run_map("scan.svg")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"is the log itself", p.stderr)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), floppy_run())
        p = self.run_map("scan.svg", os.path.join(self.dir, "missing", "x.svg"))
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot create", p.stderr)
        p = self.run_map("nothing.txt")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot open nothing.txt", p.stderr)
        self.assertEqual(self.run_map().returncode, 1)
        self.assertEqual(self.run_map("--help").returncode, 0)

    def test_any_bytes_in_names_stay_well_formed(self):
        # Drive kind names come from the log and may hold anything.
        text = floppy_run().replace(b"Removeable Disk", b"Odd <&\"> \x01\xe9 Disk")
        self.write("odd & <name>.txt", text)
        p = self.run_map("odd & <name>.txt")
        self.assertEqual(p.returncode, 0, p.stderr)
        root = ET.parse(self.path("odd & <name>.svg")).getroot()
        header = "".join(root.find(SVG + "g").itertext())
        self.assertIn("Odd <&\"> ?? Disk", header)
        self.assertIn("odd & <name>.txt", header)
        self.assertTrue(p.stdout.startswith(b"Odd <&\"> ?? Disk: 80 of 80"), p.stdout[:80])


if __name__ == "__main__":
    unittest.main()
