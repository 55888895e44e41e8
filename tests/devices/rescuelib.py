"""The rescue's reads, worked out from its rules on this side, to compare
with the reads the fault disk logged: the phases in order over a record of
statuses per sector, the skip, the carry of a bad run, the retries and the
probe after a row of failures.

Rules (the tool's manual page says the same in words):
- tracks: every '*' area forward, a track (its part in the area) per read;
  a good one '+', a failed one '/', then a skip (a track at first, doubled
  after each further failure, at most max(cylinder, min(drive / 100, 1 GiB)),
  never past the area); a good read ends the skipping; each area starts
  afresh;
- tracks backward: each '*' area longer than 8 tracks that is not followed
  by a '/' sector, from its end, track by track down to its second track,
  until a read fails;
- sectors: each '/' area, track by track: after a '-' sector, one at a time
  from the start until one reads, then the rest in one read (edges first if
  that fails); else edges first (forward until a read fails, backward until
  one fails, the rest between); then on into the '*' tracks after it while
  the sector before is '-';
- skipped areas: each '*' area track by track, carried as above after a '-'
  sector, else a track read and, if it fails, its sectors edges first;
- retries: pass k over the '-' sectors one at a time, backward when k is
  odd, forward when even;
- after every 256th failed read in a row a read of the nearest '+' sector
  (before, else after) asks whether the drive still answers.
"""

PROBE_AFTER = 256


