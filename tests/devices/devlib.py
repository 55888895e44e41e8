"""Shared helpers of the device tests: root and CI rules, loop devices, the
binary under test with a drive table of the test's own (its letters those of
the test's loop devices alone), finding a device's drive letter in the
listing, and the scan's texts."""

import atexit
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
# Runs a command with a drive table that the test lays out itself.
DRIVE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "drive_table.sh")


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


def scratch_dir(base=None):
    """A fresh scratch directory below `base`/scratch, by default on the
    build tree's file system (not tmpfs)."""
    base = base or os.environ.get("SPINCHK_BUILD_DIR") or tempfile.gettempdir()
    os.makedirs(os.path.join(base, "scratch"), exist_ok=True)
    return tempfile.mkdtemp(dir=os.path.join(base, "scratch"))


def read_file(path):
    """The whole content of a file (or a device), as bytes."""
    with open(path, "rb") as f:
        return f.read()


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


_disks = None


def disks_dir():
    """The directory of this process's drive table: a link per disk that
    the test attached (drive_table.sh)."""
    global _disks
    if _disks is None:
        _disks = tempfile.mkdtemp(prefix="spinchk-disks-")
        atexit.register(shutil.rmtree, _disks, True)
    return _disks


def own_drive(dev):
    """Puts the disk `dev` (a /dev path), with its partitions, into this
    process's drive table."""
    name = os.path.basename(dev)
    os.symlink(os.path.realpath("/sys/block/" + name), os.path.join(disks_dir(), name))


def drop_drive(dev):
    """Takes the disk `dev` out of this process's drive table again (before
    it is detached, so that the table never leads to its node once another
    process may have it)."""
    try:
        os.unlink(os.path.join(disks_dir(), os.path.basename(dev)))
    except FileNotFoundError:
        pass


def spinchk_command(args):
    """The command that runs the binary with `args` and this process's own
    drive table: its letters are those of the loop devices this test
    attached, C: onward in the natural order of their names, however many
    volumes the machine has and whatever other processes attach meanwhile.
    Without root (no mount namespace to make) the system's table."""
    if os.geteuid() != 0:
        return [SPINCHK] + list(args)
    require(shutil.which("unshare") is not None, "needs unshare (util-linux)")
    return [DRIVE_TABLE, disks_dir(), SPINCHK] + list(args)


@contextlib.contextmanager
def loop_device(image, sector_size=None, read_only=False, direct_io=False, partitions=False):
    """Attaches `image` to a free loop device, puts it into this process's
    drive table, and always takes it out and detaches it (only that one)
    afterwards."""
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
        own_drive(dev)
        if partitions:
            subprocess.run(["partx", "-a", dev], check=False, capture_output=True)
        yield dev
    finally:
        drop_drive(dev)
        if partitions:
            subprocess.run(["partx", "-d", dev], check=False, capture_output=True)
        subprocess.run(["losetup", "-d", dev], check=False, capture_output=True)


def remove_image(path):
    """Removes an image and its mapfile, where there: a fresh start (the tool
    goes on from a mapfile it finds beside the image)."""
    for name in (path, path + ".map"):
        if os.path.lexists(name):
            os.unlink(name)


def wait_for_node(path, seconds=5):
    """Waits for a device node that partx or udev makes; fails if it never comes."""
    import time
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert os.path.exists(path), "no %s appeared" % path
    return path


def partitioned_image(path, size, table):
    """Writes a random image of `size` bytes and an MBR partition table on it
    from sfdisk's `table` text."""
    require(shutil.which("sfdisk") is not None and shutil.which("partx") is not None,
            "needs sfdisk and partx (util-linux)")
    make_image(path, size)
    subprocess.run(["sfdisk", "-q", path], input=table.encode(), check=True,
                   capture_output=True)


def run_spinchk(args, stdin=subprocess.DEVNULL, timeout=600, cwd=None):
    """Runs the binary with this process's drive table (spinchk_command);
    returns (exit status, stdout as bytes). It runs in a
    session of its own, without a controlling terminal, so that a run from a
    developer's terminal leaves that terminal's title alone."""
    p = subprocess.run(spinchk_command(args), stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout, cwd=cwd,
                       start_new_session=True)
    return p.returncode, p.stdout


