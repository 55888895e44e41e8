"""Opening real block devices: loop devices over small images, found in the
listing by their /dev path, with the geometry report the program prints, and
a dump of the scan showing that the reads return the device's bytes; and the
failures of opening a letter that has no drive or a network drive."""

import errno
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

import devlib
import faultlib
from devlib import (checking_line, geometry_report, loop_device, make_image, require,
                    require_root, run_on_device, run_spinchk, scratch_dir, verdict)

CYLINDER_255 = 255 * 63 * 512   # bytes in a cylinder of 255 heads x 63 sectors


class OpenedDeviceTest(unittest.TestCase):
    """Each case: an image on a loop device, its report, and a dump of the
    scan that must hold the device's bytes."""

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def scan_with_dump(self, dev, image_bytes, bytes_per_sector, spt, tpc, cylinders, total_bytes):
        """Scans `dev` into a dump; checks the whole output and that the dump
        begins with the device's bytes. Returns the drive as named (its path)."""
        # A fresh file each time: the dump does not cut an existing one.
        self.dumps = getattr(self, "dumps", 0) + 1
        dump = os.path.join(self.dir, "dump-%d.img" % self.dumps)
        letter, status, out = run_on_device(
            dev, [dump], timeout=120,
            prepare=lambda: os.path.lexists(dump) and os.unlink(dump))
        head = (checking_line(letter) + devlib.DUMP_MODE_LINE +
                devlib.mapfile_mode_line(dump.encode() + b".map") +
                geometry_report(bytes_per_sector, spt, tpc, cylinders, total_bytes))
        self.assertEqual(out[:len(head)], head)
        tail = verdict(0)
        self.assertEqual(out[-len(tail):], tail)
        total_sectors = total_bytes // bytes_per_sector
        per_read = spt * tpc
        reads = [(s, True) for s in range(0, total_sectors, per_read)]
        devlib.check_scan_body(self, out[len(head):-len(tail)], reads, total_sectors,
                               bytes_per_sector)
        self.assertEqual(status, 0, out[-300:])
        with open(dump, "rb") as f:
            dumped = f.read()
        # Every read is one whole cylinder long, the last one too.
        self.assertEqual(len(dumped), len(reads) * per_read * bytes_per_sector)
        readable = total_sectors * bytes_per_sector
        self.assertTrue(dumped[:readable] == image_bytes[:readable],
                        "the dump differs from the device's bytes")
        return letter

    def test_floppy_image(self):
        image = os.path.join(self.dir, "floppy.img")
        make_image(image, 1474560, pattern="sector")
        with open(image, "rb") as f:
            data = f.read()
        with loop_device(image) as dev:
            # Loop devices are fixed disks; "Hard Drive" is wider than the
            # eight-character field and is printed whole.
            out = devlib.listing_text()
            lines = [l for l in out.split(b"\n") if l.endswith(b"(%s)" % dev.encode())]
            self.assertEqual(len(lines), 1, out)
            self.assertRegex(lines[0], rb"^[C-Z]: - Hard Drive \* \(%s\)$" % re.escape(dev.encode()))
            self.assertIn(b"\n*  Hard drives require administrative rights to test except on "
                          b"Windows 9x or Me\n", out)
            self.assertTrue(out.endswith(
                b"If you specify a dumpfile, an image of the disk will be written to it\n"))

            self.scan_with_dump(dev, data, 512, 18, 2, 80, 1474560)

            # A lower-case letter names the same drive and shows as typed.
            letter, status, out = devlib.run_on_letter(dev, timeout=60, lower_case=True)
            self.assertEqual(status, 0, out[-300:])
            head = checking_line(letter) + geometry_report(512, 18, 2, 80, 1474560)
            self.assertEqual(out[:len(head)], head)
            self.assertTrue(out.endswith(verdict(0)), out[-300:])

    def test_disk_with_partial_last_cylinder(self):
        # Three whole cylinders and five sectors: the partition's length sets
        # the size, the cylinders are rounded down, the partial cylinder is
        # read all the same.
        size = 3 * CYLINDER_255 + 5 * 512
        image = os.path.join(self.dir, "disk.img")
        make_image(image, size)
        with open(image, "rb") as f:
            data = f.read()
        with loop_device(image) as dev:
            self.scan_with_dump(dev, data, 512, 63, 255, 3, size)

    def test_4096_byte_sectors(self):
        # Smaller than one cylinder of 255 x 63 such sectors: 64 x 32, that is
        # 8 MiB cylinders. A file that is not a multiple of 4096 bytes gives a
        # device of the odd size; its partial last sector is never read.
        whole = 2 * 8 * 1048576 + 3 * 4096
        for extra in (0, 512):
            with self.subTest(extra=extra):
                image = os.path.join(self.dir, "big-sectors-%d.img" % extra)
                make_image(image, whole + extra)
                with open(image, "rb") as f:
                    data = f.read()
                with loop_device(image, sector_size=4096) as dev:
                    self.scan_with_dump(dev, data, 4096, 32, 64, 2, whole + extra)

    def test_partitions_get_letters(self):
        require(shutil.which("sfdisk") is not None, "needs sfdisk (fdisk)")
        require(shutil.which("partx") is not None, "needs partx (util-linux)")
        image = os.path.join(self.dir, "parted.img")
        make_image(image, 16 * 1048576, pattern="sector")
        # A primary partition of one 255 x 63 cylinder and seven sectors, an
        # extended partition, and in it a logical one of two 64 x 32 cylinders.
        table = ("label: dos\n"
                 "start=2048, size=16072, type=83\n"
                 "start=20480, size=8192, type=5\n"
                 "start=22528, size=4096, type=83\n")
        subprocess.run(["sfdisk", "--no-reread", "--no-tell-kernel", image], input=table.encode(),
                       check=True, capture_output=True)
        with open(image, "rb") as f:
            data = f.read()
        with loop_device(image, partitions=True) as dev:
            targets = {t for (_, _, t) in devlib.listing().values()}
            require(os.path.exists(dev + "p1"), "partx -a made no partition devices")
            # Volumes are the partitions; neither the partitioned disk nor the
            # extended partition's placeholder is one.
            self.assertIn(dev + "p1", targets)
            self.assertIn(dev + "p5", targets)
            self.assertNotIn(dev, targets)
            self.assertNotIn(dev + "p2", targets)
            # Sector 0 of a volume is the partition's first sector.
            self.scan_with_dump(dev + "p1", data[2048 * 512:], 512, 63, 255, 1, 16072 * 512)
            self.scan_with_dump(dev + "p5", data[22528 * 512:], 512, 32, 64, 2, 4096 * 512)


