#!/usr/bin/env python3
"""Rescue benchmark: spinchk's dump with its rescue against ddrescue -d.

Run as root from the repository after a build (the fault disk is
build/tests/faultdisk/faultdisk): `sudo python3 bench/rescue_bench.py`
(options: --cases, --kill, --spinchk, --scatter). Each case makes an image of
random data on the build tree's file system and serves it through the fault
disk, where every read that touches a bad sector fails after the case's
delay, attached as a loop device with direct I/O (of 512- or 4096-byte
sectors). On it, one after the other, in one run:

  spinchk  DEV IMAGE            the scan, then the rescue's phases;
  ddrescue -d -bSECTOR DEV OUT MAP   with its defaults.

For each run it prints the wall time, the reads the disk served and failed
(from its read log), the still-readable sectors missing from the output,
the time until 99 % and until every still-readable sector was in the output
(watched every 0.1 s and once more at the end, timed at most at the run's
end: the sectors identical to the source) and, for spinchk,
until 99 % was claimed '+' by its saved mapfile (every '+' byte is checked
against the source at the end).

Cases (each a function below; --cases picks them, a "-4k" suffix runs a
layout on 4096-byte sectors):
  areas    256 MiB, 11 bad areas of 650 sectors in 5 cylinders, 50 ms; also
           the scan without an image against `ddrescuelog -l-`, and --kill
           runs killed that many seconds into the rescue, finished by
           `ddrescue -d -r1`;
  dead     256 MiB, a 32 MiB dead area and 13 single bad sectors, 5 ms;
  dead16   256 MiB, the last 16 MiB dead and 5 single bad sectors, 5 ms;
  areas40  512 MiB, 40 bad areas of 1-400 sectors, 20 ms;
  dying    128 MiB, 10 bad areas, 2 ms; once the tool reads past the middle,
           a 16 MiB dead area appears over ground it already passed;
  kill     kill -9 2 s after the start on "areas" (5 ms), then the same command
           again (spinchk resumes from its mapfile, ddrescue from its own):
           the reads of both runs beyond those of an unbroken one;
  scatter  --scatter MiB (256) with one scattered bad sector per 52 KiB (20,000 on
           1 GiB), no delay: wall and CPU seconds with an image;
  vanish   the drive gone (every read failing at once) during the run of
           "areas" (5 ms), back afterwards; the same command again without
           retries: the still-readable sectors still missing.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

from benchlib import ROOT, device_test_libs, make_random_image
from rescue_layouts import layout

devlib, faultlib = device_test_libs()


class Intact:
    """Counts the still-readable sectors of an output that are identical to
    the source, in pieces of 64 KiB: a piece found whole is not read again, one
    still all zeros holds none, only the others are compared sector by
    sector (so that a watch every 0.1 s keeps up)."""

    PIECE = 64 << 10

    def __init__(self, source, lay):
        self.source, self.sector = source, lay.sector
        self.pending = {}
        per = self.PIECE // lay.sector
        for k in range(0, len(source), self.PIECE):
            first = k // lay.sector
            want = [s for s in range(first, first + per) if s not in lay.bad]
            if want:
                self.pending[k] = want
        self.found = 0
        self.zeros = bytes(self.PIECE)

    def count(self, output):
        try:
            f = open(output, "rb")
        except FileNotFoundError:
            return 0
        bps = self.sector
        with f:
            for k in list(self.pending):
                f.seek(k)
                got = f.read(self.PIECE)
                if got == self.source[k:k + self.PIECE]:
                    self.found += len(self.pending.pop(k))
                    continue
                if got == self.zeros[:len(got)]:
                    continue
                left = []
                for s in self.pending[k]:
                    at = s * bps - k
                    if got[at:at + bps] != self.source[s * bps:(s + 1) * bps]:
                        left.append(s)
                self.found += len(self.pending[k]) - len(left)
                if left:
                    self.pending[k] = left
                else:
                    del self.pending[k]
        return self.found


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
    """Watches an output (and a mapfile) every 0.1 s until finished: when 99 %
    and when all of the still-readable sectors were first in the output, and
    when 99 % were claimed '+'. Each time is taken once its look is over, so
    that what the look saw was there by then."""

    def __init__(self, output, mapfile, source, lay):
        super().__init__(daemon=True)
        self.output, self.mapfile, self.lay = output, mapfile, lay
        self.intact = Intact(source, lay)
        self.start_time = time.monotonic()
        self.t_99 = self.t_all = self.t_map = None
        self.stop = threading.Event()
        self.end = None

    def now(self):
        # Nothing arrives once the run has ended: a look over after its end
        # takes the end as its time, an upper bound (a short run ends
        # between two looks, and the last look comes after the end).
        now = time.monotonic()
        return (now if self.end is None else min(now, self.end)) - self.start_time

    def look(self):
        """One look; whether there is nothing left to see."""
        readable = self.lay.readable
        if self.t_map is None and self.mapfile and \
                plus_bytes(self.mapfile) >= 0.99 * readable * self.lay.sector:
            self.t_map = self.now()
        got = self.intact.count(self.output)
        if self.t_99 is None and got >= 0.99 * readable:
            self.t_99 = self.now()
        if self.t_all is None and got >= readable:
            self.t_all = self.now()
        return self.t_all is not None and (self.t_map is not None or not self.mapfile)

    def run(self):
        while not self.look():
            if self.stop.wait(0.1):
                self.look()  # the last, after the run's end
                return

    def finish(self, end):
        """Stops the watch of a run that ended at end (time.monotonic())."""
        self.end = end
        self.stop.set()
        self.join()


def spinchk_run(spinchk, device, args, size, kill_after=None, after_heading=True):
    """spinchk with args after the device; (wall s, output, killed). With
    kill_after, SIGKILL that many seconds after the rescue's heading (or
    after the start)."""
    start = time.monotonic()
    proc = subprocess.Popen([spinchk, device] + args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.set_blocking(proc.stdout.fileno(), False)
    out = bytearray()
    heading = None if after_heading else start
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
    if not m or int(m.group(1)) != size // 1024:
        raise SystemExit("spinchk did not read %s: %r" % (device, bytes(out[:300])))
    return wall, bytes(out), killed


def ddrescue_run(device, output, mapfile, sector, extra=(), kill_after=None):
    """ddrescue -d -bSECTOR with its defaults; (wall s, killed)."""
    start = time.monotonic()
    proc = subprocess.Popen(["ddrescue", "-d", "-b%d" % sector] + list(extra) +
                            [device, output, mapfile], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    killed = False
    if kill_after is not None:
        try:
            proc.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            killed = True
    proc.wait()
    return time.monotonic() - start, killed


def remove(*paths):
    for p in paths:
        if os.path.lexists(p):
            os.unlink(p)


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Bench:
    """What the cases share: the scratch place, the tools, the table."""

    def __init__(self, args):
        self.args = args
        self.work = devlib.scratch_dir()
        self.log = os.path.join(self.work, "reads.log")
        self.output = os.path.join(self.work, "out.img")
        self.mapfile = self.output + ".map"
        self.rows = []

    def source(self, lay):
        path = os.path.join(self.work, "source.img")
        make_random_image(path, lay.size)
        with open(path, "rb") as f:
            return path, f.read()

    def disk(self, path, lay):
        """The fault disk over path and its loop device: a context of two."""
        class Both:
            def __enter__(s):
                s.fd = faultlib.fault_disk(path, read_log=self.log, **lay.fault_args())
                disk = s.fd.__enter__()
                s.ld = devlib.loop_device(disk, sector_size=lay.sector, read_only=True,
                                          direct_io=True)
                return s.ld.__enter__()

            def __exit__(s, *exc):
                s.ld.__exit__(*exc)
                s.fd.__exit__(*exc)
        return Both()

    def row(self, case, tool, **figures):
        self.rows.append((case, tool, figures))
        fmt = lambda v: "-" if v is None else ("%.2f" % v if isinstance(v, float) else str(v))  # noqa
        print("%-10s %-9s " % (case, tool) +
              " ".join("%s=%s" % (k, fmt(v)) for k, v in figures.items()))
        sys.stdout.flush()

    def side_by_side(self, lay, source, dev, label):
        """Both tools on the disk; the figures of each."""
        for tool in ("spinchk", "ddrescue"):
            open(self.log, "w").close()
            remove(self.output, self.mapfile)
            watch = Watch(self.output, self.mapfile if tool == "spinchk" else None, source, lay)
            watch.start()
            cpu = cpu_children()
            stopped = ""
            if tool == "spinchk":
                wall, out, _ = spinchk_run(self.args.spinchk, dev, [self.output], lay.size)
                m = re.search(rb"\nRescue stopped[^\n]*", out)
                stopped = m.group(0).strip().decode() if m else ""
            else:
                wall, _ = ddrescue_run(dev, self.output, self.mapfile, lay.sector)
            cpu = cpu_children() - cpu
            watch.finish(time.monotonic())
            reads = faultlib.reads(self.log)
            kept = Intact(source, lay).count(self.output)
            if tool == "spinchk":
                check_plus_true(self.mapfile, self.output, source)
            else:
                shutil.copy(self.mapfile, os.path.join(self.work, "ddrescue.map"))
            self.row(label, tool, wall=wall, cpu=cpu, reads=len(reads),
                     failed=sum(not ok for _, _, ok in reads), missing=lay.readable - kept,
                     t99=watch.t_99, t_all=watch.t_all, t_map99=watch.t_map,
                     stopped=stopped or None)

    def case(self, name):
        sector = 4096 if name.endswith("-4k") else 512
        base = name[:-3] if name.endswith("-4k") else name
        if base == "kill":
            return self.kill_case(sector, name)
        if base == "vanish":
            return self.vanish_case(sector, name)
        lay = layout(base, sector, self.args.scatter)
        path, source = self.source(lay)
        print("%s: %d MiB, %d-byte sectors, %d unreadable in the end, %d ms per failed read" % (
            name, lay.size >> 20, sector, len(lay.bad), lay.delay))
        with self.disk(path, lay) as dev:
            self.side_by_side(lay, source, dev, name)
            if base == "areas":
                self.areas_extras(lay, source, dev, name)

    def areas_extras(self, lay, source, dev, name):
        """The scan without an image against ddrescuelog; the kills."""
        open(self.log, "w").close()
        wall, out, _ = spinchk_run(self.args.spinchk, dev, [], lay.size)
        mine = [(int(a), int(b)) for a, b in re.findall(rb"Unreadable sectors (\d+)-(\d+)", out)]
        text = subprocess.run(["ddrescuelog", "-b%d" % lay.sector, "-l-",
                               os.path.join(self.work, "ddrescue.map")], check=True,
                              capture_output=True, text=True).stdout
        theirs = []
        for s in (int(x) for x in text.split()):
            if theirs and theirs[-1][1] == s - 1:
                theirs[-1][1] = s
            else:
                theirs.append([s, s])
        print("%s scan without an image: %.2f s, %d range(s) listed, %s ddrescuelog -l-" % (
            name, wall, len(mine), "the same as" if mine == [tuple(r) for r in theirs]
            else "NOT the same as"))
        for seconds in [float(x) for x in self.args.kill.split(",") if x]:
            remove(self.output, self.mapfile)
            wall, out, killed = spinchk_run(self.args.spinchk, dev, [self.output], lay.size,
                                            kill_after=seconds)
            claimed = check_plus_true(self.mapfile, self.output, source)
            ddrescue_run(dev, self.output, self.mapfile, lay.sector, extra=["-r1"])
            missing = lay.readable - Intact(source, lay).count(self.output)
            print("%s kill -9 %gs into the rescue%s: '+' true (%d sectors), then ddrescue -d "
                  "-r1: %d readable sector(s) missing" % (
                      name, seconds, "" if killed else " (ended before)",
                      claimed // lay.sector, missing))

    def kill_case(self, sector, name):
        """kill -9 2 s after the start, then the same command again: the
        reads of both beyond an unbroken run's."""
        lay = layout("areas", sector)
        lay.delay = 5
        path, source = self.source(lay)
        print("%s: kill -9 at 2 s on areas at 5 ms (%d-byte sectors), then the same command "
              "again" % (name, sector))
        with self.disk(path, lay) as dev:
            for tool in ("spinchk", "ddrescue"):
                counts = []
                for broken in (False, True):
                    open(self.log, "w").close()
                    remove(self.output, self.mapfile)
                    killed = False
                    for attempt in ((2.0, None) if broken else (None,)):
                        if tool == "spinchk":
                            _, _, k = spinchk_run(self.args.spinchk, dev, [self.output], lay.size,
                                                  kill_after=attempt, after_heading=False)
                        else:
                            _, k = ddrescue_run(dev, self.output, self.mapfile, sector,
                                                kill_after=attempt)
                        killed = killed or k
                    counts.append(len(faultlib.reads(self.log)))
                missing = lay.readable - Intact(source, lay).count(self.output)
                self.row(name, tool, unbroken_reads=counts[0], killed_and_resumed=counts[1],
                         reads_lost=counts[1] - counts[0], killed=killed, missing=missing)

    def vanish_case(self, sector, name):
        """The drive goes away (every read fails at once, EIO) 1 s into the
        rescue and comes back once the tool has ended; then the same command
        again, without retries: the still-readable sectors missing then."""
        lay = layout("areas", sector)
        lay.delay = 5
        path, source = self.source(lay)
        bad_file = os.path.join(self.work, "bad")
        ranges = faultlib.sector_ranges(lay.runs, sector)
        faultlib.set_bad_file(bad_file, ranges)
        print("%s: the drive gone 1 s into the rescue, back for a second run (areas at 5 ms)"
              % name)
        with faultlib.fault_disk(path, read_log=self.log, bad_file=bad_file,
                                 bad_delay_ms=lay.delay) as disk, \
                devlib.loop_device(disk, sector_size=sector, read_only=True,
                                   direct_io=True) as dev:
            for tool in ("spinchk", "ddrescue"):
                open(self.log, "w").close()
                remove(self.output, self.mapfile)
                faultlib.set_bad_file(bad_file, ranges)
                cmd = ([self.args.spinchk, dev, self.output] if tool == "spinchk" else
                       ["ddrescue", "-d", "-b%d" % sector, dev, self.output, self.mapfile])
                start = time.monotonic()
                proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                # spinchk's rescue begins after its scan (about 1 s here);
                # ddrescue's first pass is its scan.
                time.sleep(2.0 if tool == "spinchk" else 1.0)
                faultlib.set_bad_file(bad_file, ranges, gone=True)
                out = proc.communicate()[0]
                first = time.monotonic() - start
                faultlib.set_bad_file(bad_file, ranges)
                if tool == "spinchk":
                    subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
                else:
                    subprocess.run(cmd, capture_output=True)
                m = re.search(rb"\nRescue stopped[^\n]*", out)
                self.row(name, tool, first_run=first,
                         stopped=m.group(0).strip().decode()[:60] if m else None,
                         missing_after_second=lay.readable - Intact(source, lay).count(
                             self.output))

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default="dying,dead16,areas40,kill,scatter,dying-4k,dead16-4k")
    ap.add_argument("--kill", default="", help="seconds into the rescue of 'areas', e.g. 2,5,20")
    ap.add_argument("--scatter", type=int, default=256, help="MiB of the scattered-sector disk")
    ap.add_argument("--spinchk", default=os.path.join(ROOT, "build", "spinchk"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root (loop devices, FUSE)")
    if shutil.which("ddrescue") is None:
        raise SystemExit("needs ddrescue (Debian package gddrescue)")
    bench = Bench(args)
    try:
        for name in args.cases.split(","):
            bench.case(name)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
