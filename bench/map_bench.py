#!/usr/bin/env python3
"""Measures spinchk-map on a big saved run: a synthetic log of a 2 TB drive
(250,000 reads of one 8 MB cylinder, the rate falling from the outer to the
inner tracks, slow zones, failed reads and a rescue with more than 1000
unreadable ranges), drawn several times. Prints the time to draw (median
and fastest of the runs), the peak resident memory and the SVG's size.

    bench/map_bench.py [--build BUILD] [--reads N] [--runs N]

The log is written in the format of spinchk's output (the same texts as
log/lines.cc); the parse of it checks every line, so a mistake here fails
the run instead of measuring nothing."""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

SPT, TPC, BPS = 63, 255, 512
SPR = SPT * TPC
BPC = SPR * BPS


def progress(sector, last, rate):
    left = (last - sector) * BPS / rate
    return "%d/%d Ok ( %.2fKB/sec = %.2fx speed ) %d:%d to go          \r" % (
        sector, last, rate / 1024, rate / 153600, int(left / 60), int(left % 60))


def write_log(path, reads, seed=1):
    rnd = random.Random(seed)
    total = reads * BPC
    sectors = total // BPS
    failed = set(rnd.sample(range(reads), 60))
    slow = {}
    for start in rnd.sample(range(reads - 500), 8):
        for k in range(start, start + rnd.randint(20, 400)):
            slow[k] = rnd.choice((0.3, 0.6))
    for k in rnd.sample(range(reads), 25):
        slow[k] = 0.02
    with open(path, "w", newline="") as f:
        f.write("Checking D: as '\\\\.\\D:'\nOperating in dump file mode\n")
        f.write("Hard Drive has %d bytes per sector\n%d sectors per track\n%d tracks per cylinder\n "
                % (BPS, SPT, TPC))
        f.write("\nHard Drive has %d cylinders of %d bytes = %.3fMB (%dKB) total \n"
                % (reads, BPC, total / 1048576.0, total // 1024))
        for k in range(reads):
            if k in failed:
                f.write("\n**** Failed to read %4d ****\n" % (k * SPR))
                continue
            rate = 160e6 * (1 - 0.5 * k / reads) * rnd.uniform(0.97, 1.03) * slow.get(k, 1.0)
            f.write(progress(k * SPR, sectors - 1, rate))
        f.write("\n\n***** Hard Drive has %d bad track(s) ! *****\n" % len(failed))
        # Every failed cylinder keeps 30 single unreadable sectors: 1800 ranges.
        ranges = sorted((k * SPR + 500 * i, k * SPR + 500 * i) for k in failed for i in range(30))
        f.write("\nRescuing %d failed cylinder(s)....\n" % len(failed))
        f.write("\nRescue: %d failed cylinder(s), %d sector(s) rescued, %d sector(s) unreadable, "
                "0 cylinder(s) not reached\n" % (len(failed), len(failed) * SPR - len(ranges),
                                                  len(ranges)))
        for first, last in ranges[:1000]:
            f.write("Unreadable sectors %d-%d\n" % (first, last))
        f.write("... and %d more range(s)\n" % (len(ranges) - 1000))
        f.write("Hit a key to exit....\n")


def run_once(tool, log, svg):
    """(seconds, peak resident KiB) of one run, from GNU time when present."""
    timer = ["/usr/bin/time", "-f", "%M"] if os.path.exists("/usr/bin/time") else []
    start = time.monotonic()
    p = subprocess.run(timer + [tool, log, svg], capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("spinchk-map failed: " + p.stderr)
    peak = int(p.stderr.strip().splitlines()[-1]) if timer else None
    return seconds, peak, p.stdout


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--reads", type=int, default=250000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    tool = os.path.join(args.build, "map", "spinchk-map")
    with tempfile.TemporaryDirectory() as work:
        log, svg = os.path.join(work, "scan.txt"), os.path.join(work, "scan.svg")
        write_log(log, args.reads)
        results = [run_once(tool, log, svg) for _ in range(args.runs)]
        times = [r[0] for r in results]
        peaks = [r[1] for r in results if r[1] is not None]
        summary = results[-1][2]
        classes = {name: int(n) for name, n in
                   re.findall(r"^  (failed(?:, [a-z]+(?: [a-z]+)*)?) +(\d+)$", summary, re.M)}
        print("spinchk-map on a %.2f TB drive: %d reads, a log of %.1f MB"
              % (args.reads * BPC / 1e12, args.reads, os.path.getsize(log) / 1e6))
        print("  time to draw   median %.3f s, fastest %.3f s (%d runs)"
              % (statistics.median(times), min(times), len(times)))
        if peaks:
            print("  peak memory    %.1f MiB" % (max(peaks) / 1024))
        print("  SVG            %.0f KB" % (os.path.getsize(svg) / 1024))
        print("  failed reads   %d of 60 drawn: %s" % (
            sum(classes.values()), ", ".join("%d %s" % (n, c) for c, n in classes.items())))


if __name__ == "__main__":
    main()
