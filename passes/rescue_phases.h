// The rescue's phases, each a walk of the run's record for what is left,
// each marking what it did (passes/rescue_reads.h), the cheapest data first:
//
// 1. TrackPhase: every '*' area track by track, forward. A track that reads
//    is '+'; a failed one '/'. After a failed track the walk skips ahead,
//    one track at first and twice as far after each further failure, up to
//    a limit; the skipped part stays '*'. A good read ends the skipping.
// 2. BackwardTrackPhase: each '*' area left by a long skip (more than 8
//    tracks) that a good read or the failed area's end ends, backward from
//    its end track by track until a track fails: the good tracks such a
//    skip jumped over come back before any sector is read one by one.
// 3. SectorPhase: every '/' area track by track: edges first (forward
//    from its start until a read fails, backward from its end until one
//    fails, then those between). A bad run is carried on: when the sector
//    before a track is '-', the track is read sector by sector from its
//    start until one reads, then its rest in one read; and the carry goes on
//    into the '*' tracks after a '/' area, so that a long bad area costs one
//    failed read per sector, not a failed track read per track.
// 4. SkippedPhase: what is still '*', track by track forward without
//    skipping, each failed track read sector by sector at once (with the
//    carry as above).
// 5. RetryPhase: the '-' sectors again, one at a time, in the pass's
//    direction (backward first, then alternating).
//
// Each returns 1, or 0 when the rescue must end (R->End says why).
#pragma once

#include "passes/rescue_reads.h"

int TrackPhase(RESCUE* R);
int BackwardTrackPhase(RESCUE* R);
int SectorPhase(RESCUE* R);
int SkippedPhase(RESCUE* R);
int RetryPhase(RESCUE* R, uint32_t Pass, uint32_t Passes);
