#!/usr/bin/env python3
"""Rescue benchmark: spinchk's dump with its rescue against ddrescue -d.

Run as root from the repository after a build (the fault disk is
build/tests/faultdisk/faultdisk): `sudo python3 bench/rescue_bench.py`
(options: --size-mb, --setups, --kill, --spinchk). It makes an image of
random data on the build tree's file system and serves it through the fault
disk, where every read that touches a bad sector fails after the setup's
delay, attached as a loop device with direct I/O. On each setup of bad
sectors it runs, one after the other on the same disk:

  spinchk  DEV IMAGE       the scan, then the rescue's phases;
  ddrescue -d -b512 DEV OUT MAP with its defaults.

Setups (the delay of a failed read in brackets): "one" (one bad sector,
50 ms), "whole" (one cylinder bad throughout, 50 ms), "areas" (11 bad areas
in 5 cylinders, 650 sectors, 50 ms), "dead" (a 32 MiB dead area and 13
single bad sectors, 5 ms). For each run it prints the wall time, the reads
the disk served and failed (from its read log), the sectors missing from the
output, and the time until 99 % of the readable sectors were in the output
(watched every 0.1 s: the sectors identical to the source) and, for spinchk,
claimed '+' by its saved mapfile (and then checked against the image at the
end: every '+' byte identical to the source).

"areas" also runs spinchk without an image and compares its "Unreadable
sectors" lines with `ddrescuelog -l-` of ddrescue's mapfile; --kill 2,5,20
kills spinchk (SIGKILL) that many seconds into the rescue of "areas", checks
its mapfile's '+' against the source and lets `ddrescue -d -r1` finish the
image, which must then hold every readable sector.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from benchlib import ROOT, device_test_libs, make_random_image

devlib, faultlib = device_test_libs()

SECTOR = 512
SPT, TPC = 63, 255  # the geometry the layer gives a loop device of this size
SPC = SPT * TPC
CHUNK = 1 << 20


def setups(total_sectors):
    """(bad runs (first, last) in sectors, delay of a failed read in ms)."""
    c = lambda k, s: k * SPC + s  # noqa: E731
    areas = [  # 650 sectors in 11 areas, in 5 cylinders
        (c(2, 100), c(2, 100)), (c(2, 3000), c(2, 3511)),                # 1, 512 (256 KiB)
        (c(7, 8000), c(7, 8063)), (c(7, 15000), c(7, 15001)),            # 64, 2
        (c(13, 62), c(13, 93)), (c(13, SPC - 1), c(13, SPC - 1)),        # 32 across tracks, 1
        (c(20, 4000), c(20, 4015)), (c(20, 9000), c(20, 9004)),          # 16, 5
        (c(20, 12000), c(20, 12003)),                                    # 4
        (c(29, 1), c(29, 8)), (c(29, 15060), c(29, 15064)),              # 8, 5
    ]
    assert sum(b - a + 1 for a, b in areas) == 650 and c(29, 15064) < total_sectors
    dead = [(c(10, 5000), c(10, 5000) + 65535)]  # 32 MiB
    dead += [(c(k, 777 * k % SPC), c(k, 777 * k % SPC)) for k in
             (1, 3, 5, 7, 9, 16, 18, 20, 22, 24, 26, 28, 30)]
    assert sum(b - a + 1 for a, b in dead) == 65549 and c(30, SPC) < total_sectors
    return {
        "one": ([(c(3, 5000), c(3, 5000))], 50),
        "whole": ([(c(3, 0), c(3, SPC - 1))], 50),
        "areas": (areas, 50),
        "dead": (sorted(dead), 5),
    }


class Intact:
    """Counts the sectors of an output identical to the source, chunk by
    chunk; a chunk found whole is not read again."""

    def __init__(self, source):
        self.source = source
        self.whole = set()
        self.count_whole = 0

    def count(self, output):
        partial = 0
        try:
            f = open(output, "rb")
        except FileNotFoundError:
            return 0
        with f:
            for k in range(0, len(self.source), CHUNK):
                if k in self.whole:
                    continue
                f.seek(k)
                got, want = f.read(CHUNK), self.source[k:k + CHUNK]
                if got == want:
                    self.whole.add(k)
                    self.count_whole += len(want) // SECTOR
                    continue
                n = min(len(got), len(want))
                partial += sum(got[i:i + SECTOR] == want[i:i + SECTOR]
                               for i in range(0, n - n % SECTOR, SECTOR))
        return self.count_whole + partial


def plus_bytes(mapfile):
    """Bytes the mapfile claims '+'; 0 while there is none (or half a one)."""
    try:
        with open(mapfile) as f:
            text = f.read()
    except FileNotFoundError:
        return 0
    total = 0
    lines = [ln.split() for ln in text.splitlines() if ln.strip() and not ln.startswith("#")]
    for fields in lines[1:]:
        if len(fields) >= 3 and fields[2] == "+":
            total += int(fields[1], 0)
    return total


def plus_ranges(mapfile):
    with open(mapfile) as f:
        lines = [ln.split() for ln in f.read().splitlines()
                 if ln.strip() and not ln.startswith("#")]
    return [(int(p, 0), int(s, 0)) for p, s, st in (x[:3] for x in lines[1:]) if st == "+"]


def check_plus_true(mapfile, output, source):
    """Every byte the mapfile claims '+' is the source's; returns the bytes."""
    claimed = 0
    with open(output, "rb") as f:
        for pos, size in plus_ranges(mapfile):
            f.seek(pos)
            if f.read(size) != source[pos:pos + size]:
                raise SystemExit("mapfile %s claims %d+%d, which the image does not hold"
                                 % (mapfile, pos, size))
            claimed += size
    return claimed