LISTING_LINE = re.compile(rb"^([A-Z]): - +(.+?) (\*{0,2}) \((.*)\)$")


def listing_text():
    """The usage and drive listing exactly as printed (exit status 1)."""
    status, out = run_spinchk([])
    assert status == 1, out
    return out


def parse_listing(out):
    """A listing's drives as {letter: (kind name, marker, target)}."""
    drives = {}
    for line in out.split(b"\n"):
        m = LISTING_LINE.match(line)
        if m:
            drives[m.group(1).decode()] = (m.group(2).decode(), m.group(3).decode(),
                                           m.group(4).decode())
    return drives


def listing():
    """The drive listing as {letter: (kind name, marker, target)}."""
    return parse_listing(listing_text())


def letter_in(drives, device):
    """The letter of `device` (a /dev path or a mount source) in a parsed listing."""
    for letter, (_, _, target) in drives.items():
        if target == device:
            return letter
    raise AssertionError("%s not in the drive listing" % device)


def letter_of(device):
    """The drive letter the listing gives `device` (a /dev path)."""
    return letter_in(listing(), device)


def letters_of(*devices):
    """The letters of several devices (/dev paths or mount sources) from one
    listing."""
    by_target = {target: letter for letter, (_, _, target) in listing().items()}
    missing = [d for d in devices if d not in by_target]
    assert not missing, "%s not in the drive listing" % missing
    return [by_target[d] for d in devices]


class LetterMoved(Exception):
    """A run scanned another device than the one meant."""


def with_steady_letters(devices, action):
    """Calls action(*letters) with the letters of `devices` and returns what
    it gives. The letters come from this process's own drive table, which
    only the test itself changes: an action that finds another device than
    the one meant (LetterMoved) is a failure."""
    letters = letters_of(*devices)
    try:
        return action(*letters)
    except LetterMoved as e:
        raise AssertionError("the run by letter did not reach %s: %s" % (devices, e))


def on_paths(devices, action):
    """Calls action(*devices) with the devices' paths: an action that finds
    another device than the one meant (LetterMoved) is a failure here."""
    try:
        return action(*devices)
    except LetterMoved as e:
        raise AssertionError("the run by path did not reach %s: %s" % (devices, e))


def run_on_device(device, args=(), prepare=None, **kwargs):
    """Runs the binary on `device` named by its path, with `args` after it,
    after prepare() if given; returns (the path as passed, exit status,
    stdout)."""
    if prepare is not None:
        prepare()
    status, out = run_spinchk([device] + list(args), **kwargs)
    return device, status, out


def run_on_letter(device, args=(), lower_case=False, prepare=None, **kwargs):
    """Runs the binary on the letter that the listing gives `device` (in lower
    case if asked), with `args` after it, after prepare() if given; returns
    (the letter as passed, exit status, stdout). For the tests whose subject
    is the letters."""
    def run(letter):
        if prepare is not None:
            prepare()
        passed = letter.lower() if lower_case else letter
        status, out = run_spinchk([passed] + list(args), **kwargs)
        return passed, status, out

    return with_steady_letters((device,), run)


# Copies of the lines in log/lines.cc, as bytes: what the tool prints.
# Kept here, once, and written out on their own rather than taken from the
# tool, so that a line the tool gets wrong shows as a difference.

DUMP_MODE_LINE = b"Operating in dump file mode\n"
PRESIZE_ASKED_LINE = b"Space for the dump file will be allocated at startup\n"
ABORTING_LINE = b"\nAborting....\n"
EXIT_PROMPT_LINE = b"Hit a key to exit....\n"


def mapfile_mode_line(name):
    """The mapfile's line after the dump file's (a copy of log/mapfile_lines.cc's)."""
    return b"Mapfile %s\n" % name


def resuming_line(in_image, unreadable, to_rescue, not_tried):
    """The line after the mapfile's of a run that goes on from it (bytes)."""
    return (b"Resuming: %d bytes already in the image, %d unreadable, %d to rescue, "
            b"%d not tried\n" % (in_image, unreadable, to_rescue, not_tried))


