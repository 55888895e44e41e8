"""The image file is never the drive being scanned or anything under it: a
loop device's own backing file, by its name, a symlink, a hard link, or
under a partition of the loop device, is refused before anything is
written, with exit status 1, and the file is left byte for byte as it was."""

import os
import re
import shutil
import subprocess
import unittest

import devlib
from devlib import (DUMP_MODE_LINE, checking_line, drive_not_opened_line, loop_device,
                    make_image, read_file, require, require_root, run_spinchk, scratch_dir)


def run_steadily(device, args, cwd=None):
    """Runs the binary on `device` by its path with `args`; returns (the
    path, exit status, stdout)."""
    status, out = run_spinchk([device] + list(args), timeout=600, cwd=cwd)
    return device, status, out


class BackingFileTest(unittest.TestCase):

    def setUp(self):
        require_root()
        self.dir = scratch_dir()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def assert_refused(self, device, node, dump, cwd=None):
        """Scans `device` (whose drive is at `node`) into `dump`: refused,
        with the reason line naming the file, and the backing file untouched."""
        image = os.path.join(self.dir, "a.img")
        before = read_file(image)
        letter, status, out = run_steadily(device, [dump], cwd=cwd)
        self.assertEqual(status, 1, out)
        head = checking_line(letter) + DUMP_MODE_LINE + drive_not_opened_line(letter)
        self.assertEqual(out[:len(head)], head)
        # Then the reason, in the form of the other error lines, naming the
        # refused file as it was given, the drive and its node; nothing else.
        reason = (b"%s is the file behind %s; writing it would destroy the "
                  b"drive's data\n" % (dump.encode(), node.encode()))
        self.assertRegex(out[len(head):],
                         b"\\AGetLastError [0-9]+ " + re.escape(reason) + b"\\Z")
        self.assertTrue(read_file(image) == before, "%s was written" % image)

    def test_backing_file_by_any_name_is_refused(self):
        image = os.path.join(self.dir, "a.img")
        make_image(image, 4 << 20)
        os.symlink("a.img", os.path.join(self.dir, "symlink.img"))
        os.link(image, os.path.join(self.dir, "hardlink.img"))
        with loop_device(image) as dev:
            for dump, cwd in (("a.img", self.dir), (image, None),
                              (os.path.join(self.dir, "symlink.img"), None),
                              ("hardlink.img", self.dir)):
                with self.subTest(dump=dump):
                    self.assert_refused(dev, dev, dump, cwd=cwd)

    def test_backing_file_is_refused_for_a_letter_too(self):
        # The reason names the letter and the node it stands for.
        image = os.path.join(self.dir, "a.img")
        make_image(image, 4 << 20)
        before = read_file(image)
        with loop_device(image) as dev:
            def run(letter):
                status, out = run_spinchk([letter, image], timeout=600)
                if b"is the file behind" not in out:
                    # Another device's letter: that device went into a.img.
                    with open(image, "r+b") as f:
                        f.write(before)
                        f.truncate()
                    raise devlib.LetterMoved(out[:300])
                return letter, status, out
            letter, status, out = devlib.with_steady_letters((dev,), run)
        self.assertEqual(status, 1)
        self.assertRegex(out, b"\\A" + re.escape(checking_line(letter) + DUMP_MODE_LINE +
                                                drive_not_opened_line(letter)) +
                         b"GetLastError [0-9]+ " +
                         re.escape(b"%s is the file behind \\\\.\\%s: (%s); writing it would "
                                   b"destroy the drive's data\n"
                                   % (image.encode(), letter.encode(), dev.encode())) + b"\\Z")
        self.assertTrue(read_file(image) == before)

    def test_backing_file_of_a_partitioned_loop_device_is_refused(self):
        require(shutil.which("sfdisk") is not None and shutil.which("partx") is not None,
                "needs sfdisk and partx (util-linux)")
        image = os.path.join(self.dir, "a.img")
        make_image(image, 8 << 20)
        subprocess.run(["sfdisk", "-q", image], input=b"start=2048, size=8192\n", check=True,
                       capture_output=True)
        with loop_device(image, partitions=True) as dev:
            part = dev + "p1"
            devlib.wait_for_node(part)
            self.assert_refused(part, part, image)


if __name__ == "__main__":
    unittest.main()