class Watch(threading.Thread):
    """Watches an output (and a mapfile) every 0.1 s until stopped: when 99 %
    of the readable sectors were first in the output and claimed '+'."""

    def __init__(self, output, mapfile, source, readable):
        super().__init__(daemon=True)
        self.output, self.mapfile, self.readable = output, mapfile, readable
        self.intact = Intact(source)
        self.start_time = time.monotonic()
        self.t_image = self.t_map = None
        self.stop = threading.Event()

    def run(self):
        goal = 0.99 * self.readable
        while not self.stop.is_set():
            now = time.monotonic() - self.start_time
            if self.t_map is None and self.mapfile and plus_bytes(self.mapfile) >= goal * SECTOR:
                self.t_map = now
            if self.t_image is None and self.intact.count(self.output) >= goal:
                self.t_image = now
            if self.t_image is not None and (self.t_map is not None or not self.mapfile):
                return
            self.stop.wait(0.1)


def spinchk_run(spinchk, device, args, size, kill_after=None):
    """spinchk with args after the letter; (wall s, output text, killed). With
    kill_after, SIGKILL that many seconds after the rescue's heading."""
    for _ in range(5):
        letter = device  # by its path: it cannot move as a letter can
        start = time.monotonic()
        proc = subprocess.Popen([spinchk, letter] + args, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.set_blocking(proc.stdout.fileno(), False)
        out = bytearray()
        heading = None
        killed = False
        while True:
            try:
                chunk = os.read(proc.stdout.fileno(), 65536)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                break
            if chunk:
                out += chunk
            now = time.monotonic()
            if heading is None and b"\nRescuing " in out:
                heading = now
            if kill_after is not None and heading and now - heading >= kill_after and not killed:
                os.kill(proc.pid, signal.SIGKILL)
                killed = True
            if not chunk:
                time.sleep(0.01)
        proc.wait()
        wall = time.monotonic() - start
        m = re.search(rb"\((\d+)KB\) total", out)
        if m and int(m.group(1)) == size // 1024:
            return wall, bytes(out), killed
    raise SystemExit("the letter of %s kept moving" % device)


def remove(*paths):
    for p in paths:
        if os.path.lexists(p):
            os.unlink(p)


def ranges_listed(out):
    return [(int(a), int(b)) for a, b in re.findall(rb"Unreadable sectors (\d+)-(\d+)", out)]


def ddrescuelog_ranges(mapfile):
    """`ddrescuelog -l-` lists the bad sectors one per line; as runs."""
    text = subprocess.run(["ddrescuelog", "-b512", "-l-", mapfile], check=True,
                          capture_output=True, text=True).stdout
    runs = []
    for s in (int(x) for x in text.split()):
        if runs and runs[-1][1] == s - 1:
            runs[-1][1] = s
        else:
            runs.append([s, s])
    return [tuple(r) for r in runs]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--setups", default="areas,dead")
    ap.add_argument("--kill", default="", help="seconds into the rescue of 'areas', e.g. 2,5,20")
    ap.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (loop devices, FUSE)")
    if shutil.which("ddrescue") is None:
        raise SystemExit("needs ddrescue (Debian package gddrescue)")

    size = args.size_mb << 20
    total = size // SECTOR
    work = devlib.scratch_dir()
    try:
        source_path = os.path.join(work, "source.img")
        make_random_image(source_path, size)
        with open(source_path, "rb") as f:
            source = f.read()
        log = os.path.join(work, "reads.log")
        output = os.path.join(work, "out.img")
        mapfile = output + ".map"
        print("%d MiB of random data, %d sectors" % (args.size_mb, total))
        print("%-6s %-9s %8s %7s %7s %8s %9s %9s" % (
            "setup", "tool", "wall s", "reads", "failed", "missing", "99% img s", "99% map s"))
        table = setups(total)
        for name in args.setups.split(","):
            runs, delay = table[name]
            bad = sum(b - a + 1 for a, b in runs)
            readable = total - bad
            print("%-6s %d bad sector(s), %d ms per failed read" % (name, bad, delay))
            with faultlib.fault_disk(source_path, bad=faultlib.sector_ranges(runs),
                                     bad_delay_ms=delay, read_log=log) as disk, \
                    devlib.loop_device(disk, read_only=True, direct_io=True) as dev:
                ddrescue_map = None
                for tool in ("spinchk", "ddrescue"):
                    open(log, "w").close()
                    remove(output, mapfile)
                    watch = Watch(output, mapfile, source, readable)
                    watch.start()
                    if tool == "spinchk":
                        wall, _, _ = spinchk_run(args.spinchk, dev, [output], size)
                    else:
                        t0 = time.monotonic()
                        subprocess.run(["ddrescue", "-d", "-b512", dev, output, mapfile],
                                       check=True, capture_output=True)
                        wall = time.monotonic() - t0
                    watch.stop.set()
                    watch.join()
                    reads = faultlib.reads(log)
                    intact = Intact(source).count(output)
                    if tool == "spinchk":
                        check_plus_true(mapfile, output, source)
                    else:
                        ddrescue_map = os.path.join(work, "ddrescue.map")
                        shutil.copy(mapfile, ddrescue_map)
                    fmt = lambda t: "%.2f" % t if t is not None else "-"  # noqa: E731
                    print("%-6s %-9s %8.2f %7d %7d %8d %9s %9s" % (
                        name, tool, wall, len(reads), sum(not ok for _, _, ok in reads),
                        total - intact, fmt(watch.t_image), fmt(watch.t_map)))
                    sys.stdout.flush()
                if name == "areas":
                    open(log, "w").close()
                    wall, out, _ = spinchk_run(args.spinchk, dev, [], size)
                    mine, theirs = ranges_listed(out), ddrescuelog_ranges(ddrescue_map)
                    print("%-6s scan without an image: %.2f s, %d range(s) listed, %s"
                          " ddrescuelog -l- of ddrescue's mapfile" % (
                              name, wall, len(mine), "the same as" if mine == theirs
                              else "NOT the same as"))
                    for seconds in [float(x) for x in args.kill.split(",") if x]:
                        remove(output, mapfile)
                        wall, out, killed = spinchk_run(args.spinchk, dev, [output], size,
                                                        kill_after=seconds)
                        claimed = check_plus_true(mapfile, output, source)
                        subprocess.run(["ddrescue", "-d", "-b512", "-r1", dev, output, mapfile],
                                       check=True, capture_output=True)
                        missing = total - Intact(source).count(output)
                        print("%-6s kill -9 %gs into the rescue%s: '+' true (%d sectors), "
                              "then ddrescue -d -r1: %d sector(s) missing%s" % (
                                  name, seconds, "" if killed else " (ended before)",
                                  claimed // SECTOR, missing,
                                  "" if missing == bad else " (NOT only the bad ones)"))
                        sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
