"""The image file's two ways of writing, on real file systems: streamed
(direct I/O by a writer thread while the next cylinder is read) on ext4, xfs
and block devices, through the page cache on tmpfs. Hard-disk cylinders of
8,225,280 bytes are not whole 4 KiB blocks, so every write of them leaves
bytes for the next one to carry."""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile

import devlib
import terminallib
import test_dump as dumplib
from devlib import LetterMoved, on_paths, read_file

CYL = dumplib.CYL
FLOPPY = dumplib.FLOPPY
FLOPPY_CYL = dumplib.FLOPPY_CYL
CYL_4K = 64 * 32 * 4096  # a loop device of 4 KiB sectors below 255 x 63 of them
RUN_TIMEOUT = 120
ENOSPC_TEXT = dumplib.ENOSPC_TEXT
OK_END = dumplib.OK_END
PROMPT = b"Hit a key to exit....\n"
GEOMETRY = re.compile(rb"(\d+) bytes per sector\n.*has (\d+) cylinders of (\d+) bytes = "
                      rb"[0-9.]+MB \((\d+)KB\) total ", re.S)


@contextlib.contextmanager
def xfs(workdir, size):
    """An xfs with 4 KiB blocks of `size` bytes (300 MiB at least, as mkfs
    wants), loop-mounted; yields its mount point."""
    devlib.require(shutil.which("mkfs.xfs") is not None, "needs mkfs.xfs (xfsprogs)")
    image = tempfile.mktemp(prefix="xfs-", suffix=".img", dir=workdir)
    with open(image, "wb") as f:
        f.truncate(max(size, 300 << 20))
    subprocess.run(["mkfs.xfs", "-q", "-f", "-b", "size=4096", image], check=True,
                   capture_output=True)
    with devlib.loop_device(image) as dev, dumplib.mounted("xfs", dev) as target:
        yield target


