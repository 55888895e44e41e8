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
import shutil
import subprocess
import sys
import time

from benchlib import ROOT
from rescue_disk import RescueDisk
from rescue_layouts import layout
from rescue_runs import Intact, check_plus_true, ddrescue_run, devlib, faultlib, spinchk_run


class Bench:
    """What the cases share: the scratch place, the tools, the table."""

    def __init__(self, args):
        self.args = args
        self.work = devlib.scratch_dir()
        self.rows = []

    def row(self, case, tool, **figures):
        self.rows.append((case, tool, figures))
        fmt = lambda v: "-" if v is None else ("%.2f" % v if isinstance(v, float) else str(v))  # noqa
        print("%-10s %-9s " % (case, tool) +
              " ".join("%s=%s" % (k, fmt(v)) for k, v in figures.items()))
        sys.stdout.flush()

    def side_by_side(self, d, label):
        """Both tools on the disk; the figures of each."""
        for tool in ("spinchk", "ddrescue"):
            got = d.rescue(self.args.spinchk if tool == "spinchk" else None, claims=True,
                           keep=True)
            m = re.search(rb"\nRescue stopped[^\n]*", got["out"])
            if tool == "ddrescue":
                shutil.copy(d.mapfile, os.path.join(self.work, "ddrescue.map"))
            self.row(label, tool, wall=got["wall"], cpu=got["cpu"], reads=got["reads"],
                     failed=got["failed"], missing=d.lay.readable - got["intact"],
                     t99=got["t99"], t_all=got["t_all"], t_map99=got["t_map"],
                     stopped=m.group(0).strip().decode() if m else None)

    def case(self, name):
        sector = 4096 if name.endswith("-4k") else 512
        base = name[:-3] if name.endswith("-4k") else name
        if base == "kill":
            return self.kill_case(sector, name)
        if base == "vanish":
            return self.vanish_case(sector, name)
        lay = layout(base, sector, self.args.scatter)
        print("%s: %d MiB, %d-byte sectors, %d unreadable in the end, %d ms per failed read" % (
            name, lay.size >> 20, sector, len(lay.bad), lay.delay))
        with RescueDisk(self.work, lay) as d:
            self.side_by_side(d, name)
            if base == "areas":
                self.areas_extras(d, name)

    def areas_extras(self, d, name):
        """The scan without an image against ddrescuelog; the kills."""
        lay = d.lay
        d.fresh()
        wall, out, _ = spinchk_run(self.args.spinchk, d.device, [], lay.size)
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
            d.fresh()
            wall, out, killed = spinchk_run(self.args.spinchk, d.device, [d.output], lay.size,
                                            kill_after=seconds)
            claimed = check_plus_true(d.mapfile, d.output, d.source)
            ddrescue_run(d.device, d.output, d.mapfile, lay.sector, extra=["-r1"])
            missing = lay.readable - Intact(d.source, lay).count(d.output)
            print("%s kill -9 %gs into the rescue%s: '+' true (%d sectors), then ddrescue -d "
                  "-r1: %d readable sector(s) missing" % (
                      name, seconds, "" if killed else " (ended before)",
                      claimed // lay.sector, missing))

    def kill_case(self, sector, name):
        """kill -9 2 s after the start, then the same command again: the
        reads of both beyond an unbroken run's."""
        lay = layout("areas", sector)
        lay.delay = 5
        print("%s: kill -9 at 2 s on areas at 5 ms (%d-byte sectors), then the same command "
              "again" % (name, sector))
        with RescueDisk(self.work, lay) as d:
            for tool in ("spinchk", "ddrescue"):
                counts = []
                for broken in (False, True):
                    d.fresh()
                    killed = False
                    for attempt in ((2.0, None) if broken else (None,)):
                        if tool == "spinchk":
                            _, _, k = spinchk_run(self.args.spinchk, d.device, [d.output],
                                                  lay.size, kill_after=attempt,
                                                  after_heading=False)
                        else:
                            _, k = ddrescue_run(d.device, d.output, d.mapfile, sector,
                                                kill_after=attempt)
                        killed = killed or k
                    counts.append(len(faultlib.reads(d.log)))
                missing = lay.readable - Intact(d.source, lay).count(d.output)
                self.row(name, tool, unbroken_reads=counts[0], killed_and_resumed=counts[1],
                         reads_lost=counts[1] - counts[0], killed=killed, missing=missing)

    def vanish_case(self, sector, name):
        """The drive goes away (every read fails at once, EIO) 1 s into the
        rescue and comes back once the tool has ended; then the same command
        again, without retries: the still-readable sectors missing then."""
        lay = layout("areas", sector)
        lay.delay = 5
        bad_file = os.path.join(self.work, "bad")
        ranges = faultlib.sector_ranges(lay.runs, sector)
        faultlib.set_bad_file(bad_file, ranges)
        print("%s: the drive gone 1 s into the rescue, back for a second run (areas at 5 ms)"
              % name)
        # The bad runs come from the file, which can also make the drive go away.
        with RescueDisk(self.work, lay, faults=dict(bad=(), bad_file=bad_file)) as d:
            for tool in ("spinchk", "ddrescue"):
                d.fresh()
                faultlib.set_bad_file(bad_file, ranges)
                cmd = ([self.args.spinchk, d.device, d.output] if tool == "spinchk" else
                       ["ddrescue", "-d", "-b%d" % sector, d.device, d.output, d.mapfile])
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
                         missing_after_second=lay.readable - Intact(d.source, lay).count(
                             d.output))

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
