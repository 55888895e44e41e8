"""The Windows builds, cross-compiled with mingw-w64, each run under wine in a
prefix of its own (the 64-bit .exe in a 64-bit prefix, the 32-bit .exe in a
32-bit one): the drive listing, the failure paths of opening a drive, the
dump file messages, and the scan loop against wine's own volume devices
(which report a geometry but serve no reads); the executables' headers. Wine
has no key input without a console, and its VWIN32 device takes the DOS
sector read without carrying it out: the 9x path's reads stay with the
simulated platform."""

import os
import re
import time
import unittest

import winelib
from winelib import devlib
from winelib import TARGETS, WIN32, WIN64

READY = []


def setUpModule():
    winelib.require_tools()
    start = time.monotonic()
    build_lines = winelib.cross_build()
    built = time.monotonic()
    # Without a 32-bit wine only the 64-bit prefix can be made; the 32-bit
    # tests then skip (or fail under CI) on their own.
    targets = [t for t in TARGETS if t is WIN64 or winelib.wine32_present()]
    winelib.make_prefixes(targets)
    for target in targets:
        winelib.start_server(target)
        READY.append(target)
    print("\ncross build %.1fs, wine prefixes (%s) %.1fs"
          % (built - start, " ".join(t.name for t in targets), time.monotonic() - built))
    for line in build_lines:
        print(line)


def tearDownModule():
    for target in READY:
        winelib.stop_server(target)


class OnTarget:
    """Tests that run one build in its prefix; made into a test case per
    build at the end of this file."""

    target = None

    @classmethod
    def setUpClass(cls):
        if cls.target is WIN32:
            winelib.require_wine32()

    def run_exe(self, args, cwd):
        return winelib.run_exe(self.target, args, cwd)


def checking(letter):
    return "Checking %s: as '\\\\.\\%s:'\n" % (letter, letter)


# The reason line after a failed open: the code and the system's text, which
# differ between wine, Windows and the Linux layer; compared as its form only.
REASON = "GetLastError <code> <text>\n"
_REASON = re.compile(r"GetLastError -?\d+ [^\n]*\n")


def without_reasons(out):
    if isinstance(out, bytes):
        return _REASON.sub(REASON, out.decode()).encode()
    return _REASON.sub(REASON, out)


def files_in(directory):
    files = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


def device(letter):
    return "\\\\.\\%s:" % letter


LISTING = (
    "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n"
    "A: - Removeable Disk  (\\Device\\Floppy0)\n"
    "C: - Hard Drive * (\\Device\\HarddiskVolume1)\n"
    "D: -   CD-Rom  (\\Device\\CdRom0)\n"
    "E: - Remote Disk ** (\\Device\\Harddisk1)\n"
    "F: - Ram Disk  (\\Device\\Ramdisk0)\n"
    "X: - Hard Drive * (\\Device\\HarddiskVolume2)\n"
    "Z: - Hard Drive * (\\Device\\HarddiskVolume3)\n"
    "*  Hard drives require administrative rights to test except on Windows 9x or Me\n"
    "** Remote drives can't be tested\n"
    "If you specify a dumpfile, an image of the disk will be written to it\n")


class Listing(OnTarget):
    def test_usage_lists_every_kind_with_markers_targets_and_footnotes(self):
        status, out = self.run_exe([], devlib.scratch_dir(winelib.WORK_DIR))
        self.assertEqual(out.decode(), LISTING)
        self.assertEqual(status, 1)


def complaint(what):
    return "spinchk: %s\nTry 'spinchk --help' for more information.\n" % what


class Options(OnTarget):
    """The options before the drive, "/?" among them; a path is no drive here."""

    # The usage and the listing as they are, then what a rescue needs to
    # know; the option texts in one column.
    HELP = LISTING + (
        "A \"!\" before DumpFile (!image.raw) sizes the file to the drive first.\n"
        "Beside DumpFile the run keeps DumpFile.map, which says what the image holds.\n"
        "A second run with the same DumpFile goes on from it, reading only what is\n"
        "missing; to start afresh, remove DumpFile.map.\n"
        "Options, before the drive:\n"
        "  -h, --help, /?   this text\n"
        "  -V, --version    the version\n"
        "  --retries=N      retry the unreadable sectors N times (0)\n"
        "Exit status: 0 after a scan, whatever it found, also one stopped by a key;\n"
        "1 after the listing, an error, or an image that could not be written whole;\n"
        "0xC000013A after Ctrl-C, Ctrl-Break or a closed window, once all that was\n"
        "read is saved.\n"
        "More in the manual page: man spinchk\n")

    def test_each_option_prints_its_text(self):
        version = "spinchk %s\n" % winelib.project_version()
        cases = [
            (["/?"], 0, self.HELP, ""),
            (["--help"], 0, self.HELP, ""),
            (["-h"], 0, self.HELP, ""),
            (["--version"], 0, version, ""),
            (["-V"], 0, version, ""),
            (["--bogus"], 1, "", complaint("unrecognized option '--bogus'")),
            (["/dev/sdb", "img"], 1, "",
             complaint("'/dev/sdb' is no drive letter; drives are named by letter here")),
        ]
        cwd = devlib.scratch_dir(winelib.WORK_DIR)
        for args, status, out, err in cases:
            with self.subTest(args=args):
                got = winelib.run_exe_with_errors(self.target, args, cwd)
                self.assertEqual((got[0], got[1].decode(), got[2].decode()), (status, out, err))
        self.assertEqual(os.listdir(cwd), [])