def leave_free(target, room):
    """Fills the file system at `target` up to `room` free bytes."""
    st = os.statvfs(target)
    free = st.f_bavail * st.f_frsize
    assert free > room, "only %d bytes free on %s" % (free, target)
    fd = os.open(os.path.join(target, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.posix_fallocate(fd, 0, free - room)
    finally:
        os.close(fd)


class WriterTest(dumplib.DumpTest):
    """Devices whose cylinder is known, and the file systems to dump onto."""

    def setUp(self):
        super().setUp()
        self.cylinders = {}

    def drive(self, size, cylinder, sector_size=512, **faults):
        """A loop device over a random image of `size` bytes; its bytes."""
        image = self.image(size, pattern="random", seed=size)
        if sector_size != 512:
            dev = self.stack.enter_context(devlib.loop_device(image, sector_size=sector_size))
            self.sizes[dev] = size
        else:
            dev = self.device(image, **faults)
        self.cylinders[dev] = (sector_size, cylinder)
        return dev, read_file(image)

    def file_systems(self, size):
        """(name, context manager yielding a mount point) for each way of
        writing: ext4 and xfs stream, tmpfs goes through the cache."""
        return (("ext4", lambda: dumplib.small_ext4(self.dir, size)),
                ("xfs", lambda: xfs(self.dir, size)),
                ("tmpfs", lambda: dumplib.mounted("tmpfs", "tmpfs", "size=%d" % size)))

    def check_scanned(self, out, device):
        sector_size, cylinder = self.cylinders[device]
        m = GEOMETRY.search(out)
        if m is None or (int(m.group(1)), int(m.group(3)), int(m.group(4))) != (
                sector_size, cylinder, self.sizes[device] // 1024):
            raise LetterMoved("report not that of %s: %r" % (device, out[:500]))

    def assertImageOfDrive(self, dump, content, cylinder):
        """The image file is the drive, with a zero tail up to the next whole
        cylinder after it."""
        got = read_file(dump)
        self.assertEqual(len(got), -(-len(content) // cylinder) * cylinder)
        if got[:len(content)] != content:
            first = next(i for i in range(len(content)) if got[i] != content[i])
            self.fail("image differs from the drive first at byte %d (cylinder %d)"
                      % (first, first // cylinder))
        self.assertEqual(got[len(content):].count(0), len(got) - len(content))

    def dump_on_terminal(self, device, argument, at_prompt):
        """Dumps on a terminal; at_prompt(output) runs while the program
        waits at its exit prompt, with the image flushed. Returns (status,
        output)."""
        def run(letter):
            with terminallib.TerminalRun([letter, argument]) as term:
                prompt = term.wait_for(re.escape(PROMPT), timeout=RUN_TIMEOUT, or_end=True)
                # A letter that moved names another device, or none at all.
                self.check_scanned(term.text(), device)
                self.assertIsNotNone(prompt, term.text()[-600:])
                at_prompt(term.text())
                term.type(b"k")
                return term.finish(timeout=RUN_TIMEOUT), term.text()

        return on_paths((device,), run)


class StreamedImageTest(WriterTest):

    def test_image_is_the_drive_when_the_prompt_shows(self):
        # Whole cylinders, and a last one of 100 sectors whose write ends off
        # a block: its tail is written when the image is flushed.
        drives = [self.drive(3 * CYL, CYL), self.drive(3 * CYL + 100 * 512, CYL),
                  self.drive(FLOPPY, FLOPPY_CYL)]
        for fs_name, mount in self.file_systems(96 << 20):
            with mount() as target:
                for (dev, content), prefix in zip(drives * 2, [""] * 3 + ["!"] * 3):
                    with self.subTest(fs=fs_name, size=len(content), presize=bool(prefix)):
                        dump = os.path.join(target, "image.raw")
                        if os.path.exists(dump):
                            os.unlink(dump)
                        cylinder = self.cylinders[dev][1]
                        status, out = self.dump_on_terminal(
                            dev, prefix + dump,
                            lambda out: self.assertImageOfDrive(dump, content, cylinder))
                        self.assertEqual(status, 0, out[-600:])
                        self.assertTrue(out.endswith(OK_END), out[-300:])

    def test_drive_and_target_of_4k_sectors(self):
        # A drive of 4 KiB sectors has cylinders of whole blocks; a target
        # device of 4 KiB sectors takes hard-disk cylinders that are not.
        dev, content = self.drive(3 * CYL_4K + 5 * 4096, CYL_4K, sector_size=4096)
        with xfs(self.dir, 64 << 20) as target:
            dump = os.path.join(target, "image.raw")
            status, out = self.dump(dev, dump)
            self.assertEqual(status, 0, out[-600:])
            self.assertImageOfDrive(dump, content, CYL_4K)

        dev, content = self.drive(3 * CYL, CYL)
        target_image = os.path.join(self.dir, "target.img")
        with open(target_image, "wb") as f:
            f.truncate(4 * CYL)
        with devlib.loop_device(target_image, sector_size=4096) as target:
            status, out = self.dump(dev, target)
            self.assertEqual(status, 0, out[-600:])
            self.assertTrue(out.endswith(OK_END), out[-300:])
            self.assertTrue(dumplib.read_device(target, len(content)) == content,
                            "the target device does not hold the drive")

    def test_bad_cylinders_keep_the_old_bytes_of_their_unreadable_sectors(self):
        # Cylinder 1 bad in its middle, cylinder 3 on its first sector. The
        # rescue pass reads the image back and writes sectors at offsets off
        # any block: the stream is settled and started again around them.
        bad = [(CYL + 3000 * 512, 4096), (3 * CYL, 512)]
        dev, content = self.drive(5 * CYL, CYL, bad=bad)
        with xfs(self.dir, 64 << 20) as target:
            dump = os.path.join(target, "image.raw")
            # Old bytes show what was never written over.
            status, out = self.dump(dev, dump,
                                    prepare=dumplib.replace_file(dump, b"\xee" * (5 * CYL)))
            self.assertEqual(status, 0, out[-600:])
            self.assertEqual(re.findall(rb"\*\*\*\* Failed to read +(\d+) \*\*\*\*", out),
                             [b"16065", b"48195"], out[-600:])
            self.assertTrue(out.endswith(b"Unreadable sectors 19065-19072\nUnreadable sectors "
                                         b"48195-48195\n" + PROMPT), out[-300:])
            expected = bytearray(content)
            for first, count in ((19065, 8), (48195, 1)):
                expected[first * 512:(first + count) * 512] = b"\xee" * (count * 512)
            self.assertImage(dump, bytes(expected), CYL)

    def test_key_stop_leaves_exactly_the_cylinders_read(self):
        dev, content = self.drive(8 * CYL, CYL, delay_ms=5)
        progress = re.compile(rb"(\d+)/\d+ Ok \( ")
        with xfs(self.dir, 96 << 20) as target:
            dump = os.path.join(target, "stopped.raw")

            def stopped_run(letter):
                if os.path.exists(dump):
                    os.unlink(dump)
                with terminallib.TerminalRun([letter, dump]) as term:
                    sent = term.wait_for(progress.pattern, timeout=RUN_TIMEOUT,
                                         or_end=True) is not None
                    self.check_scanned(term.text(), dev)
                    if sent:
                        term.type(b"k")
                    return term.finish(timeout=RUN_TIMEOUT), term.text(), sent

            status, out, sent = on_paths((dev,), stopped_run)
            self.assertEqual(status, 0, out[-600:])
            self.assertTrue(sent, out[-600:])
            self.assertIn(b"\nAborting....\n", out)
            last = max(int(m.group(1)) for m in progress.finditer(out))
            cylinders = last // (CYL // 512) + 1
            self.assertLess(cylinders, 8, "the key did not stop the scan early")
            self.assertImage(dump, content[:cylinders * CYL], CYL)


class FullStreamedFileSystemTest(WriterTest):

    def test_file_system_fills_up_in_the_middle(self):
        dev, content = self.drive(8 * CYL, CYL)
        room = 4 * CYL + (3 << 20)
        for fs_name, mount in self.file_systems(96 << 20)[:2]:
            for prefix in ("", "!"):
                with self.subTest(fs=fs_name, presize=bool(prefix)), mount() as target:
                    leave_free(target, room)
                    dump = os.path.join(target, "image.raw")
                    status, out = self.dump(dev, prefix + dump)
                    self.assertEqual(status, 1, out[-600:])
                    if prefix:
                        self.assertIn(dumplib.presize_line(len(content), b"Fail") + ENOSPC_TEXT,
                                      out)
                    m = re.search(rb"\nFailed to write dump file at offset (\d+): "
                                  rb"(GetLastError [^\n]*\n)", out)
                    self.assertIsNotNone(m, out[-600:])
                    self.assertEqual(m.group(2), ENOSPC_TEXT)
                    self.assertEqual(out.count(b"Failed to write dump file"), 1, out[-600:])
                    offset = int(m.group(1))
                    # Reported by the write that found no room: the one after
                    # the room that was left.
                    self.assertEqual(offset, 4 * CYL, out[-600:])
                    self.assertTrue(out.endswith(
                        b"\n\nHard Drive checked out OK\n4 cylinder(s) missing from the dump "
                        b"file\n" + PROMPT), out[-600:])
                    got = read_file(dump)
                    self.assertTrue(got[:offset] == content[:offset],
                                    "the cylinders written before the failure differ")
