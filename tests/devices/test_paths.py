"""Drives named by the path of their block device: a partition, a whole
partitioned disk, a disk of 4096-byte sectors; what is no block device;
an image on a file system of the drive; and letters that move while a run
goes on."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import devlib
from devlib import (DUMP_MODE_LINE, check_scan_body, checking_line, checking_path_line,
                    drive_not_opened_line, geometry_report, loop_device, make_image,
                    mapfile_mode_line, partitioned_image, path_not_opened_line, read_file,
                    require, require_root, run_spinchk, scratch_dir, verdict, wait_for_node)

REPORT = re.compile(rb"Hard Drive has ([0-9]+) bytes per sector\n([0-9]+) sectors per track\n"
                    rb"([0-9]+) tracks per cylinder\n \nHard Drive has ([0-9]+) cylinders of "
                    rb"[0-9]+ bytes = [0-9.]+MB \(([0-9]+)KB\) total \n")
# The reason of a refused image: the layer's own code and its text.
IMAGE_REFUSED = b"GetLastError 16 "


def device_size(node):
    with open(node, "rb") as f:
        return f.seek(0, os.SEEK_END)


class PathRunTest(unittest.TestCase):

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def assert_whole_run(self, node, out, head, sector_size):
        """`out` is a complete run of `node` after `head`: its report, a read
        per cylinder, the verdict of a good drive."""
        self.assertEqual(out[:len(head)], head)
        m = REPORT.match(out, len(head))
        self.assertIsNotNone(m, out[:600])
        size = device_size(node)
        bps, spt, tpc, cylinders = (int(m.group(i)) for i in range(1, 5))
        self.assertEqual(out[m.start():m.end()],
                         geometry_report(bps, spt, tpc, cylinders, size))
        self.assertEqual(bps, sector_size)
        body, tail = out[m.end():], verdict(0)
        self.assertTrue(body.endswith(tail), body[-300:])
        per_read = spt * tpc
        sectors = size // bps
        reads = [(s, True) for s in range(0, sectors, per_read)]
        check_scan_body(self, body[:-len(tail)], reads, sectors, bps)

    def test_partition_and_whole_partitioned_disk(self):
        image = os.path.join(self.dir, "disk.img")
        partitioned_image(image, 24 << 20, "start=2048, size=8192\nstart=10240\n")
        with loop_device(image, partitions=True) as dev:
            part = wait_for_node(dev + "p1")
            status, out = run_spinchk([part])
            self.assertEqual(status, 0, out)
            self.assert_whole_run(part, out, checking_path_line(part), 512)

            # The whole disk, partition table and all, into an image.
            dump = os.path.join(self.dir, "whole.raw")
            status, out = run_spinchk([dev, dump])
            self.assertEqual(status, 0, out)
            head = checking_path_line(dev) + DUMP_MODE_LINE + mapfile_mode_line(dump.encode() + b".map")
            self.assert_whole_run(dev, out, head, 512)
            disk = read_file(image)
            got = read_file(dump)
            self.assertEqual(got[510:512], b"\x55\xaa")
            self.assertTrue(got[:len(disk)] == disk, "the image differs from the disk")

    def test_disk_of_4096_byte_sectors(self):
        image = os.path.join(self.dir, "big-sectors.img")
        make_image(image, 12 << 20)
        with loop_device(image, sector_size=4096) as dev:
            dump = os.path.join(self.dir, "copy.raw")
            status, out = run_spinchk([dev, dump])
            self.assertEqual(status, 0, out)
            head = checking_path_line(dev) + DUMP_MODE_LINE + mapfile_mode_line(dump.encode() + b".map")
            self.assert_whole_run(dev, out, head, 4096)
            self.assertTrue(read_file(dump)[:12 << 20] == read_file(image))


class NoBlockDeviceTest(unittest.TestCase):
    """What is no block device is refused before anything is opened or
    written: the reason says what it is. Needs no root."""

    def test_refused_with_what_it_is(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        regular = os.path.join(work, "file.img")
        make_image(regular, 1 << 20)
        missing = os.path.join(work, "missing")
        cases = [
            (regular, b"GetLastError 15 %s is a regular file, not a block device\n" % regular.encode()),
            ("/dev/null", b"GetLastError 15 /dev/null is a character device, not a block device\n"),
            (work, b"GetLastError 15 %s is a directory, not a block device\n" % work.encode()),
            (missing, b"GetLastError 2 No such file or directory\n"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                dump = os.path.join(work, "dump.raw")
                status, out = run_spinchk([path, dump])
                self.assertEqual(status, 1, out)
                self.assertEqual(out, checking_path_line(path) + DUMP_MODE_LINE +
                                 path_not_opened_line(path) + reason)
                os.unlink(dump)  # made, as for a letter, and left empty
                self.assertFalse(os.path.exists(dump + ".map"))
        self.assertEqual(sorted(os.listdir(work)), ["file.img"])


def fs_state(mount):
    """What a refused run must leave as it was: the names, the directory's
    times, and the file system's free blocks and inodes."""
    st = os.stat(mount)
    vfs = os.statvfs(mount)
    return sorted(os.listdir(mount)), st.st_mtime_ns, st.st_ctime_ns, vfs.f_bfree, vfs.f_ffree


