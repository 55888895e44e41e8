"""The rescue on a drive that is dying: a dead area that appears over
ground the scan already read does not end the rescue while the drive still
answers elsewhere, and the time to go counts the failed reads still ahead.

The fault disk's --decay makes a range bad from the first read at or beyond
a point on; its read log shows every read the rescue made, which rescuelib
works out from the rules (the probes of sectors far apart after each row of
256 failed reads among them)."""

import unittest

import devlib
import faultlib
import rescuelib
from test_rescue import RescueTest, runs_of, PROMPT

SPC = 64 * 32


class DyingTest(RescueTest):

    def test_a_new_dead_area_over_read_ground_does_not_end_the_rescue(self):
        # Six cylinders; the scan fails 1, 2 and 4 for their old bad sectors.
        # Once it reads cylinder 3, sectors 1800-4599 die: the end of
        # cylinder 0, all of 1, the start of 2, ground it had passed. The
        # rescue's rows of 256 failed reads there find their nearest
        # good sector dead too, but the far end of the drive reads: it goes
        # on, and every sector that still reads is in the image.
        size = 6 * SPC * 512
        old = [(SPC + 500, SPC + 520), (2 * SPC + 904, 2 * SPC + 904),
               (4 * SPC + 900, 4 * SPC + 910)]
        dead = (3 * SPC, 1800, 4599)
        geo, content, log, dump, out = self.run_case(size, old, decay=[dead])
        old_bad = {s for a, b in old for s in range(a, b + 1)}
        bad = old_bad | set(range(dead[1], dead[2] + 1))
        model = geo.model(bad, failed={s // geo.spc for s in old_bad})
        self.assertIn("probe", [r[3] for r in model.reads], "no row of failures to probe after")
        self.check_reads(log, geo, model)
        self.assertNotIn(b"Rescue stopped", out)
        unreadable = model.unreadable()
        # The dead ground outside the failed cylinders keeps the scan's data.
        self.assertEqual(sorted(unreadable),
                         sorted(s for s in bad if s // geo.spc in (1, 2, 4)))
        self.check_image(dump, geo, content, set(unreadable))
        self.assertIn(b"\n" + devlib.rescue_summary_line(3, model.rescued(), len(unreadable), 0) +
                      devlib.unreadable_lines(runs_of(unreadable)) + PROMPT, out)

    def test_the_time_to_go_counts_the_failed_reads_ahead(self):
        # A bad area of 1500 sectors, 4 ms per failed read: the rescue reads
        # it sector by sector for about 6 s. The time to go of every text is
        # never 0:0 while more than 3 s of reads (their delays in the disk's
        # log) remain, from the first failed read on (before it, nothing
        # tells what a failure costs), and once three reads have failed at
        # least half the time of the reads still ahead, less a second.
        size = 3 * SPC * 512
        runs = [(SPC + 200, SPC + 1699)]
        geo, content, log, dump, out = self.run_case(size, runs, delay_ms=4)
        bad = {s for a, b in runs for s in range(a, b + 1)}
        model = geo.model(bad)
        self.check_reads(log, geo, model)
        delays = [ms / 1000.0 for _, _, _, ms in
                  faultlib.reads(log, with_delays=True)[-len(model.reads):]]
        # Each text is that of a read (its phase and sector), in order: the
        # reads' delays after it are the time ahead.
        texts = [(rescuelib.PHASE_WORDS[m.group(1)], int(m.group(2)),
                  int(m.group(6)) * 60 + int(m.group(7)))
                 for m in devlib.RESCUE_PROGRESS_TEXT.finditer(out)]
        shown, k = [], 0
        for phase, sector, seconds in texts:
            while (model.reads[k][3], model.reads[k][0]) != (phase, sector):
                k += 1
            shown.append((k, seconds, sum(delays[k + 1:])))
        self.assertGreater(len(shown), 20)
        failed_at = [i for i, r in enumerate(model.reads) if not r[2]]
        self.assertGreater(sum(delays[failed_at[0] + 1:]), 5.0)
        late = [(k, s, round(a, 1)) for k, s, a in shown
                if (k >= failed_at[0] and s == 0 and a > 3.0) or
                (k >= failed_at[2] and s < 0.5 * a - 1.0)]
        self.assertEqual(late, [], "texts whose time to go is short of the reads ahead")


if __name__ == "__main__":
    unittest.main()
