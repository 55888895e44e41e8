#!/usr/bin/env python3
"""Side-by-side read and dump benchmark on one loop device.

Run as root from the repository: `sudo python3 bench/bench.py` (see --help).
It makes an image of random data on the build tree's file system (or takes
one with --image), attaches it read-only with direct I/O, and runs, round by
round and interleaved (A B C ... A B C ...), with the page cache dropped
before every run:

  reads:  the full spinchk scan; dd iflag=direct at the cylinder size; fio
          sequential direct reads at the cylinder size and depth 1, at 8 MiB
          and depth 1, at 1 MiB and depth 32 and at 4 MiB and depth 8, each
          with ordinary buffers and again with huge-page buffers
          (--iomem=shmhuge, vm.nr_hugepages raised for the run and put back
          after it); badblocks read-only (-b 4096 -c 2048); ddrescue -d to
          /dev/null;
  dumps:  spinchk with an image file against
          dd bs=4M iflag=direct oflag=direct conv=fsync into a file on the same
          file system (the spinchk image is made durable before it ends too);
  resume: a ddrescue mapfile of 1,000,000 blocks over the whole device, '+'
          and '-' in turn (nothing left to read), continued by spinchk over a
          sparse image and by ddrescue -d over another, each from a fresh copy
          of it (bench/resume_bench.py); their wall time, CPU, peak RSS and the
          bytes a block costs (over the same run with a map of two blocks),
          and whether spinchk saved the mapfile (nothing changed: it must
          not);
  rescue: --scattered single bad sectors over --rescue-mb MiB of a fault
          disk, every failed read taking --rescue-delay-ms, rescued by spinchk
          and by ddrescue -d -b512 (bench/scattered.py, on rescue_disk.py's
          disk): wall time, 99 % of the readable sectors in the image,
          reads, failed reads, sectors missing.

A round runs each row once; the tables of the rounds so far are printed
after every round, so a run cut short still tells what it measured. The
ratios of spinchk to its peers are also given round by round (median and
range): only ratios within one round compare on a busy machine.

Every row's rate is timed the same way: the whole process, from the moment
it is started to the moment it has exited, on one clock (time.monotonic),
bytes read over that time. Beside it stands a second figure where there is
one, which leaves the process's start-up and end out:

  fio bw      fio's own bandwidth (JSON bw_bytes, its run time without set-up);
  dd copied   dd's own "copied, N s" (from its first read to the end of the
              copy, the fsync included);
  end line    spinchk, which runs on a pseudo-terminal (as it is used) and
              prints no figure of a whole run: from its start to the moment
              its end line ("Hit a key to exit") appears, which comes after the
              image was flushed; the key is pressed the moment it shows;
  start-up    badblocks and ddrescue, which have no figure of their own: the
              share of their start-up (the same tool over 1 MiB) in the run,
              flagged when over 2 %.

It prints median MB/s, min-max, the second figure's median MB/s, the ratio to
the best fio row with ordinary and with huge-page buffers (reads) or to dd
(dumps), the block requests that the loop device saw (and, for dumps, the
writes of the disk under the image, which other work on the machine may add
to) with their average size, CPU seconds per GB (user + sys of the whole
process) and peak RSS. At the end it runs spinchk once more on a 1 GiB view of
the same image, so that the peak RSS at two sizes can be compared. The figures
are ratios within one run; they say nothing absolute about this machine. It
removes what it made (its image unless given one, its dump files, its own loop
devices, by name) when it ends.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from benchlib import (CYLINDER, ROOT, attach_loop, block_stat, build_spinchk, detach_loop,
                      disk_holding, drop_caches, make_random_image, timed_on_terminal,
                      timed_plain)
from bench_table import Run, Timed, print_dumps, print_reads, print_rescues, print_resumes
from resume_bench import MILLION, MillionBlocks
from scattered import Scattered

END_LINE = b"Hit a key to exit"
HUGE_PAGE = 2 << 20


def run_spinchk(spinchk, device, size, dump=None, resume=False):
    """timed_on_terminal of spinchk on device, named by its path (with a dump
    file when given: a fresh one, its mapfile removed with it, unless
    resume). A failure says what the run said."""
    if dump and not resume:
        for path in (dump, dump + ".map"):
            if os.path.lexists(path):
                os.unlink(path)
    cmd = [spinchk, device] + ([dump] if dump else [])
    drop_caches()
    wall, to_end, cpu, rss, text, code = timed_on_terminal(cmd, END_LINE)
    said = text[-800:].strip()
    if " has %d cylinders of %d bytes" % (size // CYLINDER, CYLINDER) not in text:
        raise RuntimeError("%s did not see %d cylinders of %d bytes on %s; it said: %s" % (
            " ".join(cmd), size // CYLINDER, CYLINDER, device, said))
    if to_end is None:
        raise RuntimeError("%s ended (status %d) without its end line: %s" % (
            " ".join(cmd), code, said))
    if resume:
        if "\nResuming: " not in text.replace("\r", ""):
            raise RuntimeError("%s did not resume from %s.map: %s" % (" ".join(cmd), dump, said))
    elif code != 0 or "Failed" in text or "missing" in text:
        raise RuntimeError("%s reported a failure (status %d): %s" % (" ".join(cmd), code, said))
    return Timed(size, wall, cpu, rss, own=to_end)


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
    ap.add_argument("--beside", help="another spinchk binary whose scan and dump are rows of "
                    "their own (e.g. the build before a change)")
    ap.add_argument("--no-dump", action="store_true", help="measure reads only")
    ap.add_argument("--skip", default="", help="rows to leave out, by the start of their "
                    "names, comma-separated (e.g. badblocks,ddrescue)")
    ap.add_argument("--no-resume", action="store_true",
                    help="leave out the resume of a mapfile of --resume-blocks blocks")
    ap.add_argument("--resume-blocks", type=int, default=MILLION)
    ap.add_argument("--no-rescue", action="store_true",
                    help="leave out the rescue of scattered bad sectors")
    ap.add_argument("--rescue-mb", type=int, default=256)
    ap.add_argument("--scattered", type=int, default=2000, help="bad sectors of the rescue")
    ap.add_argument("--rescue-delay-ms", type=int, default=5,
                    help="the delay of each failed read of the rescue")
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
        device = attach_loop(image, size)
        devices.append(device)
        disk = disk_holding(work)
        print("device %s, %d bytes (%d cylinders of %d), images on /dev/%s, %d rounds" % (
            device, size, size // CYLINDER, CYLINDER, disk, args.rounds), flush=True)

        fio_base = ["fio", "--name=r", "--filename=" + device, "--rw=read", "--direct=1",
                    "--readonly", "--size=%d" % size, "--output-format=json"]
        # (name, options, block, buffers in flight)
        fio_shapes = [("bs=cyl qd1", ["--bs=%d" % CYLINDER, "--ioengine=psync", "--iodepth=1"],
                       CYLINDER, 1),
                      ("bs=8M qd1", ["--bs=8M", "--ioengine=psync", "--iodepth=1"], 8 << 20, 1),
                      ("bs=1M qd32", ["--bs=1M", "--ioengine=libaio", "--iodepth=32"], 1 << 20,
                       32),
                      ("bs=4M qd8", ["--bs=4M", "--ioengine=libaio", "--iodepth=8"], 4 << 20, 8)]
        # Room for the largest set of buffers, twice, for fio's own rounding.
        huge_pages = 2 * (max(b * n for _, _, b, n in fio_shapes) // HUGE_PAGE + 2)
        mapfile = os.path.join(work, "ddrescue.map")
        dump_spinchk = os.path.join(work, "dump-spinchk.raw")
        dump_dd = os.path.join(work, "dump-dd.raw")
        dump_beside = os.path.join(work, "dump-beside.raw")

        # The dumps may read a view of the first part of the image.
        dump_size = size
        dump_device = device
        if args.dump_mb and args.dump_mb * 1024 * 1024 < size:
            dump_size = args.dump_mb * 1024 * 1024 // CYLINDER * CYLINDER
            dump_device = attach_loop(image, dump_size)
            devices.append(dump_device)

        def spinchk_run(dump=None, binary=None):
            dev, nbytes = (dump_device, dump_size) if dump else (device, size)

            def go():
                return run_spinchk(binary or spinchk, dev, nbytes, dump)
            return go

        def fio_run(extra, block):
            def go():
                wall, cpu, rss, out, _ = timed_plain(fio_base + extra)
                job = json.loads(out[out.index("{"):])["jobs"][0]["read"]
                # fio reads whole blocks only: the last part block of the device is left out,
                # and both rates are of what it read.
                read = job["io_bytes"]
                if size - read >= block:
                    raise RuntimeError("fio read %d of %d bytes" % (read, size))
                return Timed(read, wall, cpu, rss, own=read / job["bw_bytes"])
            return go

        def dd_run(cmd, output=None, nbytes=size):
            def go():
                if output and os.path.exists(output):
                    os.unlink(output)
                wall, cpu, rss, _, err = timed_plain(cmd)
                m = re.search(r"^(\d+) bytes .* copied, ([0-9.]+) s", err, re.M)
                if not m or int(m.group(1)) != nbytes:
                    raise RuntimeError("dd did not copy %d bytes: %s" % (nbytes, err))
                return Timed(nbytes, wall, cpu, rss, own=float(m.group(2)))
            return go

        def whole_run(make_cmd, make_small_cmd):
            def go():
                wall, cpu, rss, _, _ = timed_plain(make_cmd())
                return Timed(size, wall, cpu, rss, small=make_small_cmd)
            return go

        def ddrescue_cmd(limit=None):
            if os.path.exists(mapfile):
                os.unlink(mapfile)
            return ["ddrescue", "-d", "-f", "-q"] + (["-s", str(limit)] if limit else []) + \
                [device, "/dev/null", mapfile]

        def badblocks_cmd(blocks=None):
            last = [str(blocks - 1), "0"] if blocks else []
            return ["badblocks", "-b", "4096", "-c", "2048", device] + last

        reads = [("spinchk scan", "end line", spinchk_run())]
        if args.beside:  # another build's scan, in the same rounds
            reads.append(("spinchk scan, beside", "end line", spinchk_run(binary=args.beside)))
        reads.append(("dd iflag=direct bs=cyl", "dd copied",
                      dd_run(["dd", "if=" + device, "of=/dev/null", "bs=%d" % CYLINDER,
                              "iflag=direct"])))
        for mem in ("malloc", "shmhuge"):
            for shape, extra, block, _ in fio_shapes:
                reads.append(("fio %s %s" % (shape, "huge" if mem == "shmhuge" else "ordinary"),
                              "fio bw", fio_run(extra + ["--iomem=" + mem], block)))
        reads += [("badblocks -b4096 -c2048", "start-up",
                   whole_run(badblocks_cmd, lambda: badblocks_cmd(256))),
                  ("ddrescue -d", "start-up",
                   whole_run(ddrescue_cmd, lambda: ddrescue_cmd(1 << 20)))]
        dumps = [("spinchk dump", "end line", spinchk_run(dump_spinchk))]
        if args.beside:  # another build's dump, in the same rounds
            dumps.append(("spinchk dump, beside", "end line",
                          spinchk_run(dump_beside, binary=args.beside)))
        dumps += [
                 ("dd bs=4M direct fsync", "dd copied",
                  dd_run(["dd", "if=" + dump_device, "of=" + dump_dd, "bs=4M", "iflag=direct",
                          "oflag=direct", "conv=fsync"], dump_dd, dump_size))]
        skipped = [word for word in args.skip.split(",") if word]
        reads = [t for t in reads if not any(t[0].startswith(w) for w in skipped)]
        tests = reads + ([] if args.no_dump else dumps)
        results = {name: [] for name, _, _ in tests}
        # The loop device each row reads: the dumps may read the view.
        loop_of = {name: os.path.basename(dump_device if (name, source, go) in dumps else device)
                   for name, source, go in tests}

        resume = None if args.no_resume else MillionBlocks(work, size, args.resume_blocks)
        resumes = {"spinchk resume": [], "ddrescue -d resume": []}
        if resume:  # the memory of a run over a map of two blocks, for the cost of a block
            base = {"spinchk resume": run_spinchk(spinchk, device, size,
                                                  resume.spinchk_files(small=True),
                                                  resume=True).rss,
                    "ddrescue -d resume": timed_plain(resume.ddrescue_cmd(device, small=True))[2]}
        rescues = {"spinchk rescue": [], "ddrescue -d -b512 rescue": []}
        scattered = None
        if not args.no_rescue:
            scattered = Scattered(work, args.rescue_mb << 20, args.scattered, args.rescue_delay_ms)
            scattered.__enter__()
            print("rescue: %s" % scattered.describe(), flush=True)

        def tables(final):
            print("\n%s" % ("all %d rounds" % args.rounds if final else "so far"))
            print_reads(results, [(name, source) for name, source, _ in reads])
            if not args.no_dump:
                print_dumps(results, [(name, source) for name, source, _ in dumps], disk,
                            "dd bs=4M direct fsync")
            if resume:
                print_resumes(resumes, base, resume.blocks)
            if scattered:
                print_rescues(rescues)
            print(flush=True)

        try:
            with HugePages(huge_pages):
                for r in range(args.rounds):
                    for name, source, go in tests:
                        drop_caches()
                        loop_before, disk_before = block_stat(loop_of[name]), block_stat(disk)
                        got = go()
                        loop_after, disk_after = block_stat(loop_of[name]), block_stat(disk)
                        startup = None
                        if got.small:  # no figure of its own: time its start-up instead
                            drop_caches()
                            startup = timed_plain(got.small())[0]
                        run = Run(got, [a - b for a, b in zip(loop_after, loop_before)],
                                  [a - b for a, b in zip(disk_after, disk_before)], startup)
                        results[name].append(run)
                        # As it goes, so that a run cut short still tells something.
                        print("  %-26s %7.0f MB/s whole %7s %-9s %7.4f cpu s/GB" % (
                            name, run.rate / 1e6,
                            "%.0f" % (run.own_rate / 1e6) if run.own_rate else "-",
                            source if run.own_rate else "", run.cpu_per_gb), flush=True)
                        # A dump is checked once, and none is kept: two images
                        # beside the drive's may not fit on the disk.
                        for dump in (dump_spinchk, dump_beside, dump_dd):
                            if not os.path.exists(dump):
                                continue
                            if r + 1 == args.rounds:
                                check_image(image, dump, dump_size)
                            for path in (dump, dump + ".map"):
                                if os.path.lexists(path):
                                    os.unlink(path)
                    if resume:
                        got = run_spinchk(spinchk, device, size, resume.spinchk_files(),
                                          resume=True)
                        resumes["spinchk resume"].append((got.wall, got.cpu, got.rss,
                                                          resume.saved()))
                        drop_caches()
                        wall, cpu, rss, _, _ = timed_plain(resume.ddrescue_cmd(device))
                        resumes["ddrescue -d resume"].append((wall, cpu, rss, True))
                        for name, (wall, cpu, rss, _) in ((n, v[-1]) for n, v in resumes.items()):
                            print("  %-26s %7.2f s %7.2f cpu s %7.1f MiB" % (
                                name, wall, cpu, rss / 1024.0), flush=True)
                    if scattered:
                        for name in rescues:
                            drop_caches()
                            got = scattered.run(name.split()[0], spinchk)
                            rescues[name].append(got)
                            print("  %-26s %7.1f s, %d reads, %d failed, %d missing" % (
                                name, got["wall"], got["reads"], got["failed"], got["missing"]),
                                flush=True)
                    print("round %d of %d done" % (r + 1, args.rounds), flush=True)
                    tables(r + 1 == args.rounds)
        finally:
            if scattered:
                scattered.__exit__(None, None, None)

        # Peak RSS must not grow with the drive: the same runs over 1 GiB.
        small = 1024 * 1024 * 1024 // CYLINDER * CYLINDER
        if small < size:
            view = attach_loop(image, small)
            devices.append(view)
            print()
            for label, dump in (("scan", None), ("dump", None if args.no_dump else
                                                 os.path.join(work, "dump-small.raw"))):
                if label == "dump" and dump is None:
                    continue
                rss_small = run_spinchk(spinchk, view, small, dump).rss / 1024.0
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
            detach_loop(device)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
