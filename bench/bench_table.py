"""The tables of bench.py: its measured runs and what it prints of them."""

import statistics


class Timed:
    """What one process did: `nbytes` moved in `wall` seconds from its start
    to its exit, its CPU seconds and peak RSS KiB; `own` the seconds of the
    same bytes by the second figure where there is one; `small` a maker of the
    same command over 1 MiB where there is none, to time its start-up."""

    def __init__(self, nbytes, wall, cpu, rss, own=None, small=None):
        self.nbytes = nbytes
        self.wall = wall
        self.cpu = cpu
        self.rss = rss
        self.own = own
        self.small = small


class Run:
    """One measured run: its rates (whole process, and the second figure's),
    CPU seconds per GB, peak RSS KiB, the block requests of the loop device
    and of the image's disk, and the start-up seconds where they were timed."""

    def __init__(self, timed, loop_delta, disk_delta, startup=None):
        self.rate = timed.nbytes / timed.wall
        self.seconds = timed.wall
        self.own_rate = timed.nbytes / timed.own if timed.own else None
        self.cpu_per_gb = timed.cpu / (timed.nbytes / 1e9)
        self.rss = timed.rss
        self.loop = loop_delta
        self.disk = disk_delta
        self.startup = startup


def med_rate(results, name):
    return statistics.median(run.rate for run in results[name]) / 1e6


def row_facts(runs):
    rates = [run.rate / 1e6 for run in runs]
    reqs = statistics.median(run.loop[0] for run in runs)
    kib = statistics.median(run.loop[1] / run.loop[0] / 2 for run in runs if run.loop[0])
    cpu = statistics.median(run.cpu_per_gb for run in runs)
    rss = max(run.rss for run in runs) / 1024.0
    return rates, reqs, kib, cpu, rss


def beside(runs, source):
    """The second figure's median MB/s (or "-") and what it is."""
    if source == "start-up":
        share = max(run.startup / run.seconds for run in runs) * 100
        return "-", "start-up %.1f %%%s" % (share, "" if share < 2 else " (over 2 %!)")
    return "%.0f" % (statistics.median(run.own_rate for run in runs) / 1e6), source


def print_reads(results, reads):
    """reads: (name, source) of each row, in order; the ratios are to the best
    fio row with ordinary and with huge-page buffers."""
    best_plain = max(med_rate(results, n) for n, _ in reads if n.endswith("ordinary"))
    best_huge = max(med_rate(results, n) for n, _ in reads if n.endswith("huge"))
    print()
    print("%-26s %7s %11s %8s %8s %7s %7s %8s %7s %8s  %s" % (
        "reads", "MB/s", "min-max", "x best", "x best", "MB/s", "loop", "KiB per", "cpu",
        "peak RSS", "beside"))
    print("%-26s %7s %11s %8s %8s %7s %7s %8s %7s %8s" % (
        "", "whole", "", "fio ord", "fio huge", "beside", "reads", "read", "s/GB", "MiB"))
    for name, source in reads:
        rates, reqs, kib, cpu, rss = row_facts(results[name])
        med = statistics.median(rates)
        own, what = beside(results[name], source)
        print("%-26s %7.0f %5.0f-%-5.0f %8.2f %8.2f %7s %7d %8.0f %7.4f %8.1f  %s" % (
            name, med, min(rates), max(rates), med / best_plain, med / best_huge, own, reqs,
            kib, cpu, rss, what))


def print_dumps(results, dumps, disk, dd_name):
    """dumps: (name, source) of each row; the ratio is to the row dd_name.
    disk: the sysfs name of the disk under the images."""
    dd_rate = med_rate(results, dd_name)
    print()
    print("%-26s %7s %11s %7s %7s %7s %8s %8s %8s %7s %8s  %s" % (
        "dumps", "MB/s", "min-max", "x dd", "MB/s", "loop", "KiB per", disk, "KiB per", "cpu",
        "peak RSS", "beside"))
    print("%-26s %7s %11s %7s %7s %7s %8s %8s %8s %7s %8s" % (
        "", "whole", "", "", "beside", "reads", "read", "writes*", "write*", "s/GB", "MiB"))
    for name, source in dumps:
        rates, reqs, kib, cpu, rss = row_facts(results[name])
        writes = statistics.median(run.disk[2] for run in results[name])
        wkib = statistics.median(run.disk[3] / run.disk[2] / 2 for run in results[name]
                                 if run.disk[2])
        med = statistics.median(rates)
        own, what = beside(results[name], source)
        print("%-26s %7.0f %5.0f-%-5.0f %7.2f %7s %7d %8.0f %8d %8.0f %7.4f %8.1f  %s" % (
            name, med, min(rates), max(rates), med / dd_rate, own, reqs, kib, writes, wkib,
            cpu, rss, what))
    print("* write requests of the whole disk, which other work on it adds to")
