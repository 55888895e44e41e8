#!/usr/bin/env python3
"""Side-by-side read and dump benchmark on one loop device.

Run as root from the repository: `sudo python3 bench/bench.py` (see --help).
It makes an image of random data on the build tree's file system (or takes
one with --image), attaches it read-only with direct I/O, and runs, round by
round and interleaved (A B C ... A B C ...), with the page cache dropped
before every run:

  reads:  the full spinchk scan; dd iflag=direct at the cylinder size; fio
          sequential direct reads at the cylinder size and depth 1, at 1 MiB
          and depth 32 and at 4 MiB and depth 8, each with ordinary buffers
          and again with huge-page buffers (--iomem=shmhuge, vm.nr_hugepages
          raised for the run and put back after it); badblocks read-only
          (-b 4096 -c 2048); ddrescue -d to /dev/null;
  dumps:  spinchk with an image file against
          dd bs=4M iflag=direct oflag=direct conv=fsync into a file on the same
          file system (the spinchk image is made durable before it ends too).

No rate comes from the start-up of a process. Each row says where its rate
comes from:

  own     the tool's own figure of its transfer: fio's bandwidth (JSON
          bw_bytes, its run time without set-up), dd's "copied, N s" (from its
          first read to the end of the copy, the fsync included);
  run     spinchk on a pseudo-terminal: from the moment it is started to the
          moment its end line ("Hit a key to exit") appears, which comes after
          the image was flushed;
  whole   the whole process, for tools with no figure of their own; beside it
          the share of their start-up (the same tool over 1 MiB) in the run,
          which must stay under 2 %.

It prints median MB/s, min-max, the ratio to the best fio row with ordinary
and with huge-page buffers (reads) or to dd (dumps), the block requests that
the loop device saw (and, for dumps, the writes of the disk under the image,
which other work on the machine may add to) with their average size, CPU
seconds per GB (user + sys of the whole process) and peak RSS. At the end it
runs spinchk once more on a 1 GiB view of the same image, so that the peak RSS
at two sizes can be compared. The figures are ratios within one run; they say
nothing absolute about this machine. It removes what it made (its image unless
given one, its dump files, its own loop devices, by name) when it ends.
"""

import argparse
import concurrent.futures
import json
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CYLINDER = 255 * 63 * 512  # the geometry the layer gives a loop device
END_LINE = b"Hit a key to exit"
HUGE_PAGE = 2 << 20


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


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


class Run:
    """One measured run of `nbytes`: its seconds, CPU seconds, peak RSS KiB,
    and the block requests of the loop device and of the image's disk."""

    def __init__(self, nbytes, seconds, cpu, rss, loop_delta, disk_delta, startup=None):
        self.rate = nbytes / seconds
        self.seconds = seconds
        self.cpu_per_gb = cpu / (nbytes / 1e9)
        self.rss = rss
        self.loop = loop_delta
        self.disk = disk_delta
        self.startup = startup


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


def timed_on_terminal(cmd, timeout=3600):
    """Runs cmd on a pseudo-terminal (its output is unbuffered there, so the
    end line shows the moment it is written), answers the exit prompt, and
    returns (seconds from start to the end line or None, cpu s, peak RSS KiB,
    output, exit status)."""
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
                if ended is None and END_LINE in output[-len(chunk) - len(END_LINE):]:
                    ended = time.monotonic()
                    os.write(fd, b"x")
            _, status, usage = os.wait4(pid, 0)
        finally:
            os.close(fd)
        code = os.waitstatus_to_exitcode(status)
        text = output.decode(errors="replace")
        return (None if ended is None else ended - start), usage.ru_utime + usage.ru_stime, \
            read_rss(rss.name), text, code


