#!/usr/bin/env python3
"""Side-by-side read and dump benchmark on one loop device.

Run as root from the repository: `sudo python3 bench/bench.py` (options:
--size-mb, --rounds, --spinchk). It makes an image of random data on the
build tree's file system, attaches it read-only with direct I/O, and runs,
round by round and interleaved (A B C ... A B C ...):

  reads:  the full spinchk scan, dd iflag=direct at the cylinder size, fio
          sequential direct reads at the cylinder size and depth 1 and at
          1 MiB depth 32, badblocks read-only (-b 4096 -c 2048), ddrescue -d
          to /dev/null;
  dumps:  spinchk with an image file against dd iflag=direct bs=<cylinder>
          into a file on the same file system (with conv=fsync, since the
          spinchk image is flushed before it ends too).

It prints median MB/s, min-max, the ratio to fio at depth 32, CPU seconds per
GB (user + sys) and peak RSS. The figures are ratios within one run; they say
nothing absolute about this machine. It removes its image, its dump files and
its own loop device (by name) when it ends.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CYLINDER = 255 * 63 * 512  # the geometry the layer gives a loop device


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def timed(cmd, stdin=None, stdout=None):
    """Runs cmd; returns (wall seconds, cpu seconds, peak RSS KiB).

    GNU time reports the peak RSS: the rusage of a child forked from this
    Python process would count Python's own pages too."""
    devnull = open(os.devnull, "r+b")
    rss_file = tempfile.NamedTemporaryFile(mode="r", suffix=".rss")
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file.name] + cmd,
                            stdin=stdin or devnull, stdout=stdout or devnull,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    devnull.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), code, err[-500:]))
    peak = int(rss_file.read().strip().splitlines()[-1])
    rss_file.close()
    return wall, usage.ru_utime + usage.ru_stime, peak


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


def make_random_image(path, size):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        left = size
        while left:
            n = min(left, 16 << 20)
            dst.write(src.read(n))
            left -= n
        dst.flush()
        os.fsync(dst.fileno())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=4096)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--spinchk", help="binary to measure (default: a Release build)")
    ap.add_argument("--no-dump", action="store_true", help="measure reads only")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: it attaches a loop device")
    for tool in ("losetup", "dd", "fio", "badblocks", "ddrescue", "/usr/bin/time"):
        if shutil.which(tool) is None:
            raise SystemExit("missing %s: apt-get install -y fio e2fsprogs gddrescue time" % tool)

    spinchk = args.spinchk or build_spinchk()
    # Whole cylinders, so every tool reads exactly the same bytes.
    size = (args.size_mb * 1024 * 1024) // CYLINDER * CYLINDER
    work = tempfile.mkdtemp(prefix="bench-", dir=os.path.join(ROOT, "build-bench")
                            if os.path.isdir(os.path.join(ROOT, "build-bench")) else ROOT)
    image = os.path.join(work, "image.raw")
    device = None
    try:
        print("making %d MiB of random data in %s ..." % (size >> 20, work), flush=True)
        make_random_image(image, size)
        device = sh(["losetup", "-f", "--show", "-r", "--direct-io=on", image]).strip()
        letter = letter_of(spinchk, device)
        print("device %s is %s:, cylinder %d bytes, %d rounds" % (device, letter, CYLINDER,
                                                                 args.rounds), flush=True)

        fio = ["fio", "--name=r", "--filename=" + device, "--rw=read", "--direct=1",
               "--readonly", "--size=%d" % size, "--output=/dev/null"]
        mapfile = os.path.join(work, "ddrescue.map")
        dump_spinchk = os.path.join(work, "dump-spinchk.raw")
        dump_dd = os.path.join(work, "dump-dd.raw")

        def ddrescue():
            if os.path.exists(mapfile):
                os.unlink(mapfile)
            return ["ddrescue", "-d", "-f", "-q", device, "/dev/null", mapfile]

        def fresh(path, cmd):
            if os.path.exists(path):
                os.unlink(path)
            return cmd

        reads = [
            # Letters follow the attached devices; look again right before each run.
            ("spinchk scan", lambda: [spinchk, letter_of(spinchk, device)]),
            ("dd iflag=direct bs=cyl", lambda: ["dd", "if=" + device, "of=/dev/null",
                                                "bs=%d" % CYLINDER, "iflag=direct"]),
            ("fio bs=cyl qd1", lambda: fio + ["--bs=%d" % CYLINDER, "--ioengine=psync",
                                               "--iodepth=1"]),
            ("fio bs=1M qd32", lambda: fio + ["--bs=1M", "--ioengine=libaio", "--iodepth=32"]),
            ("badblocks -b4096 -c2048", lambda: ["badblocks", "-b", "4096", "-c", "2048",
                                                  device]),
            ("ddrescue -d", ddrescue),
        ]
        dumps = [
            ("spinchk dump", lambda: fresh(dump_spinchk, [spinchk, letter_of(spinchk, device),
                                                          dump_spinchk])),
            ("dd bs=cyl to file", lambda: fresh(dump_dd, ["dd", "if=" + device,
                                                          "of=" + dump_dd, "bs=%d" % CYLINDER,
                                                          "iflag=direct", "conv=fsync"])),
        ]
        tests = reads + ([] if args.no_dump else dumps)
        results = {name: [] for name, _ in tests}
        for r in range(args.rounds):
            for name, make_cmd in tests:
                results[name].append(timed(make_cmd()))
            print("round %d of %d done" % (r + 1, args.rounds), flush=True)
        if not args.no_dump:
            subprocess.run(["cmp", image, dump_spinchk], check=True)

        gb = size / 1e9
        base = statistics.median(size / w for w, _, _ in results["fio bs=1M qd32"])
        print()
        print("%-26s %9s %19s %9s %9s %10s" % ("command", "MB/s", "min-max", "x fio32",
                                               "cpu s/GB", "peak RSS"))
        for name, _ in tests:
            rates = [size / w / 1e6 for w, _, _ in results[name]]
            cpu = statistics.median(c for _, c, _ in results[name]) / gb
            rss = max(m for _, _, m in results[name])
            med = statistics.median(rates)
            print("%-26s %9.0f %9.0f-%-9.0f %9.2f %9.4f %7.1fMiB" % (
                name, med, min(rates), max(rates), med * 1e6 / base, cpu, rss / 1024.0))
        print("\n%d rounds, %d MiB image, loop device with direct I/O; spinchk buffer %d bytes"
              % (args.rounds, size >> 20, CYLINDER))
    finally:
        if device:
            subprocess.run(["losetup", "-d", device], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