class MapOfARun(OnTarget):
    """spinchk-map.exe draws the run that spinchk.exe saved."""

    def test_draws_the_scan_of_a_volume(self):
        cwd = devlib.scratch_dir(winelib.WORK_DIR)
        status, out = self.run_exe(["a"], cwd)
        self.assertEqual(status, 0, out[:300])
        # Saved as Windows saves it, with "\r\n".
        with open(os.path.join(cwd, "scan.txt"), "wb") as f:
            f.write(out.replace(b"\n", b"\r\n"))
        status, text = winelib.run_exe(self.target, ["scan.txt", "map.svg"], cwd,
                                       exe=self.target.map_exe)
        self.assertEqual(status, 0, text)
        self.assertIn(b"Map: map.svg\n", text)
        with open(os.path.join(cwd, "map.svg"), "rb") as f:
            svg = f.read()
        self.assertTrue(svg.startswith(b"<svg") or svg.startswith(b"<?xml"), svg[:100])
        self.assertTrue(svg.rstrip().endswith(b"</svg>"))


class OpenFailures(OnTarget):
    # (arguments, the letter as shown, the line OpenDrive ends with)
    CASES = [
        (["Q"], "Q", "Failed to open %s\n" % device("Q") + REASON),
        # Only the first character counts, in the case it was typed.
        (["q:\\anything"], "q", "Failed to open %s\n" % device("q") + REASON),
        (["1"], "1", "Failed to open %s\n" % device("1") + REASON),
        # An image behind "X::" opens, but a file answers no geometry control.
        (["X"], "X", "Failed to get geometry %s\n" % device("X") + REASON),
        (["x:"], "x", "Failed to get geometry %s\n" % device("x") + REASON),
        # Wine's CD-ROM volume device answers no CD-ROM geometry control.
        (["D"], "D", "Failed to get geometry %s\n" % device("D") + REASON),
    ]

    def test_failure_messages_and_status(self):
        cwd = devlib.scratch_dir(winelib.WORK_DIR)
        for args, letter, failure in self.CASES:
            with self.subTest(args=args):
                status, out = self.run_exe(args, cwd)
                self.assertEqual(without_reasons(out.decode()), checking(letter) + failure)
                self.assertEqual(status, 1)
        self.assertEqual(os.listdir(cwd), [], "no file may appear without a dump argument")


REPORT = re.compile(
    r"(?P<kind>.+) has (?P<bps>\d+) bytes per sector\n(?P<spt>\d+) sectors per track\n"
    r"(?P<tpc>\d+) tracks per cylinder\n \n"
    r"(?P=kind) has (?P<cyl>\d+) cylinders of (?P<bpc>\d+) bytes = [0-9.]+MB \(\d+KB\) total \n")