def build_spinchk():
    build = os.path.join(ROOT, "build-bench")
    sh(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DSPINCHK_TESTS=OFF"])
    sh(["cmake", "--build", build, "-j%d" % os.cpu_count(), "--target", "spinchk"])
    return os.path.join(build, "spinchk")


def letter_of(spinchk, device):
    out = subprocess.run([spinchk], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"^([A-Z]): - .* \((.*)\)$", line)
        if m and m.group(2) == device:
            return m.group(1)
    raise SystemExit("%s has no drive letter in the listing:\n%s" % (device, out))


def run_spinchk(spinchk, device, size, dump=None):
    """timed_on_terminal of spinchk on device (with a dump file when given),
    again when the drive letters moved between the look-up and the run:
    other work on the machine attaches loop devices too."""
    for _ in range(10):
        if dump and os.path.exists(dump):
            os.unlink(dump)
        cmd = [spinchk, letter_of(spinchk, device)] + ([dump] if dump else [])
        drop_caches()
        got = timed_on_terminal(cmd)
        if " has %d cylinders of %d bytes" % (size // CYLINDER, CYLINDER) not in got[3]:
            continue
        if got[4] != 0 or got[0] is None or "Failed" in got[3] or "missing" in got[3]:
            raise RuntimeError("%s reported a failure: %s" % (" ".join(cmd), got[3][-500:]))
        return got
    raise RuntimeError("the drive letter of %s kept moving" % device)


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


def check_image(image, dump, size):
    """The dump holds the drive's bytes, and no more."""
    if os.path.getsize(dump) != size:
        raise SystemExit("%s is %d bytes, not %d" % (dump, os.path.getsize(dump), size))
    subprocess.run(["cmp", "-n", str(size), image, dump], check=True)


class HugePages:
    """vm.nr_hugepages raised by `count` for the run, put back after it."""

    PATH = "/proc/sys/vm/nr_hugepages"

    def __init__(self, count):
        self.count = count
        self.old = None

    def __enter__(self):
        with open(self.PATH) as f:
            self.old = int(f.read())
        with open(self.PATH, "w") as f:
            f.write("%d\n" % (self.old + self.count))
        with open(self.PATH) as f:
            got = int(f.read()) - self.old
        if got < self.count:
            self.__exit__()
            raise SystemExit("the kernel gave %d of %d huge pages" % (got, self.count))
        return self

    def __exit__(self, *exc):
        if self.old is not None:
            with open(self.PATH, "w") as f:
                f.write("%d\n" % self.old)
            self.old = None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=16384)
    ap.add_argument("--image", help="an existing image to read (kept; default: a new one)")
    ap.add_argument("--dump-mb", type=int,
                    help="dump only the first N MiB (for a disk without room for two images)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--spinchk", help="binary to measure (default: a Release build)")
    ap.add_argument("--no-dump", action="store_true", help="measure reads only")
    ap.add_argument("--skip", default="", help="rows to leave out, by the start of their "
                    "names, comma-separated (e.g. badblocks,ddrescue)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: it attaches loop devices and drops caches")
    for tool in ("losetup", "dd", "fio", "badblocks", "ddrescue", "/usr/bin/time", "cmp"):
        if shutil.which(tool) is None:
            raise SystemExit("missing %s: apt-get install -y fio e2fsprogs gddrescue time" % tool)

    # A stop by signal still detaches the loop devices and removes the files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    spinchk = args.spinchk or build_spinchk()
    base = os.path.join(ROOT, "build-bench")
    work = tempfile.mkdtemp(prefix="bench-", dir=base if os.path.isdir(base) else ROOT)
    image = args.image or os.path.join(work, "image.raw")
    devices = []
    try:
        if args.image:
            size = os.path.getsize(image)
        else:
            size = args.size_mb * 1024 * 1024
            print("making %d MiB of random data in %s ..." % (size >> 20, work), flush=True)
            make_random_image(image, size)
        # Whole cylinders, so every tool reads exactly the same bytes.
        size = size // CYLINDER * CYLINDER
        device = sh(["losetup", "-f", "--show", "-r", "--direct-io=on", "--sizelimit",
                     str(size), image]).strip()
        devices.append(device)
        disk = disk_holding(work)
        print("device %s, %d bytes (%d cylinders of %d), images on /dev/%s, %d rounds" % (
            device, size, size // CYLINDER, CYLINDER, disk, args.rounds), flush=True)

        fio_base = ["fio", "--name=r", "--filename=" + device, "--rw=read", "--direct=1",
                    "--readonly", "--size=%d" % size, "--output-format=json"]
        fio_shapes = [("bs=cyl qd1", ["--bs=%d" % CYLINDER, "--ioengine=psync", "--iodepth=1"],
                       CYLINDER),
                      ("bs=1M qd32", ["--bs=1M", "--ioengine=libaio", "--iodepth=32"], 32 << 20),
                      ("bs=4M qd8", ["--bs=4M", "--ioengine=libaio", "--iodepth=8"], 32 << 20)]
        # Room for the largest set of buffers, twice, for fio's own rounding.
        huge_pages = 2 * (max(b for _, _, b in fio_shapes) // HUGE_PAGE + 2)
        mapfile = os.path.join(work, "ddrescue.map")
        dump_spinchk = os.path.join(work, "dump-spinchk.raw")
        dump_dd = os.path.join(work, "dump-dd.raw")

        # The dumps may read a view of the first part of the image.
        dump_size = size
        dump_device = device
        if args.dump_mb and args.dump_mb * 1024 * 1024 < size:
            dump_size = args.dump_mb * 1024 * 1024 // CYLINDER * CYLINDER
            dump_device = sh(["losetup", "-f", "--show", "-r", "--direct-io=on", "--sizelimit",
                              str(dump_size), image]).strip()
            devices.append(dump_device)

        def spinchk_run(dump=None):
            dev, nbytes = (dump_device, dump_size) if dump else (device, size)

            def go():
                return run_spinchk(spinchk, dev, nbytes, dump)[:3]
            return go

        def fio_run(extra):
            def go():
                wall, cpu, rss, out, _ = timed_plain(fio_base + extra)
                job = json.loads(out[out.index("{"):])["jobs"][0]["read"]
                # fio reads whole blocks only: the last part block of the device is left out,
                # and the rate is of what it read.
                if size - job["io_bytes"] >= 4 << 20:
                    raise RuntimeError("fio read %d of %d bytes" % (job["io_bytes"], size))
                return size / job["bw_bytes"], cpu, rss
            return go

        def dd_run(cmd, output=None, nbytes=size):
            def go():
                if output and os.path.exists(output):
                    os.unlink(output)
                wall, cpu, rss, _, err = timed_plain(cmd)
                m = re.search(r"^(\d+) bytes .* copied, ([0-9.]+) s", err, re.M)
                if not m or int(m.group(1)) != nbytes:
                    raise RuntimeError("dd did not copy %d bytes: %s" % (nbytes, err))
                return float(m.group(2)), cpu, rss
            return go

        def whole_run(make_cmd, make_small_cmd):
            def go():
                wall, cpu, rss, _, _ = timed_plain(make_cmd())
                return wall, cpu, rss, make_small_cmd
            return go

        def ddrescue_cmd(limit=None):
            if os.path.exists(mapfile):
                os.unlink(mapfile)
            return ["ddrescue", "-d", "-f", "-q"] + (["-s", str(limit)] if limit else []) + \
                [device, "/dev/null", mapfile]

        def badblocks_cmd(blocks=None):
            last = [str(blocks - 1), "0"] if blocks else []
            return ["badblocks", "-b", "4096", "-c", "2048", device] + last

        reads = [("spinchk scan", "run", spinchk_run()),
                 ("dd iflag=direct bs=cyl", "own",
                  dd_run(["dd", "if=" + device, "of=/dev/null", "bs=%d" % CYLINDER,
                          "iflag=direct"]))]
        for mem in ("malloc", "shmhuge"):
            for shape, extra, _ in fio_shapes:
                reads.append(("fio %s %s" % (shape, "huge" if mem == "shmhuge" else "ordinary"),
                              "own", fio_run(extra + ["--iomem=" + mem])))
        reads += [("badblocks -b4096 -c2048", "whole",
                   whole_run(badblocks_cmd, lambda: badblocks_cmd(256))),
                  ("ddrescue -d", "whole",
                   whole_run(ddrescue_cmd, lambda: ddrescue_cmd(1 << 20)))]
        dumps = [("spinchk dump", "run", spinchk_run(dump_spinchk)),
                 ("dd bs=4M direct fsync", "own",
                  dd_run(["dd", "if=" + dump_device, "of=" + dump_dd, "bs=4M", "iflag=direct",
                          "oflag=direct", "conv=fsync"], dump_dd, dump_size))]
        skipped = [word for word in args.skip.split(",") if word]
        reads = [t for t in reads if not any(t[0].startswith(w) for w in skipped)]
        tests = reads + ([] if args.no_dump else dumps)
        results = {name: [] for name, _, _ in tests}
        nbytes_of = {name: (dump_size if (name, source, go) in dumps else size)
                     for name, source, go in tests}
        # The loop device each row reads: the dumps may read the view.
        loop_of = {name: os.path.basename(dump_device if (name, source, go) in dumps else device)
                   for name, source, go in tests}

        with HugePages(huge_pages):
            for r in range(args.rounds):
                for name, _, go in tests:
                    drop_caches()
                    loop_before, disk_before = block_stat(loop_of[name]), block_stat(disk)
                    got = go()
                    loop_after, disk_after = block_stat(loop_of[name]), block_stat(disk)
                    startup = None
                    if len(got) == 4:  # a whole-process rate: time its start-up too
                        drop_caches()
                        startup = timed_plain(got[3]())[0]
                    run = Run(nbytes_of[name], got[0], got[1], got[2],
                              [a - b for a, b in zip(loop_after, loop_before)],
                              [a - b for a, b in zip(disk_after, disk_before)], startup)
                    results[name].append(run)
                    # As it goes, so that a run cut short still tells something.
                    print("  %-26s %7.0f MB/s %7.4f cpu s/GB" % (name, run.rate / 1e6,
                                                                run.cpu_per_gb), flush=True)
                    # A dump is checked once, and none is kept: two images
                    # beside the drive's may not fit on the disk.
                    for dump in (dump_spinchk, dump_dd):
                        if not os.path.exists(dump):
                            continue
                        if r + 1 == args.rounds:
                            check_image(image, dump, dump_size)
                        os.unlink(dump)
                print("round %d of %d done" % (r + 1, args.rounds), flush=True)

        def med_rate(name):
            return statistics.median(run.rate for run in results[name]) / 1e6

        def row_facts(name):
            runs = results[name]
            rates = [run.rate / 1e6 for run in runs]
            reqs = statistics.median(run.loop[0] for run in runs)
            kib = statistics.median(run.loop[1] / run.loop[0] / 2 for run in runs if run.loop[0])
            cpu = statistics.median(run.cpu_per_gb for run in runs)
            rss = max(run.rss for run in runs) / 1024.0
            return rates, reqs, kib, cpu, rss

        def how(name, source):
            if source != "whole":
                return source
            share = max(run.startup / run.seconds for run in results[name]) * 100
            return "whole, start-up %.1f %%%s" % (share, "" if share < 2 else " (over 2 %!)")

        best_plain = max(med_rate(n) for n, _, _ in reads if n.endswith("ordinary"))
        best_huge = max(med_rate(n) for n, _, _ in reads if n.endswith("huge"))
        print()
        print("%-26s %7s %11s %7s %7s %7s %8s %7s %8s  %s" % (
            "reads", "MB/s", "min-max", "x fio", "x fio", "loop", "KiB per", "cpu",
            "peak RSS", "rate from"))
        print("%-26s %7s %11s %7s %7s %7s %8s %7s %8s" % (
            "", "median", "", "best", "huge", "reads", "read", "s/GB", "MiB"))
        for name, source, _ in reads:
            rates, reqs, kib, cpu, rss = row_facts(name)
            med = statistics.median(rates)
            print("%-26s %7.0f %5.0f-%-5.0f %7.2f %7.2f %7d %8.0f %7.4f %8.1f  %s" % (
                name, med, min(rates), max(rates), med / best_plain, med / best_huge, reqs, kib,
                cpu, rss, how(name, source)))
        if not args.no_dump:
            dd_rate = med_rate("dd bs=4M direct fsync")
            print()
            print("%-26s %7s %11s %7s %7s %8s %8s %8s %7s %8s  %s" % (
                "dumps", "MB/s", "min-max", "x dd", "loop", "KiB per", disk, "KiB per", "cpu",
                "peak RSS", "rate from"))
            print("%-26s %7s %11s %7s %7s %8s %8s %8s %7s %8s" % (
                "", "median", "", "", "reads", "read", "writes*", "write*", "s/GB", "MiB"))
            for name, source, _ in dumps:
                rates, reqs, kib, cpu, rss = row_facts(name)
                writes = statistics.median(run.disk[2] for run in results[name])
                wkib = statistics.median(run.disk[3] / run.disk[2] / 2 for run in results[name]
                                         if run.disk[2])
                med = statistics.median(rates)
                print("%-26s %7.0f %5.0f-%-5.0f %7.2f %7d %8.0f %8d %8.0f %7.4f %8.1f  %s" % (
                    name, med, min(rates), max(rates), med / dd_rate, reqs, kib, writes, wkib,
                    cpu, rss, how(name, source)))
            print("* write requests of the whole disk, which other work on it adds to")

        # Peak RSS must not grow with the drive: the same runs over 1 GiB.
        small = 1024 * 1024 * 1024 // CYLINDER * CYLINDER
        if small < size:
            view = sh(["losetup", "-f", "--show", "-r", "--direct-io=on", "--sizelimit",
                       str(small), image]).strip()
            devices.append(view)
            print()
            for label, dump in (("scan", None), ("dump", None if args.no_dump else
                                                 os.path.join(work, "dump-small.raw"))):
                if label == "dump" and dump is None:
                    continue
                rss_small = run_spinchk(spinchk, view, small, dump)[2] / 1024.0
                if dump and os.path.exists(dump):
                    os.unlink(dump)
                rss_full = max(run.rss for run in results["spinchk " + label]) / 1024.0
                full = dump_size if dump else size
                print("spinchk %s peak RSS: %.1f MiB over %d MiB, %.1f MiB over %d MiB" % (
                    label, rss_small, small >> 20, rss_full, full >> 20))
        print("\n%d rounds, %d MiB image (dumps of %d MiB), loop device with direct I/O; spinchk "
              "buffer %d bytes; page cache dropped before every run"
              % (args.rounds, size >> 20, dump_size >> 20, CYLINDER))
    finally:
        for device in reversed(devices):
            subprocess.run(["losetup", "-d", device], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
