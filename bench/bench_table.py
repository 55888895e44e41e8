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


def spread(values):
    """Median and range of a few figures, as "1.02 (0.98-1.05)"."""
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def round_ratios(results, name, peers, value=lambda run: run.rate):
    """value(name's run) / the best value(peer's run) in the same round,
    round by round (the rounds every row has)."""
    rounds = min([len(results[name])] + [len(results[p]) for p in peers])
    return [value(results[name][r]) / max(value(results[p][r]) for p in peers)
            for r in range(rounds)]


def print_reads(results, reads):
    """reads: (name, source) of each row, in order; the ratios are to the best
    fio row with ordinary and with huge-page buffers."""
    if not all(results[n] for n, _ in reads):
        return
    best_plain = max((med_rate(results, n) for n, _ in reads if n.endswith("ordinary")),
                     default=float("nan"))
    best_huge = max((med_rate(results, n) for n, _ in reads if n.endswith("huge")),
                    default=float("nan"))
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
    fio = [n for n, _ in reads if n.startswith("fio ")]
    shapes = ("fio bs=4M qd8 huge", "fio bs=cyl qd1 huge")
    for name in (n for n, _ in reads if n.startswith("spinchk") and
                 all(s in fio for s in shapes)):
        print("%s by round, rate / the round's best fio row: %s; / fio bs=4M qd8 huge: %s; "
              "/ fio at its own shape (bs=cyl qd1 huge): %s" % (
                  name, spread(round_ratios(results, name, fio)),
                  spread(round_ratios(results, name, ["fio bs=4M qd8 huge"])),
                  spread(round_ratios(results, name, ["fio bs=cyl qd1 huge"]))))
    if "spinchk scan, beside" in results and results["spinchk scan, beside"]:
        print("spinchk scan / spinchk scan, beside, by round: rate %s; CPU s per GB %s" % (
            spread(round_ratios(results, "spinchk scan", ["spinchk scan, beside"])),
            spread(round_ratios(results, "spinchk scan", ["spinchk scan, beside"],
                                lambda run: run.cpu_per_gb))))


def print_dumps(results, dumps, disk, dd_name):
    """dumps: (name, source) of each row; the ratio is to the row dd_name.
    disk: the sysfs name of the disk under the images."""
    if not all(results[n] for n, _ in dumps):
        return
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
    for name in (n for n, _ in dumps if n.startswith("spinchk")):
        print("%s by round, rate / dd's: %s; CPU s per GB / dd's: %s" % (
            name, spread(round_ratios(results, name, [dd_name])),
            spread(round_ratios(results, name, [dd_name], lambda run: run.cpu_per_gb))))


def print_resumes(resumes, base, blocks):
    """resumes: name -> [(wall s, cpu s, peak RSS KiB, mapfile saved)] by
    round, the first spinchk's, the second ddrescue's; base: name -> peak RSS
    KiB over a map of two blocks, for the bytes a block costs."""
    (mine, theirs) = list(resumes)
    rounds = min(len(resumes[mine]), len(resumes[theirs]))
    if rounds == 0:
        return
    print()
    print("%-26s %7s %11s %16s %7s %8s %16s %9s  %s" % (
        "resume, %d blocks" % blocks, "wall s", "min-max", "x ddrescue time", "cpu s",
        "peak RSS", "x ddrescue RSS", "B/block", "mapfile saved"))
    for name in (mine, theirs):
        runs = resumes[name][:rounds]
        walls = [w for w, _, _, _ in runs]
        time_x = [runs[r][0] / resumes[theirs][r][0] for r in range(rounds)]
        rss_x = [runs[r][2] / float(resumes[theirs][r][2]) for r in range(rounds)]
        rss = max(x for _, _, x, _ in runs)
        print("%-26s %7.2f %5.2f-%-5.2f %16s %7.2f %8.1f %16s %9.1f  %s" % (
            name, statistics.median(walls), min(walls), max(walls), spread(time_x),
            statistics.median(c for _, c, _, _ in runs), rss / 1024.0, spread(rss_x),
            (rss - base[name]) * 1024.0 / blocks,
            "-" if name == theirs else ("in %d of %d runs" % (sum(s for *_, s in runs), rounds))))
    print("B/block: the peak RSS over that of the same run over a map of two blocks, per block")


def print_rescues(rescues):
    """rescues: name -> [dict of wall, reads, failed, missing, t99] by round,
    the first spinchk's, the second ddrescue's."""
    (mine, theirs) = list(rescues)
    rounds = min(len(rescues[mine]), len(rescues[theirs]))
    if rounds == 0:
        return
    print()
    print("%-26s %7s %11s %16s %9s %8s %8s %8s" % (
        "rescue, scattered sectors", "wall s", "min-max", "x ddrescue time", "99% img s",
        "reads", "failed", "missing"))
    for name in (mine, theirs):
        runs = rescues[name][:rounds]
        walls = [x["wall"] for x in runs]
        time_x = [runs[r]["wall"] / rescues[theirs][r]["wall"] for r in range(rounds)]
        t99 = [x["t99"] for x in runs if x["t99"] is not None]
        print("%-26s %7.1f %5.1f-%-5.1f %16s %9s %8d %8d %8d" % (
            name, statistics.median(walls), min(walls), max(walls), spread(time_x),
            "%.1f" % statistics.median(t99) if t99 else "-",
            statistics.median(x["reads"] for x in runs),
            statistics.median(x["failed"] for x in runs),
            max(x["missing"] for x in runs)))
