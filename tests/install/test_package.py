"""The Debian package of this build (CPack's DEB generator, as `make package`
runs it), unpacked into a scratch root with `dpkg -x`: its control fields,
its files, and the unpacked spinchk listing the drives and scanning and
imaging a loop device."""

import glob
import os
import re
import shutil
import subprocess
import unittest

import installlib
from installlib import devlib

SCRATCH = None
DEB = None
ROOT = None
PAGES = installlib.manual_pages()


def setUpModule():
    global SCRATCH, DEB, ROOT
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg", "readelf") if shutil.which(t) is None]
    devlib.require(not missing, "needs CPack, dpkg and binutils (missing: %s)" % " ".join(missing))
    SCRATCH = devlib.scratch_dir()
    p = subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(installlib.BUILD_DIR, "CPackConfig.cmake"), "-B", SCRATCH],
                       capture_output=True, text=True, timeout=300)
    debs = glob.glob(os.path.join(SCRATCH, "*.deb"))
    if p.returncode != 0 or len(debs) != 1:
        raise AssertionError("cpack made %r:\n%s%s" % (debs, p.stdout, p.stderr))
    DEB = debs[0]
    ROOT = os.path.join(SCRATCH, "root")
    subprocess.run(["dpkg", "-x", DEB, ROOT], check=True, capture_output=True, timeout=60)


def tearDownModule():
    if SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def field(name):
    return subprocess.run(["dpkg-deb", "-f", DEB, name], check=True, capture_output=True,
                          text=True).stdout.rstrip("\n")


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)


class Package(unittest.TestCase):

    def test_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              capture_output=True, text=True).stdout.strip()
        self.assertEqual(field("Package"), "spinchk")
        self.assertEqual(field("Architecture"), arch)
        self.assertEqual(field("Section"), "admin")
        self.assertRegex(field("Maintainer"), r"^\S.* <[^@\s<>]+@[^@\s<>]+\.[^@\s<>]+>$")
        summary, *body = field("Description").split("\n")
        self.assertTrue(summary and body, "a summary and a long description")
        self.assertTrue(all(line.startswith(" ") for line in body), body)

    def test_dependencies_come_from_the_binary(self):
        # A static build needs no library; a dynamic one (the sanitizer
        # build) gets its dependencies from dpkg-shlibdeps.
        needed = needed_libraries(os.path.join(ROOT, "usr/bin/spinchk"))
        depends = field("Depends")
        if needed:
            self.assertRegex(depends, r"(^|, )libc6 \(>= [^)]+\)")
        else:
            self.assertEqual(depends, "")

    def test_lintian_finds_no_error(self):
        devlib.require(shutil.which("lintian") is not None, "needs lintian")
        p = subprocess.run(["lintian", "--tag-display-limit", "0", DEB], capture_output=True,
                           text=True, timeout=300)
        errors = [line for line in p.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [], p.stdout)
        # Linked as a distribution links its programs: Depends from dpkg-shlibdeps.
        self.assertTrue(needed_libraries(os.path.join(ROOT, "usr/bin/spinchk")))

    def test_files_under_usr(self):
        self.assertEqual(installlib.files_below(os.path.join(ROOT, "usr")),
                         installlib.expected_files(PAGES))


class UnpackedProgram(unittest.TestCase):

    def setUp(self):
        self.program = os.path.join(ROOT, "usr/bin/spinchk")
        self.built = devlib.SPINCHK
        self.addCleanup(setattr, devlib, "SPINCHK", devlib.SPINCHK)

    def test_listing_is_the_builds_own(self):
        status, out = installlib.run_program(self.program)
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("Usage SPINCHK <DriveLetter> [DumpFile] - where "
                                       "DriveLetter is one of\n"), out)
        # Loop devices of other runs may come and go in between: compare
        # only when the build's listing was the same before and after.
        for _ in range(5):
            before = installlib.run_program(self.built)
            status, out = installlib.run_program(self.program)
            if installlib.run_program(self.built) == before:
                self.assertEqual((status, out), before)
                return
        self.fail("the drive listing kept changing")

    def test_scan_and_image_of_a_loop_device(self):
        devlib.require_root()
        sector, spt, tpc, cylinders = 512, 63, 255, 4
        size = cylinders * spt * tpc * sector
        work = devlib.scratch_dir()
        self.addCleanup(shutil.rmtree, work, True)
        image = os.path.join(work, "disk.img")
        dump = os.path.join(work, "dump.img")
        devlib.make_image(image, size)
        devlib.SPINCHK = self.program
        with devlib.loop_device(image) as dev:
            self.assertIn(dev, [t for _, _, t in devlib.listing().values()])
            letter, status, out = devlib.run_on_device(dev, ["!" + dump])
        head = (devlib.checking_line(letter) +
                b"Space for the dump file will be allocated at startup\n"
                b"Operating in dump file mode\n" +
                devlib.mapfile_mode_line(dump.encode() + b".map") +
                devlib.geometry_report(sector, spt, tpc, cylinders, size) +
                b"Set dump file size to %d (0x%x) 0:%x...OK\n" % (size, size, size))
        tail = devlib.verdict(0)
        self.assertEqual(out[:len(head)], head)
        self.assertEqual(out[-len(tail):], tail)
        reads = [(s, True) for s in range(0, size // sector, spt * tpc)]
        devlib.check_scan_body(self, out[len(head):-len(tail)], reads, size // sector, sector)
        self.assertEqual(status, 0)
        with open(image, "rb") as a, open(dump, "rb") as b:
            drive, copy = a.read(), b.read()
        self.assertEqual(len(copy), len(drive))
        self.assertTrue(copy == drive, "the image differs from the drive")


if __name__ == "__main__":
    unittest.main()
