"""What the benchmarks share: the repository's paths, loop devices (attached
with losetup -f and detached by name, never all at once), dropped caches,
random images, a Release build, and runs timed with their CPU seconds and
peak RSS (as GNU time sees them)."""

import concurrent.futures
import os
import pty
import select
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CYLINDER = 255 * 63 * 512  # the geometry the layer gives a loop device


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def attach_loop(image, size_limit=None, read_only=True, direct_io=True):
    """A free loop device over image (its first size_limit bytes when given);
    the caller detaches it with detach_loop."""
    cmd = ["losetup", "-f", "--show"] + (["-r"] if read_only else []) + \
        (["--direct-io=on"] if direct_io else []) + \
        (["--sizelimit", str(size_limit)] if size_limit else []) + [image]
    return sh(cmd).strip()


def detach_loop(device):
    """Detaches that one device; a failure is left to losetup's message."""
    subprocess.run(["losetup", "-d", device], check=False)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def make_random_image(path, size):
    """Random data, written by several threads (the kernel's generator is the
    slow part, and it runs in parallel)."""
    piece = 16 << 20
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.ftruncate(fd, size)

        def fill(offset):
            n = min(piece, size - offset)
            os.pwrite(fd, os.urandom(n), offset)

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count())) as pool:
            list(pool.map(fill, range(0, size, piece)))
        os.fsync(fd)
    finally:
        os.close(fd)


def build_spinchk():
    """A Release build of spinchk in build-bench/; its path."""
    build = os.path.join(ROOT, "build-bench")
    sh(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSPINCHK_TESTS=OFF"])
    sh(["cmake", "--build", build, "-j%d" % os.cpu_count(), "--target", "spinchk"])
    return os.path.join(build, "spinchk")


def device_test_libs():
    """The device tests' helpers (devlib, faultlib), set to the binaries of
    build/: the loop devices and the fault disk of the benchmarks on it."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "devices"))
    os.environ.setdefault("FAULTDISK_BIN", os.path.join(ROOT, "build", "tests", "faultdisk",
                                                        "faultdisk"))
    os.environ.setdefault("SPINCHK_BUILD_DIR", os.path.join(ROOT, "build"))
    import devlib
    import faultlib
    return devlib, faultlib


def block_stat(disk):
    """(reads, sectors read, writes, sectors written) of a whole disk."""
    with open("/sys/block/%s/stat" % disk) as f:
        fields = [int(x) for x in f.read().split()]
    return fields[0], fields[2], fields[4], fields[6]


def disk_holding(path):
    """The whole disk under the file system of path, by its sysfs name."""
    st = os.stat(path)
    node = os.path.realpath("/sys/dev/block/%d:%d" % (os.major(st.st_dev), os.minor(st.st_dev)))
    if os.path.exists(os.path.join(node, "partition")):
        node = os.path.dirname(node)
    return os.path.basename(node)


def under_time(cmd, rss_path):
    # GNU time reports the peak RSS: the rusage of a child forked from this
    # Python process would count Python's own pages too.
    return ["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd


def read_rss(rss_path):
    with open(rss_path) as f:
        lines = f.read().strip().splitlines()
    if not lines:
        raise RuntimeError("GNU time left no peak RSS in %s (a full disk?)" % rss_path)
    return int(lines[-1])


def timed_plain(cmd):
    """Runs cmd with no input; returns (wall s, cpu s, peak RSS KiB, stdout, stderr)."""
    with tempfile.NamedTemporaryFile(suffix=".rss") as rss, \
            tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(under_time(cmd, rss.name), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        text_out = out.read().decode(errors="replace")
        text_err = err.read().decode(errors="replace")
        if proc.returncode != 0:
            raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), proc.returncode,
                                                     text_err[-500:]))
        return wall, usage.ru_utime + usage.ru_stime, read_rss(rss.name), text_out, text_err


def timed_on_terminal(cmd, end_line, timeout=3600):
    """Runs cmd on a pseudo-terminal (its output is unbuffered there, so the
    end line shows the moment it is written) and answers the exit prompt the
    moment it shows. Returns (wall s from start to exit, s from start to
    end_line or None, cpu s, peak RSS KiB, output, exit status); the wall time
    is taken as timed_plain takes it, so that the two compare."""
    with tempfile.NamedTemporaryFile(suffix=".rss") as rss:
        full = under_time(cmd, rss.name)
        start = time.monotonic()
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execv(full[0], full)
            finally:
                os._exit(127)
        output = bytearray()
        ended = None
        try:
            while True:
                ready, _, _ = select.select([fd], [], [], 1.0)
                if time.monotonic() - start > timeout:
                    raise RuntimeError("%s did not end in %d s" % (" ".join(cmd), timeout))
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, 1 << 16)
                except OSError:
                    break  # the terminal's other side is closed: the run is over
                if not chunk:
                    break
                output += chunk
                if ended is None and end_line in output[-len(chunk) - len(end_line):]:
                    ended = time.monotonic()
                    os.write(fd, b"x")
            _, status, usage = os.wait4(pid, 0)
            wall = time.monotonic() - start
        finally:
            os.close(fd)
        code = os.waitstatus_to_exitcode(status)
        text = output.decode(errors="replace")
        return wall, (None if ended is None else ended - start), \
            usage.ru_utime + usage.ru_stime, read_rss(rss.name), text, code
