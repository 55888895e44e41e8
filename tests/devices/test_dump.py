"""The dump image file on real block devices and real file systems: the image
holds the device cylinder by cylinder at true offsets, unreadable or
undelivered bytes are zeros, and a file system that fills up loses nothing
silently."""

import contextlib
import os
import random
import re
import resource
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import devlib
import maplib
import faultlib
import terminallib
from devlib import LetterMoved, on_paths, read_file

CYL = 255 * 63 * 512        # 8,225,280: a loop device of hard-disk size
SMALL_CYL = 64 * 32 * 512   # 1 MiB: a loop device smaller than one such cylinder
FLOPPY = 80 * 2 * 18 * 512  # 1.44 MiB, which gets the floppy geometry
FLOPPY_CYL = 2 * 18 * 512   # 18,432: not a whole number of 4 KiB blocks
RUN_TIMEOUT = 60

PROGRESS = re.compile(rb"(\d+)/(\d+) Ok \( ")
GEOMETRY = re.compile(rb"has (\d+) cylinders of (\d+) bytes = [0-9.]+MB \((\d+)KB\) total ")
OK_END = devlib.verdict(0)
ENOSPC_TEXT = devlib.last_error_text(28, b"No space left on device")
presize_line = devlib.presize_line


def read_device(device, length):
    with open(device, "rb") as f:
        data = f.read(length)
    assert len(data) == length, "%s gave %d of %d bytes" % (device, len(data), length)
    return data


def expected_image(device_bytes, bpr, bad=()):
    """The image a full scan should leave: the device's bytes padded with
    zeros to whole cylinders, the cylinders in `bad` all zeros."""
    cylinders = -(-len(device_bytes) // bpr)
    image = bytearray(device_bytes) + bytes(cylinders * bpr - len(device_bytes))
    for k in bad:
        image[k * bpr:(k + 1) * bpr] = bytes(bpr)
    return bytes(image)


def cylinder_size(size):
    """The cylinder the layer gives a loop device of `size` bytes (for the
    sizes used here)."""
    if size == FLOPPY:
        return FLOPPY_CYL
    return CYL if size >= CYL else SMALL_CYL


def describe(data, bpr, k):
    """What cylinder k of `data` holds, in words a failure message can use."""
    chunk = data[k * bpr:(k + 1) * bpr]
    if not chunk:
        return "nothing"
    if chunk.count(0) == len(chunk):
        return "zeros (%d bytes)" % len(chunk)
    m = re.match(rb"S(\d{15})", chunk)
    if m:
        return "data from sector %d (%d bytes)" % (int(m.group(1)), len(chunk))
    return "other bytes (%d)" % len(chunk)


def no_drive():
    """A first argument that can never name a drive, whatever devices come
    and go: no drive letter is "1"."""
    return "1"


def replace_file(path, content=None):
    """What to do before each run: remove `path` and its mapfile, then write
    `content` there if given."""
    def prepare():
        devlib.remove_image(path)
        if content is not None:
            with open(path, "wb") as f:
                f.write(content)
    return prepare


def old_bytes(size):
    """Content of a file that was there before the run."""
    return random.Random(7).randbytes(size)


@contextlib.contextmanager
def mounted(fstype, source, options=None):
    """Mounts on a fresh temporary directory; always unmounts and removes it."""
    target = tempfile.mkdtemp(prefix="spinchk-dump-mnt-")
    try:
        cmd = ["mount", "-t", fstype] + (["-o", options] if options else []) + [source, target]
        subprocess.run(cmd, check=True, capture_output=True)
        try:
            yield target
        finally:
            if subprocess.run(["umount", target], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", target], capture_output=True)
    finally:
        os.rmdir(target)


@contextlib.contextmanager
def small_ext4(workdir, size):
    """An ext4 with 4 KiB blocks and almost no overhead (no journal, no
    reserved blocks) of `size` bytes, loop-mounted; yields its mount point."""
    devlib.require(shutil.which("mkfs.ext4") is not None, "needs mkfs.ext4 (e2fsprogs)")
    image = tempfile.mktemp(prefix="ext4-", suffix=".img", dir=workdir)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal", "-m", "0",
                    image], check=True, capture_output=True)
    with devlib.loop_device(image) as dev, mounted("ext4", dev) as target:
        yield target