class OpenFailureTest(unittest.TestCase):

    def test_letters_without_a_drive(self):
        used = set(devlib.listing())
        free = [c for c in "ZYXWVUTSRQPONMLKJIHGFEDC" if c not in used]
        require(bool(free), "every letter has a drive")
        letter = free[0]
        cases = [
            (letter, letter),
            (letter.lower(), letter.lower()),
            ("1", "1"),                  # not a letter: tried all the same
            (letter + ":\\more", letter),  # only the first character counts
        ]
        for arg, shown in cases:
            with self.subTest(arg=arg):
                status, out = run_spinchk([arg], timeout=30)
                self.assertEqual(out, checking_line(shown) + devlib.drive_not_opened_line(shown) +
                                 devlib.NO_SUCH_DEVICE)
                self.assertEqual(status, 1)

    def test_empty_letter(self):
        # No Checking line, and the device path ends where the letter was.
        status, out = run_spinchk([""], timeout=30)
        self.assertEqual(out, b"Failed to open \\\\.\\\n" + devlib.NO_SUCH_DEVICE)
        self.assertEqual(status, 1)

    def test_device_node_without_the_right_to_it(self):
        # As a user without the right to the node: the reason names the node
        # and how to get that right.
        require_root()
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            nobody = None
        require(nobody is not None, "needs the user nobody to run without rights")
        work = scratch_dir()
        self.addCleanup(shutil.rmtree, work, True)
        # A copy of the binary that nobody can reach, wherever the build is.
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir, True)
        os.chmod(bin_dir, 0o755)
        binary = shutil.copy(devlib.SPINCHK, bin_dir)
        image = os.path.join(work, "locked.img")
        make_image(image, 1 << 20)

        def run(letter):
            p = subprocess.run([binary, letter], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30, start_new_session=True, user=nobody.pw_uid,
                               group=nobody.pw_gid, extra_groups=[])
            return letter, p.returncode, p.stdout

        with loop_device(image) as dev:
            # Root's alone, whatever the system's rules give its group.
            os.chmod(dev, 0o600)
            letter, status, out = devlib.on_paths((dev,), run)
            self.assertEqual(out, checking_line(letter) + devlib.drive_not_opened_line(letter) +
                             devlib.last_error_text(
                                 errno.EACCES, b"Permission denied on %s; run as root or as a "
                                 b"member of the disk group" % dev.encode()))
            self.assertEqual(status, 1)

    def test_network_drive_is_not_opened(self):
        require_root()
        work = scratch_dir()
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "share.img")
        make_image(image, 1474560)
        source = "tester@example.net:/export"
        # A FUSE mount of the sshfs type is a network file system to the
        # system's mount table, whatever serves it.
        with faultlib.fault_disk(image, fs_type="sshfs", source=source):
            out = devlib.listing_text()
            remote = [letter for letter, (_, _, target) in devlib.parse_listing(out).items()
                      if target == source]
            self.assertEqual(len(remote), 1, out)
            letter = remote[0]
            self.assertIn(b"%s: - Remote Disk ** (%s)\n" % (letter.encode(), source.encode()), out)
            self.assertIn(b"\n** Remote drives can't be tested\n", out)

            letter, status, out = devlib.run_on_letter(source, timeout=30)
            head = checking_line(letter) + devlib.drive_not_opened_line(letter)
            self.assertEqual(out[:len(head)], head)
            self.assertRegex(out[len(head):], b"^" + devlib.REASON_LINE.pattern + b"$")
            self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