class Rescue:
    def __init__(self, total, spt, spc, status, bad, weak=None, sector_size=512):
        self.total, self.spt, self.spc = total, spt, spc
        self.status = list(status)
        self.bad = set(bad)
        self.weak = dict(weak or {})
        self.sector_size = sector_size
        self.reads = []  # (first, count, ok, phase)
        self.phase = None
        self.in_row = 0
        self.plus_at_start = self.status.count("+")

    # The record.
    def at(self, s):
        return self.status[s] if 0 <= s < self.total else ""

    def mark(self, first, count, st):
        for s in range(first, first + count):
            if self.status[s] != "+":
                self.status[s] = st

    def areas(self, st, backward=False):
        """Maximal runs of st, found afresh each step from a moving point."""
        runs = []
        s = 0
        while s < self.total:
            if self.status[s] == st:
                e = s
                while e < self.total and self.status[e] == st:
                    e += 1
                runs.append((s, e))
                s = e
            else:
                s += 1
        return runs[::-1] if backward else runs

    def find(self, start, st):
        s = start
        while s < self.total and self.status[s] != st:
            s += 1
        if s >= self.total:
            return None
        e = s
        while e < self.total and self.status[e] == st:
            e += 1
        return s, e

    def find_back(self, before, st):
        s = min(before, self.total) - 1
        while s >= 0 and self.status[s] != st:
            s -= 1
        if s < 0:
            return None
        e = s + 1
        while s > 0 and self.status[s - 1] == st:
            s -= 1
        return s, e

    def track_end(self, s):
        return min((s // self.spt + 1) * self.spt, self.total)

    # The drive.
    def touch(self, first, count):
        sectors = range(first, first + count)
        ok = not any(s in self.bad for s in sectors)
        weak = [s for s in sectors if self.weak.get(s, 0) > 0]
        if weak:
            ok = False
        if not ok:
            for s in weak:
                self.weak[s] -= 1
        return ok

    def read(self, first, count):
        ok = self.touch(first, count)
        self.reads.append((first, count, ok, self.phase))
        if ok:
            self.mark(first, count, "+")
            self.in_row = 0
        else:
            self.mark(first, count, "-" if count == 1 else "/")
            self.in_row += 1
            if self.in_row % PROBE_AFTER == 0:
                self.probe(first)
        return ok

    def probe(self, near):
        found = self.find_back(near, "+")
        sector = found[1] - 1 if found else None
        if sector is None:
            found = self.find(near, "+")
            sector = found[0] if found else None
        assert sector is not None, "a drive that never read: the rescue ends"
        ok = self.touch(sector, 1)
        assert ok, "a drive that does not answer: the rescue ends"
        self.reads.append((sector, 1, ok, "probe"))

    # The phases.
    def edges_first(self, low, high):
        f = low
        while f <= high:
            if not self.read(f, 1):
                break
            f += 1
        if f > high:
            return
        b = high
        while b > f:
            if not self.read(b, 1):
                break
            b -= 1
        for s in range(f + 1, b):
            self.read(s, 1)

    def carried(self, first, end):
        s = first
        while s < end:
            if self.read(s, 1):
                break
            s += 1
        rest = s + 1
        if rest >= end:
            return
        if not self.read(rest, end - rest):
            self.edges_first(rest, end - 1)

    def tracks(self):
        self.phase = "tracks"
        longest = max(self.spc, min(self.total // 100, (1 << 30) // self.sector_size))
        start = 0
        while True:
            area = self.find(start, "*")
            if area is None:
                break
            a, end = area
            skip, s = self.spt, a
            while s < end:
                e = min(self.track_end(s), end)
                ok = self.read(s, e - s)
                s = e
                if ok:
                    skip = self.spt
                    continue
                s = s + skip if end - s > skip else end
                skip = min(skip * 2, longest)
            start = end

    def backward(self):
        self.phase = "backward"
        before = self.total
        while True:
            area = self.find_back(before, "*")
            if area is None:
                break
            a, e = area
            before = a
            if e - a <= 8 * self.spt or self.at(e) == "/":
                continue
            s = e
            while s > a + self.spt:
                p = max((s - 1) // self.spt * self.spt, a)
                if not self.read(p, s - p):
                    break
                s = p

    def sectors(self):
        self.phase = "sectors"
        start = 0
        while True:
            area = self.find(start, "/")
            if area is None:
                break
            a, end = area
            s = a
            while s < end:
                e = min(self.track_end(s), end)
                if self.at(s - 1) == "-":
                    self.carried(s, e)
                else:
                    self.edges_first(s, e - 1)
                s = e
            s = end
            while self.at(s - 1) == "-" and self.at(s) == "*":
                u = self.find(s, "*")
                e = min(self.track_end(s), u[1])
                self.carried(s, e)
                s = e
            start = s

    def skipped(self):
        self.phase = "skipped"
        start = 0
        while True:
            area = self.find(start, "*")
            if area is None:
                break
            a, end = area
            s = a
            while s < end:
                e = min(self.track_end(s), end)
                if self.at(s - 1) == "-":
                    self.carried(s, e)
                elif not self.read(s, e - s):
                    self.edges_first(s, e - 1)
                s = e
            start = end

    def retry(self, k):
        self.phase = "retry %d" % k
        if k % 2:
            before = self.total
            while True:
                run = self.find_back(before, "-")
                if run is None:
                    break
                for s in range(run[1] - 1, run[0] - 1, -1):
                    self.read(s, 1)
                before = run[0]
        else:
            start = 0
            while True:
                run = self.find(start, "-")
                if run is None:
                    break
                for s in range(run[0], run[1]):
                    self.read(s, 1)
                start = run[1]

    def run(self, retries=0):
        self.tracks()
        self.backward()
        self.sectors()
        self.skipped()
        for k in range(1, retries + 1):
            if "-" not in self.status:
                break
            self.retry(k)
        return self

    def rescued(self):
        return self.status.count("+") - self.plus_at_start

    def unreadable(self):
        return [s for s, st in enumerate(self.status) if st == "-"]


def after_scan(total, spc, failed_cylinders):
    """The record after a scan whose failed cylinders are these."""
    status = ["+"] * total
    for c in failed_cylinders:
        for s in range(c * spc, min((c + 1) * spc, total)):
            status[s] = "*"
    return status


PHASE_WORDS = {
    b"Rescuing tracks": "tracks",
    b"Rescuing tracks backward": "backward",
    b"Rescuing sectors": "sectors",
    b"Rescuing skipped areas": "skipped",
}