class DumpTest(unittest.TestCase):
    """Scratch space and devices that are always released."""

    def setUp(self):
        devlib.require_root()
        devlib.require(os.access(devlib.SPINCHK, os.X_OK), "needs the binary: " + devlib.SPINCHK)
        self.dir = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        self.sizes = {}

    def image(self, size, pattern="sector", seed=1):
        path = tempfile.mktemp(prefix="disk-", suffix=".img", dir=self.dir)
        devlib.make_image(path, size, pattern=pattern, seed=seed)
        return path

    def device(self, image, **faults):
        """A loop device over `image`; with faults, over the fault disk."""
        size = os.path.getsize(image)
        if faults:
            image = self.stack.enter_context(faultlib.fault_disk(image, **faults))
        dev = self.stack.enter_context(devlib.loop_device(image))
        self.sizes[dev] = size
        return dev

    def check_scanned(self, out, device):
        """Raises LetterMoved unless `out` reports the size and cylinder of
        `device` (a letter that moved names another device)."""
        size = self.sizes[device]
        m = GEOMETRY.search(out)
        if m is None or (int(m.group(2)), int(m.group(3))) != (cylinder_size(size), size // 1024):
            raise LetterMoved("report not that of a %d-byte device: %r" % (size, out[:500]))

    def dump(self, device, argument, cwd=None, prepare=None):
        """Scans `device` with `argument` as the dump file argument, after
        prepare() if given; self.letter is the letter that was scanned."""
        def run(letter):
            # Each run starts afresh: no mapfile of an earlier one (also of a
            # device target, whose mapfile lies beside its node).
            name = argument[1:] if argument.startswith("!") else argument
            if name:
                where = os.path.join(cwd or ".", name)
                # A device's mapfile lies in the current directory, named
                # after the device.
                if stat.S_ISBLK(os.stat(where).st_mode if os.path.exists(where) else 0):
                    where = os.path.join(cwd or ".", re.sub(r"[^A-Za-z0-9._-]", "_",
                                                            os.path.basename(name)))
                if os.path.lexists(where + ".map"):
                    os.unlink(where + ".map")
            if prepare:
                prepare()
            status, out = devlib.run_spinchk([letter, argument], timeout=RUN_TIMEOUT, cwd=cwd)
            self.check_scanned(out, device)
            return letter, status, out

        self.letter, status, out = on_paths((device,), run)
        return status, out

    def assertImage(self, dump, expected, bpr):
        got = read_file(dump)
        if got == expected:
            return
        cylinders = max(len(got), len(expected)) // bpr + 1
        wrong = [k for k in range(cylinders)
                 if got[k * bpr:(k + 1) * bpr] != expected[k * bpr:(k + 1) * bpr]]
        self.fail("image of %d bytes, expected %d; %d cylinder(s) differ:\n  %s" % (
            len(got), len(expected), len(wrong), "\n  ".join(
                "cylinder %d: has %s, expected %s" % (k, describe(got, bpr, k),
                                                      describe(expected, bpr, k))
                for k in wrong[:8])))


class CompleteImageTest(DumpTest):

    def test_image_of_clean_device_equals_device(self):
        for size, bpr in ((2 * CYL, CYL), (FLOPPY, FLOPPY_CYL)):
            with self.subTest(size=size):
                dev = self.device(self.image(size, pattern="random"))
                dump = os.path.join(self.dir, "clean-%d.raw" % size)
                status, out = self.dump(dev, dump, prepare=replace_file(dump))
                self.assertEqual(status, 0, out)
                self.assertTrue(out.startswith(devlib.checking_line(self.letter) +
                                               devlib.DUMP_MODE_LINE), out[:200])
                self.assertTrue(out.endswith(OK_END), out[-300:])
                self.assertEqual(os.path.getsize(dump), size)
                self.assertTrue(read_file(dump) == read_device(dev, size),
                                "image differs from %s" % dev)

    def test_partial_last_cylinder_gives_whole_cylinders_with_zero_tail(self):
        # Two cylinders and 100 sectors: the third read delivers 100 sectors.
        size = 2 * CYL + 100 * 512
        image = self.image(size)
        dev = self.device(image)
        expected = expected_image(read_file(image), CYL)
        self.assertEqual(len(expected), 3 * CYL)
        for name, prefix, old in (("new file", "", None), ("pre-sized", "!", None),
                                  ("over old bytes", "", b"\xee")):
            with self.subTest(name):
                dump = os.path.join(self.dir, "partial.raw")
                status, out = self.dump(dev, prefix + dump,
                                        prepare=replace_file(dump, old and old * (3 * CYL)))
                self.assertEqual(status, 0, out)
                self.assertTrue(out.endswith(OK_END), out[-300:])
                if prefix:
                    self.assertIn(presize_line(size), out)
                self.assertImage(dump, expected, CYL)
                devlib.remove_image(dump)

    def test_device_of_the_drive_exact_size_takes_the_whole_image(self):
        # Two cylinders and 100 sectors onto a device of exactly that size:
        # the padding of the last cylinder has no room, every byte of the
        # drive does, and the image is complete.
        size = 2 * CYL + 100 * 512
        image = self.image(size, pattern="random")
        dev = self.device(image)
        target_file = os.path.join(self.dir, "target.img")
        with open(target_file, "wb") as f:
            f.write(b"\xee" * size)
        target = self.stack.enter_context(devlib.loop_device(target_file))
        status, out = self.dump(dev, target)
        self.assertEqual(status, 0, out[-600:])
        self.assertTrue(out.endswith(OK_END), out[-600:])
        self.assertNotIn(b"dump file at offset", out)
        self.assertTrue(read_device(target, size) == read_file(image), "target differs from drive")

    def test_complete_on_tmpfs_and_on_4k_ext4(self):
        # tmpfs takes no direct I/O; an 18 KiB floppy cylinder and an
        # 8,225,280-byte one are not whole 4 KiB blocks.
        disks = {}
        for size, bpr in ((2 * CYL, CYL), (FLOPPY, FLOPPY_CYL)):
            image = self.image(size, seed=size)
            disks[size] = (self.device(image), read_file(image), bpr)
        filesystems = (
            ("tmpfs", lambda: mounted("tmpfs", "tmpfs", "size=64m")),
            ("ext4", lambda: small_ext4(self.dir, 96 << 20)),
        )
        for fs_name, mount in filesystems:
            with mount() as target:
                for size, (dev, content, bpr) in disks.items():
                    for prefix in ("", "!"):
                        with self.subTest(fs=fs_name, size=size, presize=bool(prefix)):
                            dump = os.path.join(target, "image.raw")
                            status, out = self.dump(dev, prefix + dump,
                                                    prepare=replace_file(dump))
                            self.assertEqual(status, 0, out)
                            self.assertTrue(out.endswith(OK_END), out[-300:])
                            self.assertImage(dump, content, bpr)
                            devlib.remove_image(dump)

    def test_device_smaller_than_the_drive_is_claimed_only_as_far_as_it_took(self):
        # Seven 1 MiB cylinders onto a 1 MiB device: the first write fits,
        # every later one fails past the device's end. The mapfile (in the
        # current directory, named after the device) claims the first
        # cylinder only.
        image = self.image(7 * SMALL_CYL, pattern="random")
        content = read_file(image)
        dev = self.device(image)
        target_file = os.path.join(self.dir, "target.img")
        with open(target_file, "wb") as f:
            f.write(b"\xee" * SMALL_CYL)
        target = self.stack.enter_context(devlib.loop_device(target_file))
        status, out = self.dump(dev, target, cwd=self.dir)
        self.assertEqual(status, 1, out[-600:])
        self.assertEqual(out.count(b"Failed to write dump file at offset %d" % SMALL_CYL), 1,
                         out[-600:])
        self.assertTrue(out.endswith(b"6 cylinder(s) missing from the dump file\n"
                                     b"Hit a key to exit....\n"), out[-600:])
        mapfile = os.path.join(self.dir, os.path.basename(target) + ".map")
        got = read_device(target, SMALL_CYL) + b"\xee" * (6 * SMALL_CYL)
        parsed = maplib.check_claims(self, mapfile, got, content)
        self.assertIsNotNone(parsed, "no mapfile at " + mapfile)
        self.assertEqual(maplib.ranges(parsed[2], "+"), [(0, SMALL_CYL)], parsed[2])


class BadCylinderTest(DumpTest):

    def test_bad_cylinders_keep_the_old_bytes_of_their_unreadable_sectors(self):
        # Six 1 MiB cylinders; one bad range inside cylinder 1, one on the
        # first sector of cylinder 4.
        image = self.image(6 * SMALL_CYL)
        dev = self.device(image, bad=[(SMALL_CYL + 300 * 1024, 4096), (4 * SMALL_CYL, 512)])
        dump = os.path.join(self.dir, "bad.raw")
        # Old bytes in the file show what was never written over: only the
        # unreadable sectors keep them, the rescue pass read the rest.
        status, out = self.dump(dev, dump, prepare=replace_file(dump, b"\xee" * (6 * SMALL_CYL)))
        self.assertEqual(status, 0, out)
        self.assertEqual(re.findall(rb"\*\*\*\* Failed to read +(\d+) \*\*\*\*", out),
                         [b"2048", b"8192"], out)
        self.assertIn(devlib.verdict(2)[:-len(b"Hit a key to exit....\n")], out)
        self.assertTrue(out.endswith(b"Unreadable sectors 2648-2655\nUnreadable sectors 8192-8192\n"
                                     b"Hit a key to exit....\n"), out[-300:])
        expected = bytearray(read_file(image))
        for first, count in ((2648, 8), (8192, 1)):
            expected[first * 512:(first + count) * 512] = b"\xee" * (count * 512)
        self.assertImage(dump, bytes(expected), SMALL_CYL)


class ArgumentAndPreSizeTest(DumpTest):
    """The forms of the dump argument, on one floppy-sized device."""

    FLOPPY_PRESIZE = presize_line(1474560)

    def setUp(self):
        super().setUp()
        image = self.image(FLOPPY)
        self.content = read_file(image)
        self.dev = self.device(image)
        self.cwd = tempfile.mkdtemp(dir=self.dir)

    def clear_cwd(self):
        for name in os.listdir(self.cwd):
            os.unlink(os.path.join(self.cwd, name))

    def assertScannedOk(self, status, out):
        self.assertEqual(status, 0, out)
        self.assertTrue(out.endswith(OK_END), out[-300:])

    def test_presize_cuts_a_longer_file_to_the_drive(self):
        dump = os.path.join(self.cwd, "image.raw")
        status, out = self.dump(self.dev, "!" + dump,
                                prepare=replace_file(dump, old_bytes(3 * FLOPPY + 777)))
        self.assertScannedOk(status, out)
        # After both geometry lines, before the first progress line.
        self.assertIn(b" total \n" + self.FLOPPY_PRESIZE + b"0/2879 Ok (", out)
        self.assertTrue(out.startswith(devlib.checking_line(self.letter) +
                                       devlib.PRESIZE_ASKED_LINE + devlib.DUMP_MODE_LINE),
                        out[:300])
        self.assertEqual(read_file(dump), self.content)

    def test_without_presize_a_longer_file_keeps_its_tail(self):
        dump = os.path.join(self.cwd, "image.raw")
        old = old_bytes(2 * FLOPPY + 777)
        status, out = self.dump(self.dev, dump, prepare=replace_file(dump, old))
        self.assertScannedOk(status, out)
        self.assertNotIn(b"Set dump file size", out)
        self.assertEqual(read_file(dump), self.content + old[FLOPPY:])

    def test_double_bang_names_a_file_that_begins_with_bang(self):
        status, out = self.dump(self.dev, "!!image.raw", cwd=self.cwd, prepare=self.clear_cwd)
        self.assertScannedOk(status, out)
        self.assertIn(devlib.PRESIZE_ASKED_LINE + devlib.DUMP_MODE_LINE, out)
        self.assertIn(self.FLOPPY_PRESIZE, out)
        self.assertEqual(sorted(os.listdir(self.cwd)), ["!image.raw", "!image.raw.map"])
        self.assertEqual(read_file(os.path.join(self.cwd, "!image.raw")), self.content)

    def test_empty_argument_means_no_dump(self):
        status, out = self.dump(self.dev, "", cwd=self.cwd, prepare=self.clear_cwd)
        self.assertScannedOk(status, out)
        self.assertTrue(out.startswith(devlib.checking_line(self.letter) +
                                       b"Hard Drive has 512 bytes"), out[:300])
        self.assertNotIn(b"dump", out.lower())
        self.assertEqual(os.listdir(self.cwd), [])

    def test_image_that_cannot_be_opened_is_reported_and_fails_the_run(self):
        # The line names the file and no more; the scan runs all the same,
        # and a run that was asked for an image and wrote none ends with 1.
        readonly = self.stack.enter_context(mounted("tmpfs", "tmpfs", "ro,size=1m"))
        busy = self.stack.enter_context(small_ext4(self.dir, 8 << 20))
        with open("/proc/self/mounts") as mounts:
            busy_device = next(line.split()[0] for line in mounts if line.split()[1] == busy)
        os.mkdir(os.path.join(self.cwd, "a-directory"))
        # (case, argument, the reason line: exact, or None for any)
        missing = os.path.join(self.cwd, "no-such-dir")
        cases = [
            ("missing directory", os.path.join(missing, "image.raw"),
             b"GetLastError 2 The directory %s does not exist\n" % missing.encode()),
            ("a directory", os.path.join(self.cwd, "a-directory"), None),
            ("read-only place", os.path.join(readonly, "image.raw"), None),
            ("mounted device", busy_device, None),
            ("lone bang", "!", None),
            ("5000-character name", os.path.join(self.cwd, "n" * 5000), None),
            ("pre-sized, missing directory", "!" + os.path.join(self.cwd, "none", "x.raw"),
             b"GetLastError 2 The directory %s does not exist\n"
             % os.path.join(self.cwd, "none").encode()),
        ]
        for name, argument, reason in cases:
            with self.subTest(name):
                status, out = self.dump(self.dev, argument, cwd=self.cwd)
                self.assertEqual(status, 1, out[-300:])
                presize = argument.startswith("!")
                head = (devlib.checking_line(self.letter) +
                        (devlib.PRESIZE_ASKED_LINE if presize else b"") +
                        devlib.dump_not_opened_line(argument[1:] if presize else argument))
                self.assertTrue(out.startswith(head), out[:300])
                # Why, on the line after it, in the form of the other error lines.
                m = re.match(rb"GetLastError \d+ [^\n]+\nHard Drive has ", out[len(head):])
                self.assertIsNotNone(m, out[:300])
                if reason is not None:
                    self.assertTrue(out[len(head):].startswith(reason), out[:300])
                self.assertEqual(out.count(b"GetLastError"), 1, out[:300])
                self.assertTrue(out.endswith(OK_END), out[-300:])
                self.assertNotIn(b"Set dump file size", out)
                self.assertEqual(os.listdir(self.cwd), ["a-directory"])
                self.assertEqual(os.listdir(os.path.join(self.cwd, "a-directory")), [])

    def test_drive_that_cannot_be_opened_leaves_file_created_or_unchanged(self):
        letter = no_drive().encode()
        for name, prefix, old_size in (("new file", "", 0), ("new file, pre-size", "!", 0),
                                       ("old file", "", 5000), ("old file, pre-size", "!", 5000)):
            with self.subTest(name):
                dump = os.path.join(self.cwd, "image.raw")
                old = old_bytes(old_size)
                replace_file(dump, old if old_size else None)()
                status, out = devlib.run_spinchk([letter.decode(), prefix + dump],
                                                 timeout=RUN_TIMEOUT)
                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(devlib.DUMP_MODE_LINE +
                                             devlib.drive_not_opened_line(letter.decode()) +
                                             devlib.NO_SUCH_DEVICE), out)
                self.assertTrue(os.path.isfile(dump), "dump file was not created")
                self.assertEqual(read_file(dump), old)
                devlib.remove_image(dump)


