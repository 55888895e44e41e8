"""Shared helpers of the device tests: root and CI rules, loop devices, the
binary under test, and finding a device's drive letter in the listing."""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SPINCHK = os.environ.get("SPINCHK_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "spinchk"))
FAULTDISK = os.environ.get("FAULTDISK_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "faultdisk", "faultdisk"))
IN_CI = os.environ.get("CI") == "true"


def require(condition, reason):
    """Skip on a developer's desk, fail under CI, when a test cannot run."""
    if condition:
        return
    if IN_CI:
        raise AssertionError("required under CI: " + reason)
    raise unittest.SkipTest(reason)


def require_root():
    require(os.geteuid() == 0, "needs root to attach loop devices")
    require(shutil.which("losetup") is not None, "needs losetup (util-linux)")


def scratch_dir():
    """A scratch directory on the build tree's file system (not tmpfs)."""
    base = os.environ.get("SPINCHK_BUILD_DIR") or tempfile.gettempdir()
    os.makedirs(os.path.join(base, "scratch"), exist_ok=True)
    return tempfile.mkdtemp(dir=os.path.join(base, "scratch"))


def make_image(path, size, pattern="random", seed=1):
    """Writes an image of `size` bytes: random (repeatable) or each 512-byte
    sector stamped with its number, so misplaced data shows."""
    import random
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        sector = 0
        while left > 0:
            n = min(left, 1 << 20)
            if pattern == "random":
                f.write(rnd.randbytes(n))
            else:
                chunk = bytearray()
                while len(chunk) < n:
                    chunk += (b"S%015d" % sector) * 32
                    sector += 1
                f.write(bytes(chunk[:n]))
            left -= n


@contextlib.contextmanager
def loop_device(image, sector_size=None, read_only=False, direct_io=False, partitions=False):
    """Attaches `image` to a free loop device and always detaches it (only
    that one) afterwards."""
    cmd = ["losetup", "-f", "--show"]
    if sector_size:
        cmd += ["--sector-size", str(sector_size)]
    if read_only:
        cmd += ["-r"]
    if direct_io:
        cmd += ["--direct-io=on"]
    cmd.append(image)
    dev = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()
    try:
        if partitions:
            subprocess.run(["partx", "-a", dev], check=False, capture_output=True)
        yield dev
    finally:
        if partitions:
            subprocess.run(["partx", "-d", dev], check=False, capture_output=True)
        subprocess.run(["losetup", "-d", dev], check=False, capture_output=True)


def run_spinchk(args, stdin=subprocess.DEVNULL, timeout=600, cwd=None):
    """Runs the binary; returns (exit status, stdout as bytes)."""
    p = subprocess.run([SPINCHK] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout


LISTING_LINE = re.compile(rb"^([A-Z]): - +(.+?) (\*{0,2}) \((.*)\)$")


def listing():
    """The drive listing as {letter: (kind name, marker, target)}."""
    status, out = run_spinchk([])
    assert status == 1, out
    drives = {}
    for line in out.split(b"\n"):
        m = LISTING_LINE.match(line)
        if m:
            drives[m.group(1).decode()] = (m.group(2).decode(), m.group(3).decode(),
                                           m.group(4).decode())
    return drives


def letter_of(device):
    """The drive letter the listing gives `device` (a /dev path)."""
    for letter, (_, _, target) in listing().items():
        if target == device:
            return letter
    raise AssertionError("%s not in the drive listing" % device)