PRESIZE_SKIPPED_LINE = b"Pre-size skipped: a resumed image keeps its size\n"


def mapfile_refused_line(name, why):
    """A mapfile the run cannot go on from, and why."""
    return b"Mapfile %s does not fit: %s\n" % (name, why)


def mapfile_left_alone_line(name):
    """What follows a refused mapfile."""
    return b"Nothing was read or written; to start afresh, remove %s\n" % name


def dump_not_opened_line(name):
    return b"Failed to open dumpfile %s\n" % (name if isinstance(name, bytes) else name.encode())


def drive_not_opened_line(drive):
    """The failed open of a drive letter, or of a device path."""
    if drive.startswith("/"):
        return path_not_opened_line(drive)
    return b"Failed to open \\\\.\\%s:\n" % drive.encode()


# The reason line after a failed open, in its form: the code and the
# system's text for it.
REASON_LINE = re.compile(rb"GetLastError [0-9]+ [^\n]+\n")
# The reason for a drive letter that names no device.
NO_SUCH_DEVICE = b"GetLastError 2 No such file or directory\n"


def last_error_text(code, text):
    """A system error as the error lines print it; `text` brings no line end."""
    return b"GetLastError %d %s\n" % (code, text)


def presize_line(total, outcome=b"OK"):
    return b"Set dump file size to %d (0x%x) %x:%x...%s\n" % (
        total, total, total >> 32, total & 0xFFFFFFFF, outcome)


def dump_write_failed_text(offset):
    return b"\nFailed to write dump file at offset %d: " % offset


def cylinders_missing_line(count):
    return b"%d cylinder(s) missing from the dump file\n" % count


def output_failed_line(reason):
    """On standard error, when standard output could not be written."""
    return b"spinchk: failed to write standard output: %s\n" % reason


def checking_line(drive):
    """The Checking line of a drive letter, or of a device path."""
    if drive.startswith("/"):
        return checking_path_line(drive)
    return b"Checking %s: as '\\\\.\\%s:'\n" % (drive.encode(), drive.encode())


def checking_path_line(path):
    """The Checking line of a drive named by its device path."""
    return b"Checking %s as '%s'\n" % (path.encode(), path.encode())


def path_not_opened_line(path):
    return b"Failed to open %s\n" % path.encode()


