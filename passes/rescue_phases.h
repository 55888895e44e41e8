// The rescue's phases, each a walk of the run's record for what is left,
// each marking what it did (passes/rescue_reads.h), the cheapest data first:
// every piece that reads as a track before any sector is read on its own.
//
// 1. TrackPhase: every '*' area track by track, forward. A track that reads
//    is '+'; a failed one '/'. After a failed track the walk skips ahead,
//    two tracks at first and twice as far after each further failure, up
//    to a limit; the skipped part stays '*'. A good read ends the skipping.
// 2. BackwardTrackPhase: each '*' area that a good track ends (what a skip
//    jumped over before it landed on good ground, the track after a failed
//    one among them), backward from its end track by track until a track
//    fails.
// 3. SkippedPhase: what is still '*' (skips that a failed track ended,
//    inside a bad run), forward with the skip as in TrackPhase, an area
//    after a failed track entered with a skip (two tracks). When it
//    finds a good track, BackwardTrackPhase runs once more for the skips
//    that track ended. What is left '*' lies between failed tracks.
// 4. SectorPhase: every hole ('*' or '/' run) sector by sector: first each
//    hole's edges (forward from its start until a read fails, backward from
//    its end until one fails), the good ends of every bad run before the
//    inside of any; then what is left, a track at a time, sector by sector
//    until one reads and then the rest of the track in one read (a long bad
//    area costs one failed read per sector, not a failed track read per
//    track). A row of failures after which the drive still answers
//    (passes/rescue_stop.h) leaves the hole at hand for the next round.
// 5. RetryPhase: the '-' sectors again, one at a time, in the pass's
//    direction (backward first, then alternating).
//
// Each returns 1, or 0 when the rescue must end (R->End says why).
#pragma once

#include "passes/rescue_reads.h"

int TrackPhase(RESCUE* R);
int BackwardTrackPhase(RESCUE* R);
int SkippedPhase(RESCUE* R, int* bFound);
int SectorPhase(RESCUE* R);
int RetryPhase(RESCUE* R, uint32_t Pass, uint32_t Passes);
