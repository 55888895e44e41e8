"""A run started with standard input, output or error closed: the image file
cannot take one of their descriptors, so the program's own text never lands
in the image, which comes out byte for byte the drive."""

import os
import shutil
import subprocess
import unittest

from devlib import SPINCHK, loop_device, make_image, require_root, scratch_dir

CYL = 255 * 63 * 512  # a hard-disk cylinder: not whole 4 KiB blocks, so the writes go cached


def run_with_closed(device, dump, closed):
    """Runs the binary on `device` by its path with the shell redirections
    `closed` (such as ">&-"), standard input /dev/null otherwise, into a new
    `dump`; returns the exit status."""
    if os.path.exists(dump):
        os.unlink(dump)
    p = subprocess.run(["sh", "-c", 'exec "$0" "$@" ' + closed, SPINCHK, device, dump],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, start_new_session=True)
    return p.returncode


class ClosedStandardDescriptorsTest(unittest.TestCase):

    def test_image_is_the_drive_with_standard_descriptors_closed(self):
        require_root()
        work = scratch_dir()
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "disk.img")
        make_image(image, 2 * CYL)
        with open(image, "rb") as f:
            drive = f.read()
        with loop_device(image) as dev:
            for closed in (">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"):
                with self.subTest(closed=closed):
                    dump = os.path.join(work, "out.img")
                    self.assertEqual(run_with_closed(dev, dump, closed), 0)
                    with open(dump, "rb") as f:
                        self.assertTrue(f.read() == drive, "the image is not the drive")


if __name__ == "__main__":
    unittest.main()
