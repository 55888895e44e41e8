"""What the rescue benchmarks measure of a run (bench/rescue_bench.py,
bench/rescue_disk.py and the scripts on it): spinchk's and ddrescue's runs
(killed on cue), the still-readable sectors an output holds, a watch of when
99 % and all of them were there, and every byte a mapfile claims '+' checked
against the source."""

import os
import re
import resource
import signal
import subprocess
import threading
import time

from benchlib import device_test_libs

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