def geometry_report(bytes_per_sector, sectors_per_track, tracks_per_cylinder, cylinders,
                    total_bytes, kind=b"Hard Drive", drive_kind=None):
    """The two report lines; `kind` names the opened drive, `drive_kind`
    (default: the same) the drive named on the command line."""
    drive_kind = kind if drive_kind is None else drive_kind
    return (b"%s has %d bytes per sector\n%d sectors per track\n%d tracks per cylinder\n \n"
            b"%s has %d cylinders of %d bytes = %.3fMB (%dKB) total \n"
            % (kind, bytes_per_sector, sectors_per_track, tracks_per_cylinder, drive_kind,
               cylinders, bytes_per_sector * sectors_per_track * tracks_per_cylinder,
               total_bytes / 1048576.0, total_bytes // 1024))


def failed_line(sector):
    return b"\n**** Failed to read %4d ****\n" % sector


def verdict(bad_tracks, kind=b"Hard Drive"):
    """The verdict and the exit prompt of a scan that ran to the end."""
    if bad_tracks:
        text = b"\n\n***** %s has %d bad track(s) ! *****\n" % (kind, bad_tracks)
    else:
        text = b"\n\n%s checked out OK\n" % kind
    return text + EXIT_PROMPT_LINE


def rescue_heading_line(cylinders):
    return b"\nRescuing %d failed cylinder(s)....\n" % cylinders


RESCUE_ABORTING_LINE = b"\nAborting rescue....\n"
# A phase's progress text, rewritten in place: the phase's words, the sector
# at hand, the drive's sectors, failed cylinders still holding untried
# sectors, sectors rescued, minutes and seconds to go.
RESCUE_PROGRESS_TEXT = re.compile(rb"(Rescuing tracks backward|Rescuing tracks|Rescuing sectors|"
                                  rb"Rescuing skipped areas) ([0-9]+)/([0-9]+): ([0-9]+) "
                                  rb"cylinder\(s\) left, ([0-9]+) rescued, "
                                  rb"([0-9]+):([0-9]+) to go {0,10}\r")
# (A text is cut to 99 characters: the trailing blanks go first.)
# A retry pass's: the sector at hand, the drive's sectors, its number and the
# passes, unreadable sectors left in the pass, sectors rescued, time to go.
RETRY_PROGRESS_TEXT = re.compile(rb"Retrying ([0-9]+)/([0-9]+) \(pass ([0-9]+) of ([0-9]+)\): "
                                 rb"([0-9]+) left, ([0-9]+) rescued, "
                                 rb"([0-9]+):([0-9]+) to go {0,10}\r")


def drive_fails_read_sector_line(sector):
    return (b"\nRescue stopped, the drive does not answer: sector %d read before and fails now\n"
            % sector)


def rescue_summary_line(failed, rescued, unreadable, not_reached):
    return (b"Rescue: %d failed cylinder(s), %d sector(s) rescued, %d sector(s) unreadable, "
            b"%d cylinder(s) not reached\n" % (failed, rescued, unreadable, not_reached))


UNREADABLE_LINES_SHOWN = 1000


def unreadable_lines(runs):
    """The range lines of the rescue's summary for runs (first, last)."""
    text = b"".join(b"Unreadable sectors %d-%d\n" % r for r in runs[:UNREADABLE_LINES_SHOWN])
    if len(runs) > UNREADABLE_LINES_SHOWN:
        text += b"... and %d more range(s)\n" % (len(runs) - UNREADABLE_LINES_SHOWN)
    return text


_RATE = rb"([0-9]+\.[0-9]{2}|inf)"
PROGRESS_TEXT = re.compile(rb"([0-9]+)/([0-9]+) Ok \( " + _RATE + rb"KB/sec = " + _RATE +
                           rb"x speed \) ([0-9]+):([0-9]+) to go {10}\r")


def check_scan_body(test, body, reads, total_sectors, bytes_per_sector):
    """Checks the text between the report (and any dump lines) and the
    verdict: for each read, in order, given as (first sector, good), the
    progress text or the failure line. Every byte is compared but the rate
    figures, which must be consistent with each other and with the sectors
    left. Returns the number of progress texts seen."""
    pos = 0
    for sector, good in reads:
        if not good:
            expected = failed_line(sector)
            test.assertEqual(body[pos:pos + len(expected)], expected,
                             "failure line of the read at sector %d" % sector)
            pos += len(expected)
            continue
        m = PROGRESS_TEXT.match(body, pos)
        test.assertIsNotNone(m, "progress text of the read at sector %d: %r"
                             % (sector, body[pos:pos + 120]))
        test.assertEqual((int(m.group(1)), int(m.group(2))), (sector, total_sectors - 1),
                         "position in %r" % m.group(0))
        _check_rate_figures(test, m, total_sectors - sector - 1, bytes_per_sector)
        pos = m.end()
    test.assertEqual(body[pos:], b"", "text after the last read")


def _check_rate_figures(test, m, sectors_left, bytes_per_sector):
    kb, speed, minutes, seconds = m.group(3), m.group(4), int(m.group(5)), int(m.group(6))
    test.assertLess(seconds, 60, m.group(0))
    if kb == b"inf":
        # A read that took no measurable time: no rate, nothing to go.
        test.assertEqual((speed, minutes, seconds), (b"inf", 0, 0), m.group(0))
        return
    kb = float(kb)
    test.assertAlmostEqual(float(speed), kb / 150.0, delta=0.0051, msg=m.group(0))
    # The time to go is the bytes left at this rate; the rate is shown
    # rounded to 0.005 KB/s, so the whole seconds lie between two bounds.
    bytes_left = sectors_left * bytes_per_sector
    shown = minutes * 60 + seconds
    slowest = bytes_left / ((kb - 0.005) * 1024) if kb > 0.005 else float("inf")
    fastest = bytes_left / ((kb + 0.005) * 1024)
    test.assertTrue(int(fastest) - 1 <= shown <= slowest + 1,
                    "%r: %d s to go, expected %.3f..%.3f" % (m.group(0), shown, fastest, slowest))
