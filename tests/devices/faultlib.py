"""The fault-injecting disk for device tests: an image file served through
FUSE (tests/faultdisk) so that a loop device over it returns real I/O errors.

    with fault_disk(image, bad=[(offset, length)]) as disk_path:
        with devlib.loop_device(disk_path) as dev:
            ...

Reads that overlap a bad byte range fail with EIO. bad= holds for the whole
run; bad_file= names a file of bad ranges that the disk reads again whenever
it changes, so a test can make the disk worse or better while it is mounted
(write it with set_bad_file; gone=True there pulls the disk out). delay_ms
slows every read, bad_delay_ms only the reads that fail on a bad range, and
slow=[(offset, length, ms)] the reads that touch those ranges.
decay=[(trigger, offset, length)] makes a range bad from the first read at
or beyond byte `trigger` on: a dead area that appears over ground already
read.
fail_after_reads=N makes every read after the N-th fail at once, as a disk
that has been pulled out. Reads are counted as the FUSE file system sees
them (a large read of the loop device arrives as several), so N is a rough
point in the disk, not a cylinder number; a read log shows where it struck.
Writes go through to the image.

For sector-exact faults, attach the loop device with direct I/O: its reads
then reach the disk with the sizes the program asked for."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

import devlib

MOUNT_TIMEOUT = 10.0
UNMOUNT_TIMEOUT = 5.0


def _mounted(path):
    """Whether `path` is a mount point, from mountinfo (a stat of a FUSE mount
    could wait on a daemon that is stuck)."""
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == real:
                return True
    return False


def _require_fuse():
    devlib.require(os.path.isfile(devlib.FAULTDISK) and os.access(devlib.FAULTDISK, os.X_OK),
                   "needs the faultdisk binary (built when libfuse3 is found): %s"
                   % devlib.FAULTDISK)
    devlib.require(os.path.exists("/dev/fuse"), "needs FUSE (/dev/fuse)")
    devlib.require(shutil.which("fusermount3") is not None, "needs fusermount3 (fuse3)")


def _unmount(mount_point, daemon):
    """Unmounts and ends the daemon, whatever state it is in."""
    deadline = time.monotonic() + UNMOUNT_TIMEOUT
    # A loop device that was just detached may still hold the file for a
    # moment, which makes the unmount busy: retry for a while.
    while _mounted(mount_point) and daemon.poll() is None and time.monotonic() < deadline:
        if subprocess.run(["fusermount3", "-u", mount_point], capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    if daemon.poll() is None:
        # The daemon unmounts (lazily, as root) when it is told to stop.
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=UNMOUNT_TIMEOUT)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    if _mounted(mount_point):
        subprocess.run(["fusermount3", "-u", "-z", mount_point], capture_output=True)
    if _mounted(mount_point):
        subprocess.run(["umount", "-l", mount_point], capture_output=True)


@contextlib.contextmanager
def fault_disk(image, bad=(), delay_ms=0, fail_after_reads=None, fs_type=None, source=None,
               read_log=None, bad_file=None, bad_delay_ms=0, slow=(), weak=(), decay=(),
               write_delay_ms=0, write_log=None):
    """Serves `image` as a file with injected faults; yields its path. Always
    unmounts and removes the mount point afterwards. fs_type and source set
    the mount's type (shown as fuse.TYPE) and source in the mount table: with
    a network file system's type, e.g. "sshfs", the mount is a network drive.
    read_log names a file that receives every read request (see reads());
    write_delay_ms slows every write request, and write_log names a file that
    receives each one (see writes())."""
    _require_fuse()
    cmd = [devlib.FAULTDISK, os.path.abspath(image)]
    mount_point = tempfile.mkdtemp(prefix="faultdisk-")
    cmd.append(mount_point)
    for offset, length in bad:
        cmd += ["--bad", "%d:%d" % (offset, length)]
    if bad_file:
        cmd += ["--bad-file", os.path.abspath(bad_file)]
    for offset, length, ms in slow:
        cmd += ["--slow", "%d:%d:%d" % (offset, length, ms)]
    for offset, length, fails in weak:
        cmd += ["--weak", "%d:%d:%d" % (offset, length, fails)]
    for trigger, offset, length in decay:
        cmd += ["--decay", "%d:%d:%d" % (trigger, offset, length)]
    if delay_ms:
        cmd += ["--delay-ms", str(int(delay_ms))]
    if bad_delay_ms:
        cmd += ["--bad-delay-ms", str(int(bad_delay_ms))]
    if fail_after_reads is not None:
        cmd += ["--fail-after-reads", str(int(fail_after_reads))]
    if fs_type:
        cmd += ["--subtype", fs_type]
    if source:
        cmd += ["--fsname", source]
    if read_log:
        cmd += ["--log", os.path.abspath(read_log)]
    if write_delay_ms:
        cmd += ["--write-delay-ms", str(int(write_delay_ms))]
    if write_log:
        cmd += ["--write-log", os.path.abspath(write_log)]
    log = tempfile.TemporaryFile()
    daemon = None
    try:
        daemon = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + MOUNT_TIMEOUT
        while not _mounted(mount_point):
            if daemon.poll() is not None:
                log.seek(0)
                raise AssertionError("faultdisk ended with status %d: %s"
                                     % (daemon.returncode, log.read().decode(errors="replace")))
            if time.monotonic() > deadline:
                raise AssertionError("faultdisk did not mount %s in time" % mount_point)
            time.sleep(0.02)
        yield os.path.join(mount_point, "disk")
    finally:
        if daemon is not None:
            _unmount(mount_point, daemon)
        log.close()
        try:
            os.rmdir(mount_point)
        except OSError:
            pass


def reads(read_log, with_delays=False):
    """The read requests that the disk received, in order, as
    (offset, length, served): served is False where it failed the read; with
    with_delays, (offset, length, served, milliseconds it was delayed)."""
    result = []
    with open(read_log) as f:
        for line in f:
            offset, length, outcome, delay_ms = line.split()
            entry = (int(offset), int(length), outcome == "ok")
            result.append(entry + (int(delay_ms),) if with_delays else entry)
    return result


def writes(write_log):
    """The write requests that the disk received, in order, as (offset,
    length)."""
    with open(write_log) as f:
        return [tuple(int(x) for x in line.split()) for line in f]


def sector_ranges(runs, sector_size=512):
    """Byte ranges for runs of sectors given as (first, last) inclusive."""
    return [(first * sector_size, (last - first + 1) * sector_size) for first, last in runs]


def set_bad_file(path, bad=(), gone=False):
    """Replaces the bad-ranges file at `path` in one step (a rename), so a
    mounted disk sees either the old ranges or the new ones, never a part.
    gone=True pulls the disk out (its reads fail with EIO); gone="enodev"
    (or "enxio", "enomedium") has them fail with that error."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        for offset, length in bad:
            f.write("%d:%d\n" % (offset, length))
        if gone:
            f.write("gone\n" if gone is True else "gone %s\n" % gone)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def failed_reads(read_log):
    """The number of read requests that the disk failed."""
    return sum(1 for _, _, served in reads(read_log) if not served)