class FullFileSystemTest(DumpTest):
    """A dump onto a file system too small for it."""

    CYLINDERS = 7  # of 1 MiB (below one 255 x 63 cylinder); the file systems hold about 5

    def check_partial_image(self, dump, content, out):
        """The cylinders before the first failed write are intact; nothing
        after them is another offset's data. Returns (offset, missing)."""
        m = re.search(rb"\nFailed to write dump file at offset (\d+): (GetLastError [^\n]*\n)",
                      out)
        self.assertIsNotNone(m, out[-600:])
        self.assertEqual(m.group(2), ENOSPC_TEXT)
        self.assertEqual(out.count(b"Failed to write dump file"), 1, out[-600:])
        self.assertNotIn(b"Short write", out)
        offset = int(m.group(1))
        self.assertEqual(offset % SMALL_CYL, 0, "failed write not at a cylinder's offset")
        # The full file system may refuse the mapfile's last save too; the
        # mapfile left must then claim no more than the image holds.
        # A failed save is reported again at the end, with the count of saves.
        m = re.search(rb"\n\nHard Drive checked out OK\n(\nFailed to save mapfile [^\n]*: "
                      + re.escape(ENOSPC_TEXT) + rb")?(\d+) cylinder\(s\) missing from the "
                      rb"dump file\n(Mapfile [^\n]* not saved at \d+ of \d+ saves: "
                      + re.escape(ENOSPC_TEXT) + rb")?Hit a key to exit\.\.\.\.\n$", out)
        self.assertIsNotNone(m, out[-600:])
        self.assertEqual(m.group(1) is None, m.group(3) is None, out[-600:])
        missing = int(m.group(2))
        written = offset // SMALL_CYL
        # The file system stays full, so every write from the first failure on fails.
        self.assertEqual(missing, self.CYLINDERS - written, out[-600:])
        self.assertGreaterEqual(missing, 2, "the file system was not small enough")
        got = read_file(dump)
        maplib.check_claims(self, dump + ".map", got, content)
        self.assertGreaterEqual(len(got), offset, "cylinders reported as written are missing")
        self.assertTrue(got[:offset] == content[:offset],
                        "written cylinders differ: %s" % [describe(got, SMALL_CYL, k)
                                                          for k in range(written)])
        # Beyond the failure: pieces of the device at their own offsets, or zeros.
        for pos in range(offset, len(got), 512):
            sector = got[pos:pos + 512]
            if sector != content[pos:pos + len(sector)] and sector.count(0) != len(sector):
                self.fail("bytes at %d are neither the device's nor zeros: %s"
                          % (pos, describe(got[pos:], 512, 0)))
        return offset, missing

    def test_file_system_fills_up(self):
        image = self.image(self.CYLINDERS * SMALL_CYL)
        content = read_file(image)
        dev = self.device(image)
        filesystems = (
            ("tmpfs", lambda: mounted("tmpfs", "tmpfs", "size=%d" % (5 * SMALL_CYL + 300 * 1024))),
            ("ext4", lambda: small_ext4(self.dir, 6 << 20)),
        )
        for fs_name, mount in filesystems:
            for prefix in ("", "!"):
                with self.subTest(fs=fs_name, presize=bool(prefix)), mount() as target:
                    dump = os.path.join(target, "image.raw")
                    status, out = self.dump(dev, prefix + dump, prepare=replace_file(dump))
                    self.assertEqual(status, 1, out)
                    if prefix:
                        self.assertIn(presize_line(len(content), b"Fail") + ENOSPC_TEXT, out)
                    else:
                        self.assertNotIn(b"Set dump file size", out)
                    self.check_partial_image(dump, content, out)


