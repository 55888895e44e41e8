"""The rescue that does not run to its end: a key stops it after the read at
hand; a drive that goes away ends it (at once when its reads fail with a
telling error, else once probes far apart all fail), the failures of its
last row of reads go back to the statuses they had, the mapfile says why,
and a resumed run reads them again without --retries."""

import errno
import os
import re
import shutil
import subprocess
import time
import unittest

import devlib
import faultlib
import rescuelib
import terminallib
from test_rescue import Geometry, RescueTest, check_scanned, runs_of, PROMPT, RUN_TIMEOUT


class StopTest(RescueTest):
    """A rescue that does not run to its end."""

    SPC = 64 * 32
    SIZE = 3 * SPC * 512
    BAD = [(200, 209), (SPC + 100, SPC + 100), (2 * SPC + 50, 2 * SPC + 50)]

    def setUp(self):
        super().setUp()
        self.image, self.content = self.source(self.SIZE)
        self.geo = Geometry.of(self.SIZE)
        self.bad = {s for a, b in self.BAD for s in range(a, b + 1)}
        self.log = os.path.join(self.dir, "reads.log")
        self.dump_path = os.path.join(self.dir, "image.raw")

    def after_reads(self, served):
        """What the scan and the rescue's served reads leave: the failed
        cylinders, each sector's status, and the summary's rescued sectors,
        unreadable sectors and cylinders not reached."""
        geo = self.geo
        failed = sorted({s // geo.spc for s in self.bad})
        status = rescuelib.after_scan(geo.total, geo.spc, failed)
        for first, count, ok in served:
            for s in range(first, first + count):
                if status[s] != "+":
                    status[s] = "+" if ok else "-" if count == 1 else "/"
        rescued = status.count("+") - (geo.total - sum(len(geo.cylinder_sectors(c))
                                                       for c in failed))
        unreadable = [s for s, st in enumerate(status) if st == "-"]
        not_reached = len([c for c in failed
                           if any(status[s] in "*/" for s in geo.cylinder_sectors(c))])
        return failed, status, rescued, unreadable, not_reached

    def check_stopped_run(self, out, log, stopped_line):
        """The reads the disk served are the first of those the rules give;
        the summary and the image agree with them: the sectors they read are
        rescued, those whose own read failed unreadable, and the failed
        cylinders still holding sectors not tried on their own not reached."""
        geo = self.geo
        served = self.rescue_requests(log, geo)
        model = geo.model(self.bad)
        self.assertEqual(served, [(f, n, ok) for f, n, ok, _ in model.reads[:len(served)]])
        return served, self.check_run_end(out, served, stopped_line)

    def test_key_stops_the_rescue_after_the_read_at_hand(self):
        # Each failed read takes 300 ms; the key comes while the rescue works
        # through the sectors of the first bad track, read by read.
        log = self.log
        with faultlib.fault_disk(self.image, bad=faultlib.sector_ranges(self.BAD),
                                 bad_delay_ms=300, read_log=log) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def stopped_run(letter):
                if os.path.exists(self.dump_path):
                    devlib.remove_image(self.dump_path)
                open(log, "w").close()
                with terminallib.TerminalRun([letter, self.dump_path]) as run:
                    # A run that ends before its report opened another device.
                    run.wait_for(rb" total \n", timeout=60, or_end=True)
                    check_scanned(run.text(), dev)
                    # Past the forward reads of the first bad track.
                    run.wait_for(rb"Rescuing sectors 20[0-9]/", timeout=120)
                    served_before_key = len(faultlib.reads(log))
                    run.type(b"k")
                    run.wait_for(re.escape(PROMPT), timeout=60)
                    served_after_stop = len(faultlib.reads(log))
                    run.type(b"k")
                    self.assertEqual(run.finish(), 0)
                    return run.text(), served_before_key, served_after_stop

            out, served_before_key, served_after_stop = devlib.on_paths(
                (dev,), stopped_run)
        self.assertLessEqual(served_after_stop - served_before_key, 1,
                             "reads after the key other than the one at hand")
        self.assertEqual(len(faultlib.reads(log)), served_after_stop)
        served, not_reached = self.check_stopped_run(out, log, devlib.RESCUE_ABORTING_LINE)
        # Stopped inside the first failed track's sectors: all three failed
        # cylinders still hold sectors not tried on their own.
        self.assertEqual(not_reached, 3)
        self.assertTrue(any(n == 1 for _, n, _ in served))

    def removed_run(self, gone, then=None):
        """A run whose disk goes once the rescue has read its first track:
        every read from then on fails at once (gone as set_bad_file takes
        it). Until then each failed read takes 200 ms, so the rescue is
        still at work. Returns the output; then(device), when given, runs
        once the disk is back, before it is unmounted (its result is kept in
        self.then_result)."""
        bad_file = os.path.join(self.dir, "bad")
        faultlib.set_bad_file(bad_file, faultlib.sector_ranges(self.BAD))
        track = self.geo.spt * self.geo.sector
        log = self.log
        with faultlib.fault_disk(self.image, bad_file=bad_file, read_log=log,
                                 bad_delay_ms=200) as disk, \
                devlib.loop_device(disk, direct_io=True) as dev:
            def removed_run(letter):
                faultlib.set_bad_file(bad_file, faultlib.sector_ranges(self.BAD))
                if os.path.exists(self.dump_path):
                    devlib.remove_image(self.dump_path)
                open(log, "w").close()
                proc = subprocess.Popen([devlib.SPINCHK, letter, self.dump_path],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
                try:
                    deadline = time.monotonic() + 60
                    while not any(n <= track for _, n, _ in faultlib.reads(log)):
                        if proc.poll() is not None:
                            break  # ended before any rescue read: another device
                        self.assertLess(time.monotonic(), deadline, "no rescue read in time")
                        time.sleep(0.005)
                    faultlib.set_bad_file(bad_file, gone=gone)
                    went = time.monotonic()
                    out, err = proc.communicate(timeout=RUN_TIMEOUT)
                    ended = time.monotonic() - went
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                check_scanned(out, dev)
                return proc.returncode, out, err, ended

            status, out, err, ended = devlib.on_paths((dev,), removed_run)
            if then is not None:
                faultlib.set_bad_file(bad_file, faultlib.sector_ranges(self.BAD))
                self.then_result = then(dev)
        self.assertEqual((status, err), (0, b""), out[-600:])
        self.assertLess(ended, 10)
        return out

    def check_gone_reads_not_bad(self):
        """No sector of a read that failed because the disk had gone (at once,
        where a bad sector takes 200 ms) is '-' in the mapfile."""
        gone = {s for o, n, ok, ms in faultlib.reads(self.log, with_delays=True)
                if not ok and ms == 0 for s in range(o // 512, (o + n) // 512)}
        self.assertTrue(gone)
        statuses = self.mapfile_statuses()
        self.assertEqual([s for s in sorted(gone) if statuses[s] == "-"], [])

    def mapfile_statuses(self):
        with open(self.dump_path + ".map") as f:
            text = f.read()
        blocks = [ln.split() for ln in text.splitlines() if ln.strip() and ln[0] != "#"][1:]
        return "".join(st * (int(size, 0) // 512) for _, size, st in blocks)

    def mapfile_comments(self):
        with open(self.dump_path + ".map") as f:
            return [ln for ln in f.read().splitlines() if ln.startswith("#")]

    def test_device_removed_during_the_rescue(self):
        # Gone without an error that tells: after a row of failed reads the
        # rescue probes sectors far apart, finds that none of them reads,
        # and ends within seconds with a line that says so.
        out = self.removed_run(gone=True)
        served = self.rescue_requests(self.log, self.geo)
        self.assertTrue(any(ok for _, _, ok in served), "no read served before the disk went")
        # The last reads are the probes, every one failed: a sector that read
        # before at the far end of the drive first (the line names it), the
        # next area not yet tried, sectors that read before over the drive.
        probes, before = self.trailing_probes(served)
        self.assertTrue(probes and all(n == 1 and not ok for _, n, ok in probes), probes)
        line = devlib.drive_fails_read_sector_line(probes[0][0])
        self.assertIn(line, out)
        # Up to the disk's going, the reads are the rules'; the summary and
        # the mapfile say what the reads served, but for the last row of
        # failures: the drive's, not the sectors', so they are put back.
        self.check_run_end(out, self.before_last_failures(before), line)
        self.check_gone_reads_not_bad()
        self.assertIn("# Rescue stopped: the drive does not answer", self.mapfile_comments())

    def test_device_gone_with_an_error_that_tells(self):
        # Its reads fail with ENODEV: the rescue ends at the first of them
        # and names the error; the row of failures before it goes back too.
        def resumed(dev):
            # Back again: a run over the image goes on from the mapfile and,
            # without --retries, reads what the going took back.
            for name in (self.dump_path, self.dump_path + ".map"):
                shutil.copy(name, name + ".first")
            reads_before = len(faultlib.reads(self.log))
            status, out = devlib.run_spinchk([dev, self.dump_path], timeout=RUN_TIMEOUT)
            return status, out, faultlib.reads(self.log)[reads_before:]

        def swap():
            for name in (self.dump_path, self.dump_path + ".map"):
                os.replace(name, name + ".other")
                os.replace(name + ".first", name)
                os.replace(name + ".other", name + ".first")

        out = self.removed_run(gone="enodev", then=resumed)
        served = self.rescue_requests(self.log, self.geo)[:-len(self.then_result[2])]
        swap()  # the first run's image and mapfile
        first_run = faultlib.reads(self.log, with_delays=True)[:-len(self.then_result[2])]
        first_gone = next(i for i, (o, n, ok, ms) in enumerate(first_run[-len(served):])
                          if not ok and ms == 0)
        self.assertEqual(first_gone, len(served) - 1, "reads after the one that told")
        line = (b"\nRescue stopped, the drive is gone (sector %d): GetLastError %d "
                % (served[-1][0], errno.ENODEV))
        at = out.find(line)
        self.assertGreater(at, 0, out[-600:])
        # The system's text, then the summary.
        rest = out[at + len(line):]
        self.check_run_end(out, self.before_last_failures(served[:-1]),
                               line + rest[:rest.index(b"\n") + 1])
        self.check_gone_reads_not_bad()
        self.assertIn("# Rescue stopped: the drive is gone", self.mapfile_comments())
        swap()  # the resumed run's
        status, again, _ = self.then_result
        self.assertEqual(status, 0, again[-600:])
        self.assertIn(b"Unreadable sectors", again)
        self.assertIn(b" 0 cylinder(s) not reached\n" + devlib.unreadable_lines(
            runs_of(self.bad)) + PROMPT, again)
        self.check_image(self.dump_path, self.geo, self.content, self.bad)

    def trailing_probes(self, served):
        """The probes at the end of the served reads, and the reads before
        them: those that the probe rules give after the reads before."""
        for k in range(1, min(len(served), 13)):
            before, tail = served[:-k], served[-k:]
            _, status, _, _, _ = self.after_reads(before)
            probe = rescuelib.Rescue(self.geo.total, self.geo.spt, self.geo.spc, status, ())
            if probe.probe_sectors(before[-1][0]) == [f for f, _, _ in tail]:
                return tail, before
        self.fail("no probes at the end of the reads: %r" % served[-20:])

    @staticmethod
    def before_last_failures(served):
        """The reads up to the last good one: the failures after it are
        taken back."""
        last_good = max((i for i, r in enumerate(served) if r[2]), default=-1)
        return served[:last_good + 1]

    def check_run_end(self, out, served, line):
        """After `served` (the reads the disk served) the run ended with
        `line`, the summary and the unreadable sectors those reads give; the
        image holds what the scan and the rescue read, and the mapfile saved
        after the end says the same. Returns the cylinders not reached."""
        failed, status, rescued, unreadable, not_reached = self.after_reads(served)
        summary = devlib.rescue_summary_line(len(failed), rescued, len(unreadable), not_reached)
        tail = line + summary + devlib.unreadable_lines(runs_of(unreadable)) + PROMPT
        self.assertTrue(out.endswith(tail), "expected %r at the end: %r" % (tail, out[-600:]))
        self.check_image(self.dump_path, self.geo, self.content,
                         {s for s, st in enumerate(status) if st != "+"})
        with open(self.dump_path + ".map") as f:
            text = f.read()
        blocks = [ln.split() for ln in text.splitlines() if ln.strip() and ln[0] != "#"][1:]
        claimed = "".join(st * (int(size, 0) // 512) for _, size, st in blocks)
        self.assertEqual(claimed, "".join(status))
        return not_reached



if __name__ == "__main__":
    unittest.main()