class ImageOnTheDriveTest(unittest.TestCase):

    def setUp(self):
        require_root()
        require(shutil.which("mkfs.ext4") is not None, "needs mkfs.ext4 (e2fsprogs)")
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_refused_on_the_drive_and_over_and_under_it(self):
        image = os.path.join(self.dir, "disk.img")
        partitioned_image(image, 24 << 20, "start=2048, size=4096\nstart=8192\n")
        mount = os.path.join(self.dir, "mnt")
        os.mkdir(mount)
        with loop_device(image, partitions=True) as dev:
            p1, p2 = wait_for_node(dev + "p1"), wait_for_node(dev + "p2")
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            p2], check=True, capture_output=True)
            subprocess.run(["mount", "-o", "noatime", p2, mount], check=True, capture_output=True)
            self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
            dump = os.path.join(mount, "self.img")
            before = fs_state(mount)
            for drive, where in ((p2, p2.encode()),
                                 (dev, b"%s, which shares its storage with %s" % (p2.encode(), dev.encode()))):
                for name in (dump, "!" + dump):
                    with self.subTest(drive=drive, name=name):
                        status, out = run_spinchk([drive, name])
                        self.assertEqual(status, 1, out)
                        self.assertEqual(out, checking_path_line(drive) + path_not_opened_line(drive) +
                                         IMAGE_REFUSED + b"%s is on a file system of %s; writing it "
                                         b"would write to the drive being read\n" % (dump.encode(), where))
                        self.assertEqual(fs_state(mount), before)

            # By its letter too: the reason names the letter and its node.
            def letter_run(letter):
                status, out = run_spinchk([letter, dump])
                if not out.startswith(checking_line(letter) + drive_not_opened_line(letter)):
                    for leftover in (dump, dump + ".map"):
                        if os.path.exists(leftover):
                            os.unlink(leftover)
                    raise devlib.LetterMoved("%s is not %s: %r" % (letter, p2, out[:300]))
                return letter, status, out
            letter, status, out = devlib.with_steady_letters((p2,), letter_run)
            self.assertEqual((status, out[len(checking_line(letter) + drive_not_opened_line(letter)):]),
                             (1, IMAGE_REFUSED + b"%s is on a file system of \\\\.\\%s: (%s); writing it "
                              b"would write to the drive being read\n"
                              % (dump.encode(), letter.encode(), p2.encode())))
            self.assertEqual(fs_state(mount), before)

            # Beside the drive on the same disk is no place on the drive.
            status, out = run_spinchk([p1, dump])
            self.assertEqual(status, 0, out)
            self.assertTrue(read_file(dump)[:2 << 20] == read_file(image)[1 << 20:3 << 20])


class MovingLettersTest(unittest.TestCase):
    """A letter run reads the device that its letter stood for in the run's
    own drive table while another process attaches and detaches loop devices
    (which moves the letters, and reuses the nodes for other files): one
    change made while each run starts, so that the run's table is the one
    before it or the one after it. The changes are this test's own (its
    drive table holds its devices and the one it attaches and detaches)."""

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.attached = None
        self.count = 0

    def tearDown(self):
        if self.attached:
            devlib.drop_drive(self.attached)
            subprocess.run(["losetup", "-d", self.attached], capture_output=True)

    def change(self):
        """Attaches a loop device over a file of a size never used before
        and puts it into the drive table, or takes the one attached out and
        detaches it."""
        if self.attached:
            devlib.drop_drive(self.attached)
            subprocess.run(["losetup", "-d", self.attached], capture_output=True)
            self.attached = None
            return
        self.count += 1
        path = os.path.join(self.dir, "churn%d.img" % self.count)
        with open(path, "wb") as f:
            f.truncate((1 << 20) + self.count * 4096)
        self.attached = subprocess.run(["losetup", "-f", "--show", path], capture_output=True,
                                       text=True).stdout.strip() or None
        if self.attached:
            devlib.own_drive(self.attached)

    @staticmethod
    def sizes_by_letter(drives=None):
        """The listing's letters with the size of each device."""
        sizes = {}
        for letter, (_, _, node) in (drives or devlib.listing()).items():
            try:
                with open("/sys/class/block/%s/size" % os.path.basename(node)) as f:
                    sizes[letter] = int(f.read()) * 512
            except OSError:
                pass
        return sizes

    def one_run(self, letter):
        """Runs `letter` while the devices change; returns the bytes its
        report gives (the run is ended after its report when that is not a
        device of this test: another one may be large), or None."""
        proc = subprocess.Popen(devlib.spinchk_command([letter]), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        change = threading.Thread(target=self.change)
        change.start()
        out = b""
        try:
            while b" total \n" not in out:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
            m = REPORT.search(out)
            read = int(m.group(5)) * 1024 if m else None
            if read is not None and read < (2 << 20) or read == self.ours:
                out += proc.stdout.read()
                self.assertEqual(proc.wait(timeout=120), 0, out[-300:])
        finally:
            change.join()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
        self.assertTrue(out.startswith(checking_line(letter)), out[:200])
        return read

    def test_twenty_runs_read_what_their_letter_stood_for(self):
        image = os.path.join(self.dir, "ours.img")
        self.ours = (3 << 20) + 7 * 1024
        make_image(image, self.ours)
        with loop_device(image) as dev:
            for run in range(20):
                drives = devlib.listing()
                before = self.sizes_by_letter(drives)
                letter = devlib.letter_in(drives, dev)
                read = self.one_run(letter)
                after = self.sizes_by_letter()
                # No device at all is right only when the change took it.
                self.assertIn(read, {before.get(letter), after.get(letter)},
                              "run %d: %s read %r bytes; before %r, after %r"
                              % (run, letter, read, before.get(letter), after.get(letter)))
        self.assertGreaterEqual(self.count, 10)


if __name__ == "__main__":
    unittest.main()
