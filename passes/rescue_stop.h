// When the rescue ends for the drive's sake, and what it then takes back.
//
// A row of failed reads alone ends nothing: a dying drive grows new dead
// areas, also over ground that read before. After every kFailuresBeforeProbe
// failed reads in a row the drive is asked whether it still answers, by
// reads of sectors far apart (ProbeSectors): if one of them reads, the drive
// answers and the phase may leave the bad run for later (R->bSkipAhead);
// only when all fail, or when a read fails as a missing drive's do
// (IsDriveGoneError of the platform), does the rescue end. Then the failures
// of that last row are not the sectors' fault: each sector they marked goes
// back to the status it had before (RevertLastFailures), so that a later run
// reads it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/map_record.h"

struct _RESCUE;

// After this many failed reads in a row the drive is asked whether it still
// answers. A long bad area costs a probe per this many failed reads; a drive
// that went away without a telling error is found within them.
const uint64_t kFailuresBeforeProbe = 256;

// At most this many places are probed at a time.
const size_t kProbePlaces = 12;

// The failed reads since the last good one: where each was, and the
// statuses its sectors had before it, as runs.
typedef struct _UNDO_RUN {
  int64_t First;
  int64_t Count;
  char Status;
} UNDO_RUN;

typedef struct _RESCUE_UNDO {
  std::vector<UNDO_RUN> Before;  // the read at hand, taken before it is made
  std::vector<UNDO_RUN> Row;     // the failed reads of the row, in order
} RESCUE_UNDO;

// Takes the statuses of Count sectors at First before their read.
void NoteBeforeRead(RESCUE_UNDO* Undo, const MAP_RECORD* Record, int64_t First, int64_t Count);

// The read noted last failed (kept), or the drive answered (the row
// forgotten).
void KeepFailedRead(RESCUE_UNDO* Undo);
void ForgetFailedReads(RESCUE_UNDO* Undo);

// Puts back the statuses the row's failed reads changed (a '+' stays '+':
// what arrived of a read is in the image). Returns the sectors put back.
int64_t RevertLastFailures(RESCUE_UNDO* Undo, MAP_RECORD* Record);

// The sectors to probe after a row of failures that ended at Near, in the
// order they are tried, into Sectors (room for kProbePlaces): first a sector
// that read before at the far end of the drive, then the next area not yet
// tried, then sectors that read before spread over the whole drive, then the
// nearest one that read before. Returns how many (0 when no sector of the
// drive ever read); *FirstRead is the first of them that read before (-1:
// none).
size_t ProbeSectors(const MAP_RECORD* Record, int64_t Total, int64_t Near, int64_t* Sectors,
                    int64_t* FirstRead);
