"""The rescue benchmarks' disks (for bench/rescue_disk.py, the cases of
bench/rescue_bench.py and the others): each layout's size, sector size, bad
runs, delay of a failed read and decaying areas."""

import random

from benchlib import device_test_libs

_, faultlib = device_test_libs()

SPT, TPC = 63, 255  # the geometry the layer gives a loop device of these sizes


class Layout:
    """A case's disk: its size, sector size, bad runs (first, last) in its
    sectors, the delay of a failed read, and decaying areas (trigger
    sector, first, last): bad from the first read at or past the trigger."""

    def __init__(self, name, size, sector, runs, delay, decay=()):
        self.name, self.size, self.sector = name, size, sector
        self.runs, self.delay, self.decay = sorted(runs), delay, list(decay)
        self.total = size // sector
        bad = set()
        for a, b in self.runs:
            bad.update(range(a, b + 1))
        for _, a, b in self.decay:
            bad.update(range(a, b + 1))
        self.bad = bad  # unreadable at the end
        self.readable = self.total - len(bad)

    def fault_args(self):
        s = self.sector
        return dict(bad=faultlib.sector_ranges(self.runs, s), bad_delay_ms=self.delay,
                    decay=[(t * s, a * s, (b - a + 1) * s) for t, a, b in self.decay])


def spread_areas(total, count, longest, room):
    """`count` bad areas of 1 to `longest` sectors, one at a random place in
    each of `count` equal parts of `total` sectors, at least `room` sectors
    before the part's end; the same for the same count."""
    rng = random.Random(count)
    runs = []
    for k in range(count):
        first = (k * total) // count + rng.randrange(1, total // count - room)
        runs.append((first, first + rng.randrange(0, longest)))
    return runs


def layout(name, sector=512, scatter_mb=256):
    """The layouts by name (sizes in bytes; runs in the layout's sectors)."""
    spc = SPT * TPC
    c = lambda k, s: k * spc + s  # noqa: E731
    per_mib = (1 << 20) // sector
    if name == "areas":
        runs = [(c(2, 100), c(2, 100)), (c(2, 3000), c(2, 3511)), (c(7, 8000), c(7, 8063)),
                (c(7, 15000), c(7, 15001)), (c(13, 62), c(13, 93)),
                (c(13, spc - 1), c(13, spc - 1)), (c(20, 4000), c(20, 4015)),
                (c(20, 9000), c(20, 9004)), (c(20, 12000), c(20, 12003)), (c(29, 1), c(29, 8)),
                (c(29, 15060), c(29, 15064))]
        size = 256 << 20
        if sector != 512:  # the same places in a drive of 4 KiB sectors: fewer cylinders
            runs = [(a // 8, b // 8) for a, b in runs]
        return Layout(name, size, sector, runs, 50)
    if name == "dead":
        dead = [(c(10, 5000), c(10, 5000) + 32 * per_mib - 1)]
        dead += [(c(k, 777 * k % spc), c(k, 777 * k % spc)) for k in
                 (1, 3, 5, 7, 9, 16, 18, 20, 22, 24, 26, 28, 30)]
        size = 256 << 20
        if sector != 512:
            dead = [(a // 8, b // 8) for a, b in dead]
        return Layout(name, size, sector, dead, 5)
    if name == "dead16":
        size = 256 << 20
        total = size // sector
        runs = [(total - 16 * per_mib, total - 1)]
        runs += [(k * total // 6 + 333, k * total // 6 + 333) for k in range(1, 6)]
        return Layout(name, size, sector, runs, 5)
    if name == "areas40":
        size = 512 << 20
        total = size // sector
        runs = spread_areas(total, 40, 400, 500)
        return Layout(name, size, sector, runs, 20)
    if name == "dying":
        size = 128 << 20
        total = size // sector
        runs = spread_areas(total, 10, 250, 300)
        # Over ground already passed once the reads reach the middle: it
        # holds two of the old bad areas.
        dead = (total // 2, total // 8 + 1000, total // 8 + 1000 + 16 * per_mib - 1)
        return Layout(name, size, sector, runs, 2, decay=[dead])
    if name == "scatter":
        size = scatter_mb << 20
        total = size // sector
        count = size // (52 << 10)
        rng = random.Random(20000)
        picks = sorted(rng.sample(range(total), count))
        return Layout(name, size, sector, [(s, s) for s in picks], 0)
    raise SystemExit("no such case: " + name)


def scattered(size, count, delay, seed=29):
    """count single bad sectors over size bytes (whole 512-byte sectors),
    drawn with a fixed seed, none in the first cylinder, where the drive's
    boot sector lies; each failed read taking delay ms."""
    sector = 512
    size = size // sector * sector
    bad = sorted(random.Random(seed).sample(range(SPT * TPC, size // sector), count))
    return Layout("scattered", size, sector, [(b, b) for b in bad], delay)
