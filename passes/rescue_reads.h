// The reads of the rescue's phases (passes/rescue_phases.h): one run of
// sectors at a time through the pass of passes/scan_pass.h (so the key is
// polled in one place), each read kept through passes/keep_read.h: what
// arrived written to the image at its own offset and '+' once the write
// returned; a failed single sector marked '-', a failed longer run '/'. Here too the progress text, the mapfile's pacing, and the rule that
// ends the rescue when the drive stops answering.
#pragma once

#include <cstdint>

#include "image/image_writer.h"
#include "passes/drive_run.h"
#include "passes/progress.h"
#include "passes/rescue_stop.h"
#include "passes/scan_pass.h"

typedef enum _READ_RESULT {
  READ_GOOD = 0,  // every sector asked for arrived
  READ_FAILED,    // it did not (the statuses say which sectors did)
  READ_END,       // the rescue ends: a key, the drive gone, a read refused
} READ_RESULT;

// Why the rescue ended before its phases did.
typedef enum _RESCUE_END {
  RESCUE_RUNNING = 0,
  RESCUE_KEY,         // a key (or whatever the pass's stop polls)
  RESCUE_DRIVE_GONE,  // a read failed as a drive that is not there fails
  RESCUE_NO_ANSWER,   // failing reads, and a sector that read before fails too
  RESCUE_NEVER_READ,  // failing reads, and not one sector has ever read
  RESCUE_REFUSED,     // a read the pass could not make
} RESCUE_END;

typedef struct _RESCUE {
  const DRIVE_RUN* Run;
  PASS Pass;               // reads land at their place in the run's cylinder buffer
  int64_t Total;           // the drive's sectors
  DWORD PerTrack;          // sectors per track
  RESCUE_END End;
  DWORD EndError;          // RESCUE_DRIVE_GONE: the read's last error
  int64_t EndSector;       // the read that ended it
  // The phase at hand: its words, or a retry pass's number (0: not a retry).
  const char* Phase;
  uint32_t RetryPass, RetryPasses;
  int64_t Work;            // sectors the phase set out to handle
  int64_t WorkDone;        // sectors it has read or tried so far
  int64_t PhaseTicks;      // its reads' time so far
  int64_t CylindersLeft;   // failed cylinders still holding untried sectors
  int64_t CylinderShown;   // the cylinder CylindersLeft was counted at
  uint64_t ReadsSinceCount;  // reads since CylindersLeft was counted
  int64_t PlusAtStart;     // '+' sectors when the rescue began
  int64_t Rescued;         // sectors made '+' since
  uint64_t FailuresInRow;  // reads failed since the last good one
  uint64_t FailedReads;    // all failed reads of the rescue
  BOOL bProbe;             // the read at hand only asks whether the drive answers
  BOOL bLastGood;          // that read's outcome
  DWORD LastError;         // of the last failed read
  // The stop decisions (passes/rescue_stop.h): the row of failed reads to
  // take back when the drive went away (null: none kept), and whether the
  // last row ended with the drive still answering, so that the phase may
  // leave the bad run at hand for later.
  RESCUE_UNDO* Undo;
  BOOL bSkipAhead;
  // The time to go: the reads' pace so far, the sectors not yet read nor
  // found bad ('*' and '/'), the retry passes asked for.
  // In the sector phase, the sectors left in the holes whose edges are
  // still to be read (the rest of SectorsLeft lies inside holes), and
  // whether the read at hand is one of a hole's inside; -1 before it.
  RESCUE_PACE Pace;
  int64_t SectorsLeft;
  int64_t LeftBefore;      // of them in the read at hand, before it
  int64_t Untrimmed;
  BOOL bInside;
  uint32_t Retries;
  // The progress text: whether the phase has read, its last read's sector,
  // reading since the last text shown, whether the phase has shown one, and
  // the last one shown.
  BOOL bPhaseRead;
  int64_t LastSector;
  int64_t TicksSinceText;
  BOOL bPhaseShown;
  char TextShown[kProgressTextSize];
  IMAGE_WRITER* Writer;    // writes the image and saves the mapfile off this thread; null:
                           // both at once (no image, or no thread)
} RESCUE;

// Sets up R for Run: no phase yet, '+' counted, the image's writer started.
void InitRescue(RESCUE* R, const DRIVE_RUN* Run);

// The rescue's reads are over: every piece read is written and marked, the
// writer ended, and the mapfile saves at once again.
void EndRescueWrites(RESCUE* R);

// Shows the progress text of the phase's last read with the counts as they
// stand now, unless that is the text shown last or the phase read nothing:
// the last state of each phase (BeginPhase shows the one before) and of the
// rescue, before its end line.
void ShowLastRescueText(RESCUE* R);

// A sector whose read succeeded becomes '+' only once its write returned,
// which the writer tells some reads later: until then it keeps its earlier
// status. Every piece read so far is written and marked when this returns;
// a phase that looks back at sectors read earlier in the rescue calls it
// first (BeginPhase does).
void SettleRescueWrites(RESCUE* R);

// A phase begins: every piece read before is written and marked
// (SettleRescueWrites), the last phase's last state shown; Phase names it
// in the progress text; Work is the sectors it sets out to handle (for the
// time to go).
void BeginPhase(RESCUE* R, const char* Phase, int64_t Work);
void BeginRetryPass(RESCUE* R, uint32_t Pass, uint32_t Passes, int64_t Work);

// Reads Count sectors at First (inside one track). After a failure it may
// ask the drive whether it still answers (a sector that read before).
READ_RESULT ReadPiece(RESCUE* R, int64_t First, DWORD Count);

// The end of the track that holds Sector (the drive's end at the last).
int64_t TrackEnd(const RESCUE* R, int64_t Sector);

// The status of Sector in the run's record ('\0' outside).
char StatusAt(const RESCUE* R, int64_t Sector);
