"""The rescue's reads, worked out from its rules on this side, to compare
with the reads the fault disk logged: the phases in order over a record of
statuses per sector, the skip, the edges of the holes, the carry of a bad
run, the retries and the probes after a row of failures.

Rules (the tool's manual page says the same in words):
- tracks: every '*' area forward, a track (its part in the area) per read;
  a good one '+', a failed one '/', then a skip (two tracks at first, doubled
  after each further failure, at most max(cylinder, min(drive / 100, 1 GiB)),
  never past the area); a good read ends the skipping; each area starts
  afresh;
- tracks backward: each '*' area followed by a '+' sector, from its end,
  track by track down to its start, until a read fails;
- skipped areas: every '*' area left, as the tracks phase reads them, but
  one after a '/' or '-' sector entered with a skip (of two tracks, the
  next one doubled); if a track read there, tracks backward once more;
- sectors: each hole (a run of '*' and '/'): forward from its start one
  sector at a time until a read fails, then backward from its end until one
  fails; then rounds over what is left of the holes, a track at a time: one
  sector at a time from its start until one reads, then the rest in one
  read (edges first if that fails: forward until a read fails, backward
  until one fails, the rest between); a probe that the drive answered
  leaves the rest of the hole at hand for the next round, and a round that
  none cut short is the last;
- retries: pass k over the '-' sectors one at a time, backward when k is
  odd, forward when even;
- after every 256th failed read in a row the drive is probed: a sector that
  read before nearest the far end of the drive, the first '*' sector after
  the failure (else the first one), the sectors that read before nearest
  each eighth of the drive, the one nearest the failure; until one reads.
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
        self.skip_ahead = False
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

    def nearest_read(self, point):
        found = self.find_back(point + 1, "+")
        if found:
            return found[1] - 1
        found = self.find(point, "+")
        return found[0] if found else None

    def probe_sectors(self, near):
        if "+" not in self.status:
            return []
        places = []

        def add(s):
            if s is not None and s not in places and len(places) < 12:
                places.append(s)
        add(self.nearest_read(self.total - 1 if near < self.total // 2 else 0))
        untried = self.find(near + 1, "*") or self.find(0, "*")
        add(untried[0] if untried else None)
        for k in range(9):
            add(self.nearest_read((self.total - 1) // 8 * k))
        add(self.nearest_read(near))
        return places

    def probe(self, near):
        places = self.probe_sectors(near)
        assert places, "a drive that never read: the rescue ends"
        for sector in places:
            ok = self.touch(sector, 1)
            self.reads.append((sector, 1, ok, "probe"))
            if ok:
                self.skip_ahead = True
                return
        raise AssertionError("a drive that does not answer: the rescue ends")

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

    def skipping(self, go_on=False):
        longest = max(self.spc, min(self.total // 100, (1 << 30) // self.sector_size))
        found = False
        start = 0
        while True:
            area = self.find(start, "*")
            if area is None:
                break
            a, end = area
            skip, s = 2 * self.spt, a
            if go_on and self.at(a - 1) in ("/", "-"):
                s = s + skip if end - s > skip else end
                skip = min(skip * 2, longest)
            while s < end:
                e = min(self.track_end(s), end)
                ok = self.read(s, e - s)
                s = e
                if ok:
                    found = True
                    skip = 2 * self.spt
                    continue
                s = s + skip if end - s > skip else end
                skip = min(skip * 2, longest)
            start = end
        return found

    def tracks(self):
        self.phase = "tracks"
        self.skipping()

    def backward(self):
        self.phase = "backward"
        before = self.total
        while True:
            area = self.find_back(before, "*")
            if area is None:
                break
            a, e = area
            before = a
            if self.at(e) != "+":
                continue
            s = e
            while s > a:
                p = max((s - 1) // self.spt * self.spt, a)
                if not self.read(p, s - p):
                    break
                s = p

    def skipped(self):
        self.phase = "skipped"
        return self.skipping(go_on=True)

    def holes(self, start):
        s = start
        while s < self.total and self.status[s] not in "*/":
            s += 1
        if s >= self.total:
            return None
        e = s
        while e < self.total and self.status[e] in "*/":
            e += 1
        return s, e

    def sectors(self):
        self.phase = "sectors"
        start = 0
        while True:
            hole = self.holes(start)
            if hole is None:
                break
            a, end = hole
            f = a
            while f < end:
                if not self.read(f, 1):
                    break
                f += 1
            b = end - 1
            while b > f:
                if not self.read(b, 1):
                    break
                b -= 1
            start = end
        self.skip_ahead = False
        cut = True
        while cut:
            cut = False
            start = 0
            while True:
                hole = self.holes(start)
                if hole is None:
                    break
                a, end = hole
                s = a
                while s < end and not self.skip_ahead:
                    e = min(self.track_end(s), end)
                    self.carried(s, e)
                    s = e
                if self.skip_ahead:
                    cut = True
                self.skip_ahead = False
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
        if self.skipped():
            self.backward()
        self.sectors()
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