class ConcurrentAndStopTest(DumpTest):
    """Runs on a slow disk, so that there is time to act while they read."""

    DELAY_MS = 50  # per read of the fault disk: a floppy scan takes some seconds

    @staticmethod
    def end_process(process):
        if process.poll() is None:  # only a run of this test
            process.kill()
            process.wait()

    def test_second_run_on_the_same_image_is_refused(self):
        slow_image = self.image(FLOPPY)
        slow = self.device(slow_image, delay_ms=self.DELAY_MS)
        fast = self.device(self.image(FLOPPY, seed=2, pattern="random"))
        dump = os.path.join(self.dir, "shared.raw")

        def both_runs(slow_letter, fast_letter):
            devlib.remove_image(dump)
            first = subprocess.Popen([devlib.SPINCHK, slow_letter, dump],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
            try:
                deadline = time.monotonic() + 20
                while first.poll() is None and time.monotonic() < deadline:
                    if os.path.exists(dump) and os.path.getsize(dump) > 0:
                        break
                    time.sleep(0.01)
                second = devlib.run_spinchk([fast_letter, dump], timeout=RUN_TIMEOUT)
                first_still_running = first.poll() is None
                first_out, _ = first.communicate(timeout=RUN_TIMEOUT)
                self.check_scanned(first_out, slow)
                self.check_scanned(second[1], fast)
                return first_still_running, first.returncode, first_out, second
            finally:
                self.end_process(first)

        first_still_running, first_status, first_out, (status, out) = on_paths(
            (slow, fast), both_runs)
        self.assertTrue(first_still_running,
                        "the first run ended before the second one was done: %r" % first_out)
        self.assertEqual(status, 1, out)  # scanned, but without the image it was asked for
        self.assertRegex(out, re.escape(b"'\n" + devlib.dump_not_opened_line(dump)) +
                         rb"GetLastError \d+ [^\n]+\nHard Drive has ")
        self.assertTrue(out.endswith(OK_END), out[-300:])
        self.assertEqual(first_status, 0, first_out)
        self.assertTrue(first_out.endswith(OK_END), first_out[-300:])
        self.assertImage(dump, read_file(slow_image), FLOPPY_CYL)

    def test_key_stop_leaves_exactly_the_cylinders_read(self):
        image = self.image(FLOPPY)
        content = read_file(image)
        dev = self.device(image, delay_ms=self.DELAY_MS)
        dump = os.path.join(self.dir, "stopped.raw")

        def stopped_run(letter):
            devlib.remove_image(dump)
            with terminallib.TerminalRun([letter, dump]) as run:
                sent = run.wait_for(PROGRESS.pattern, timeout=RUN_TIMEOUT, or_end=True) is not None
                self.check_scanned(run.text(), dev)
                if sent:
                    run.type(b"k")
                return run.finish(timeout=RUN_TIMEOUT), run.text(), sent

        status, out, sent = on_paths((dev,), stopped_run)
        self.assertEqual(status, 0, out[-600:])
        self.assertTrue(sent, out)
        self.assertIn(devlib.ABORTING_LINE, out)
        self.assertNotIn(devlib.EXIT_PROMPT_LINE, out)
        # Every read was good, so the last progress text names the last read.
        last = max(int(m.group(1)) for m in PROGRESS.finditer(out))
        self.assertEqual(last % 36, 0)
        cylinders = last // 36 + 1
        self.assertLess(cylinders, 80, "the key did not stop the scan early")
        self.assertImage(dump, content[:cylinders * FLOPPY_CYL], FLOPPY_CYL)


class WriteLimitTest(DumpTest):
    """A dump that runs into the file size limit (ulimit -f)."""

    CYLINDERS = 7   # of 1 MiB
    LIMIT = 3 << 20

    def test_file_size_limit_is_reported_not_fatal(self):
        image = self.image(self.CYLINDERS * SMALL_CYL)
        content = read_file(image)
        dev = self.device(image)
        dump = os.path.join(self.dir, "limited.raw")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

        for prefix in ("", "!"):
            with self.subTest(presize=bool(prefix)):
                def run(letter):
                    replace_file(dump)()
                    p = subprocess.run([devlib.SPINCHK, letter, prefix + dump],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=RUN_TIMEOUT,
                                       start_new_session=True, preexec_fn=limit)
                    self.check_scanned(p.stdout, dev)
                    return p.returncode, p.stdout

                status, out = on_paths((dev,), run)
                self.assertEqual(status, 1, out[-600:])
                efbig = devlib.last_error_text(27, b"File too large")
                if prefix:
                    self.assertIn(presize_line(len(content), b"Fail") + efbig, out)
                self.assertIn(devlib.dump_write_failed_text(self.LIMIT) + efbig, out)
                self.assertEqual(out.count(b"Failed to write dump file"), 1, out[-600:])
                self.assertTrue(out.endswith(
                    devlib.verdict(0).replace(devlib.EXIT_PROMPT_LINE, b"") +
                    devlib.cylinders_missing_line(self.CYLINDERS - self.LIMIT // SMALL_CYL) +
                    devlib.EXIT_PROMPT_LINE), out[-600:])
                self.assertImage(dump, content[:self.LIMIT], SMALL_CYL)


class DumpOverTheDriveTest(DumpTest):
    """A dump named with the scanned drive's own device, or with the disk
    it lies on, is refused before anything is written."""

    def test_dump_onto_the_drive_or_its_disk_is_refused(self):
        devlib.require(shutil.which("sfdisk") is not None and shutil.which("partx") is not None,
                       "needs sfdisk and partx (util-linux)")
        part_size = 2 * CYL
        image = self.image((2048 + part_size // 512 + 2048) * 512)
        subprocess.run(["sfdisk", "-q", image], input=b"start=2048, size=%d\n" % (part_size // 512),
                       check=True, capture_output=True)
        disk = self.stack.enter_context(devlib.loop_device(image, partitions=True))
        part = disk + "p1"
        deadline = time.monotonic() + 5
        while not os.path.exists(part) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(part), "partx showed no %s" % part)
        self.sizes[part] = part_size
        other = self.device(self.image(part_size, pattern="random", seed=3))
        before = read_file(image)

        for target in (part, disk):
            with self.subTest(dump=target):
                def refused_run(letter):
                    result = devlib.run_spinchk([letter, target], timeout=RUN_TIMEOUT)
                    if b" total \n" in result[1]:
                        # A scan. If the letter had gone to another device
                        # meanwhile, that device went onto the target: put
                        # the disk back and try again. A scan of the
                        # partition itself is the fault this test is for.
                        try:
                            self.check_scanned(result[1], part)
                        except LetterMoved:
                            with open(disk, "r+b") as f:
                                f.write(before)
                                os.fsync(f.fileno())
                            raise
                    return letter, result

                letter, (status, out) = on_paths((part,), refused_run)
                self.assertEqual(status, 1, out)
                # Refused by its device number before the image is opened.
                head = devlib.checking_line(letter) + devlib.drive_not_opened_line(letter)
                self.assertEqual(out[:len(head)], head)
                self.assertRegex(out[len(head):], b"^" + devlib.REASON_LINE.pattern + b"$")
                self.assertTrue(read_file(image) == before, "the drive's disk was written")

        with self.subTest(dump=other):
            status, out = self.dump(part, other)
            self.assertEqual(status, 0, out[-600:])
            self.assertTrue(out.endswith(OK_END), out[-300:])
            self.assertTrue(read_device(other, part_size) == before[2048 * 512:][:part_size],
                            "%s is not the image of %s" % (other, part))


if __name__ == "__main__":
    unittest.main()
