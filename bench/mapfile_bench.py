#!/usr/bin/env python3
"""Mapfile benchmark: what keeping the mapfile costs a dump.

Run as root from the repository after a build (the fault disk is
build/tests/faultdisk/faultdisk): `sudo python3 bench/mapfile_bench.py`
(options: --size-mb, --delay-ms, --rounds, --spinchk). It makes an image of
random data on the build tree's file system and serves it through the fault
disk, every read delayed by --delay-ms (default 4: some 130 MB/s, a hard
disk's pace), attached as a loop device with direct I/O. Round by round it
runs, on the same disk and into image files on the build tree's file system:

  spinchk LETTER IMAGE           the dump as it is, timed;
  strace -T spinchk LETTER IMAGE the same dump, with the time of every call
                                 that a mapfile save makes: the flush of the
                                 image before it, the temporary file's open,
                                 writes, flush and close, the move over the
                                 old mapfile and the flush of its directory;
  dd iflag=direct conv=fsync     the same copy by dd at the cylinder size, for
                                 the pace of the disk.

It prints the median of each, the saves per dump, their time each and in
all, and that time as a share of the dump's: an upper bound of the cost, as
the image's flush at each save also spares the final flush part of its
work. It removes its image, its outputs and its own loop device when it
ends.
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

from benchlib import CYLINDER, ROOT, device_test_libs, make_random_image

devlib, faultlib = device_test_libs()

TRACED = "fsync,fdatasync,openat,write,close,rename,renameat,renameat2"
CALL = re.compile(r"^(\w+)\((.*)\) += (-?\d+)(?: \w+ \(.*\))? <([\d.]+)>$")


def run(cmd):
    """Wall seconds of cmd, which must succeed; its standard output."""
    start = time.monotonic()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                       start_new_session=True)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit("%s exited %d: %s" % (" ".join(cmd), p.returncode,
                                               (p.stdout + p.stderr)[-500:]))
    return wall, p.stdout


def dump_run(prefix, spinchk, device, out, size):
    """Wall seconds of prefix + [spinchk, letter, out] on `device`; a run
    that found another device under the letter (they move as devices come
    and go) is made again."""
    for _ in range(5):
        for path in (out, out + ".map"):
            if os.path.exists(path):
                os.unlink(path)
        wall, text = run(prefix + [spinchk, device, out])
        if b"(%dKB) total" % (size // 1024) in text:
            return wall
    raise SystemExit("the letter of %s kept moving" % device)


def save_times(trace, image):
    """The durations of the mapfile's saves in an strace -T log, one per
    save: each begins with the flush of the image and ends with the flush of
    the directory after the move. The image's last flush, at the end of the
    run, is no save's."""
    fds = {}  # fd -> what it is: "image", "temp", "dir"
    saves, current = [], None
    calls = []
    with open(trace) as f:
        for line in f:
            m = CALL.match(line.strip())
            if m:
                calls.append((m.group(1), m.group(2), int(m.group(3)), float(m.group(4))))
    for name, args, result, seconds in calls:
        first = args.split(",")[0]
        if name == "openat" and result >= 0:
            path = re.search(r'"(.*?)"', args).group(1)
            if path == image:
                fds[result] = "image"
            elif path == image + ".map.tmp":
                fds[result] = "temp"
            elif "O_DIRECTORY" in args:
                fds[result] = "dir"
            if current is not None and fds.get(result) in ("temp", "dir"):
                current += seconds
            continue
        kind = fds.get(int(first)) if first.isdigit() else None
        if name == "fsync" and kind == "image":
            current = seconds  # a save begins (or the final flush)
        elif current is not None and (kind in ("temp", "dir") or name.startswith("rename")):
            current += seconds
            if name == "fsync" and kind == "dir":
                saves.append(current)
                current = None
        if name == "close" and first.isdigit():
            fds.pop(int(first), None)
    return saves


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=2048)
    parser.add_argument("--delay-ms", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: it attaches a loop device")
    for tool in ("strace", "dd"):
        if shutil.which(tool) is None:
            raise SystemExit("needs %s" % tool)

    # In the build tree, which git ignores.
    build = os.path.join(ROOT, "build")
    os.makedirs(build, exist_ok=True)
    work = tempfile.mkdtemp(prefix="mapfile-bench-", dir=build)
    try:
        size = args.size_mb << 20
        source = os.path.join(work, "source.img")
        make_random_image(source, size)
        out = os.path.join(work, "image.raw")
        trace = os.path.join(work, "trace")
        plain, traced, dd, saves = [], [], [], []
        with faultlib.fault_disk(source, delay_ms=args.delay_ms) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            for _ in range(args.rounds):
                plain.append(dump_run([], args.spinchk, dev, out, size))
                traced.append(dump_run(["strace", "-T", "-o", trace, "-e", "trace=" + TRACED],
                                       args.spinchk, dev, out, size))
                saves.append(save_times(trace, out))
                os.unlink(out)
                dd.append(run(["dd", "if=" + dev, "of=" + out, "bs=%d" % CYLINDER,
                               "iflag=direct", "conv=fsync", "status=none"])[0])
        per_run = [sum(s) for s in saves]
        each = [t for s in saves for t in s]
        dump = statistics.median(plain)
        print("%d MiB, every read of the disk delayed %d ms, %d rounds (medians)"
              % (args.size_mb, args.delay_ms, args.rounds))
        print("  dd iflag=direct conv=fsync  %7.2f s  %6.1f MB/s"
              % (statistics.median(dd), size / statistics.median(dd) / 1e6))
        print("  spinchk dump                %7.2f s  %6.1f MB/s" % (dump, size / dump / 1e6))
        print("  spinchk dump under strace   %7.2f s" % statistics.median(traced))
        print("  mapfile saves per dump      %7.1f  (every 5 s of reading or later, and at the "
              "phases)" % statistics.median(len(s) for s in saves))
        if each:
            print("  one save                    %7.1f ms median, %.1f ms at most"
                  % (statistics.median(each) * 1e3, max(each) * 1e3))
        print("  all saves of a dump         %7.3f s  = %.2f %% of the dump"
              % (statistics.median(per_run), 100 * statistics.median(per_run) / dump))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