class ScanOfUnreadableVolume(OnTarget):
    """Wine's volume devices (a letter with no "::" link) report a made-up
    geometry and fail every read: the whole scan loop runs on the real API,
    with a failure line for every cylinder."""

    def expected_scan(self, out, kind):
        """What the scan prints, and after it the rescue's start and end."""
        m = REPORT.match(out)
        self.assertIsNotNone(m, "no geometry report at the start of:\n" + out[:600])
        bps, spt, tpc = int(m["bps"]), int(m["spt"]), int(m["tpc"])
        cylinders, bpc = int(m["cyl"]), int(m["bpc"])
        self.assertEqual(m["kind"], kind)
        self.assertEqual(bpc, (bps * spt * tpc) & 0xFFFFFFFF)
        self.assertGreater(cylinders, 0)
        total = cylinders * bpc
        text = ("%s has %d bytes per sector\n%d sectors per track\n%d tracks per cylinder\n \n"
                "%s has %d cylinders of %d bytes = %.3fMB (%dKB) total \n"
                % (kind, bps, spt, tpc, kind, cylinders, bpc, total / 1048576.0, total // 1024))
        per_read = spt * tpc
        text += "".join("\n**** Failed to read %4d ****\n" % (c * per_read)
                        for c in range(cylinders))
        text += "\n\n***** %s has %d bad track(s) ! *****\n" % (kind, cylinders)
        # The rescue after it: every read fails too, and after a row of them
        # with not one sector ever read it ends (in seconds, not days).
        text += "\nRescuing %d failed cylinder(s)....\n" % cylinders
        rest = out[len(text):]
        # (A text longer than 99 characters is cut there.)
        texts = re.match(r"((?:Rescuing (?:tracks backward|tracks|skipped areas|sectors) \d+/%d: "
                         r"%d cylinder\(s\) left, 0 rescued[^\r\n]*\r)+)"
                         % (cylinders * per_read, cylinders), rest)
        self.assertIsNotNone(texts, rest[:300])
        # At most one text per read, and at most about ten a second of them.
        self.assertTrue(1 <= texts.group(1).count("\r") <= 256, rest[len(texts.group(1)):][:300])
        self.assertTrue(all(len(t) <= 99 for t in texts.group(1).split("\r")))
        text += texts.group(1)
        text += ("\nRescue stopped, the drive does not answer: 256 read(s) failed and not one "
                 "sector has read\n")
        end = re.match(r"Rescue: %d failed cylinder\(s\), 0 sector\(s\) rescued, (\d+) "
                       r"sector\(s\) unreadable, %d cylinder\(s\) not reached\n"
                       % (cylinders, cylinders), out[len(text):])
        self.assertIsNotNone(end, out[len(text):len(text) + 300])
        text += end.group(0)
        runs = re.match(r"(?:Unreadable sectors \d+-\d+\n)*", out[len(text):])
        text += runs.group(0) + "Hit a key to exit....\n"
        return text

    def test_removable_volume_every_read_fails(self):
        status, out = self.run_exe(["a"], devlib.scratch_dir(winelib.WORK_DIR))
        out = out.decode()
        head = checking("a")
        self.assertTrue(out.startswith(head), out[:300])
        self.assertEqual(out, head + self.expected_scan(out[len(head):], "Removeable Disk"))
        self.assertEqual(status, 0)

    def test_hard_disk_volume_without_partition_information(self):
        status, out = self.run_exe(["C"], devlib.scratch_dir(winelib.WORK_DIR))
        out = out.decode()
        head = checking("C") + "IOCTL_DISK_GET_PARTITION_INFO failed\n"
        self.assertTrue(out.startswith(head), out[:300])
        self.assertEqual(out, head + self.expected_scan(out[len(head):], "Hard Drive"))
        self.assertEqual(status, 0)


class DumpFileOfFailingDrive(OnTarget):
    """The dump file is opened before the drive; when the drive then fails the
    file stays as the open left it."""

    def run_dump(self, args, before=None):
        cwd = devlib.scratch_dir(winelib.WORK_DIR)
        for name, content in (before or {}).items():
            with open(os.path.join(cwd, name), "wb") as f:
                f.write(content)
        status, out = self.run_exe(args, cwd)
        return status, out.decode(), files_in(cwd)

    def test_messages_and_files(self):
        geometry = "Failed to get geometry %s\n" % device("X") + REASON
        presize = "Space for the dump file will be allocated at startup\n"
        dump = "Operating in dump file mode\n"
        # (arguments, output, files afterwards)
        cases = [
            (["X", "new.img"], checking("X") + dump + geometry, {"new.img": b""}),
            (["X", "!sized.img"], checking("X") + presize + dump + geometry,
             {"sized.img": b""}),
            # Only one "!" is taken off.
            (["X", "!!bang.img"], checking("X") + presize + dump + geometry,
             {"!bang.img": b""}),
            (["X", "!"], checking("X") + presize + "Failed to open dumpfile \n" + REASON + geometry,
             {}),
            (["X", "no\\such\\dir.img"],
             checking("X") + "Failed to open dumpfile no\\such\\dir.img\n" + REASON + geometry, {}),
            (["X", ""], checking("X") + geometry, {}),
            (["X", "third.img", "ignored"], checking("X") + dump + geometry,
             {"third.img": b""}),
            (["Q", "q.img"], checking("Q") + dump + "Failed to open %s\n" % device("Q") + REASON,
             {"q.img": b""}),
            # No letter: no Checking line, and the device path ends where the
            # letter would be.
            (["", "empty.img"], dump + "Failed to open \\\\.\\\n" + REASON, {"empty.img": b""}),
        ]
        for args, text, files in cases:
            with self.subTest(args=args):
                status, out, after = self.run_dump(args)
                self.assertEqual(without_reasons(out), text)
                self.assertEqual(status, 1)
                self.assertEqual(after, files)
                if args[1:] == ["no\\such\\dir.img"]:
                    # The system's "path not found" said which part is missing.
                    self.assertIn("\nGetLastError 3 The directory no\\such does not exist\n", out)

    def test_existing_file_is_neither_cut_nor_sized(self):
        old = bytes(range(256)) * 13 + b"tail"
        for name in ("old.img", "!old.img"):
            with self.subTest(argument=name):
                status, out, after = self.run_dump(["X", name], before={"old.img": old})
                self.assertIn("Operating in dump file mode\n", out)
                self.assertTrue(without_reasons(out).endswith(
                    "Failed to get geometry %s\n" % device("X") + REASON), out)
                self.assertEqual(status, 1)
                self.assertEqual(after, {"old.img": old})


class SameBytesAsLinuxBuild(OnTarget):
    """Runs whose outcome does not depend on the drives present print the
    same bytes from both builds, apart from the line ends."""

    CASES = [
        ["1"],
        ["#", "out.img"],
        ["1", "!out.img"],
        ["1", "!"],
        ["1", "no/such/dir.img"],
        ["", "out.img"],
    ]

    def test_same_output_status_and_files(self):
        linux = winelib.LINUX_BIN
        winelib.require(linux is not None and os.access(linux, os.X_OK),
                        "needs the Linux build (SPINCHK_BIN) to compare with")
        for args in self.CASES:
            with self.subTest(args=args):
                win_dir, linux_dir = devlib.scratch_dir(winelib.WORK_DIR), devlib.scratch_dir(winelib.WORK_DIR)
                win = self.run_exe(args, win_dir)
                lin = winelib.run_linux(args, linux_dir)
                self.assertEqual((win[0], without_reasons(win[1])), (lin[0], without_reasons(lin[1])))
                self.assertEqual(files_in(win_dir), files_in(linux_dir))


class NinetyEightPath(unittest.TestCase):
    """The 32-bit build under the name for which its prefix reports Windows
    98: GetVersion's top bit sends it to the VWIN32 device, which opens and
    answers the DOS sector read of the boot sector without transferring
    anything (wine leaves Int 21h function 7305h undone and the carry flag
    clear), so the boot sector reads as zeros and the run ends at the size
    check, on the real API and before any geometry control."""

    @classmethod
    def setUpClass(cls):
        winelib.require_wine32()

    def test_boot_sector_read_goes_through_vwin32(self):
        zero = "Disk has zero size??\n"
        dump = "Operating in dump file mode\n"
        # (arguments, output, files afterwards); on the NT path each of these
        # letters fails at its geometry control or its open instead.
        cases = [
            (["X"], checking("X") + zero, {}),
            (["x", "nine.img"], checking("x") + dump + zero, {"nine.img": b""}),
        ]
        for args, text, files in cases:
            with self.subTest(args=args):
                cwd = devlib.scratch_dir(winelib.WORK_DIR)
                status, out = winelib.run_exe(WIN32, args, cwd, exe=winelib.EXE_9X)
                self.assertEqual(out.decode(), text)
                self.assertEqual(status, 1)
                self.assertEqual(files_in(cwd), files)


class ExecutableHeaders(unittest.TestCase):
    """Both .exe files are console programs that need nothing beyond the
    DLLs of every Windows: KERNEL32 and the C runtime msvcrt."""

    # Windows' number for a character-mode (console) program.
    CONSOLE_SUBSYSTEM = 3

    def test_console_subsystem_and_system_imports_only(self):
        for target, exe in [(t, e) for t in TARGETS for e in (t.exe, t.map_exe)]:
            with self.subTest(target=target.name, exe=os.path.basename(exe)):
                fmt, subsystem, dlls = winelib.pe_headers(exe)
                self.assertEqual(fmt, target.pe_format)
                self.assertEqual(subsystem, self.CONSOLE_SUBSYSTEM)
                self.assertEqual(sorted(d.lower() for d in dlls), ["kernel32.dll", "msvcrt.dll"])


def _one_case_per_target(*bases):
    """ListingWin64, ListingWin32, ...: each base class once per build."""
    for base in bases:
        for target in TARGETS:
            name = base.__name__ + target.name.capitalize()
            globals()[name] = type(name, (base, unittest.TestCase),
                                   {"target": target, "__doc__": base.__doc__})


_one_case_per_target(Listing, Options, MapOfARun, OpenFailures, ScanOfUnreadableVolume,
                     DumpFileOfFailingDrive, SameBytesAsLinuxBuild)


if __name__ == "__main__":
    unittest.main()
