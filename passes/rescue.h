// The rescue: after a scan that ran to its end with failed reads (with an
// image or without), the phases of passes/rescue_phases.h narrow every
// failed cylinder down to its unreadable sectors, the cheapest data first:
// every piece that reads as a track (skipping ahead over long bad areas,
// then what the skips jumped over), then the holes' edges sector by sector,
// then their insides, then the retries asked for. Each read that succeeds
// goes to the image at its own offset, and only what was read: an
// unreadable sector keeps the bytes the file held. The mapfile is saved
// after every phase and, paced by its own cost, within one.
// It works from the record alone (whatever it holds when it starts: the
// scan's '*' cylinders, or what an earlier run left) and marks what it did:
// '+' read (and written), '/' failed as a run and not yet tried sector by
// sector, '-' a sector whose own read failed, '*' not tried yet.
//
// A key stops it after the read at hand; a drive that stops answering
// (passes/rescue_stop.h) ends it with a line that says so, and the sectors
// that its last row of failed reads marked get their earlier status back.
// The summary then counts the failed cylinders that still hold sectors not
// tried on their own ('*' or '/') as not reached.
#pragma once

#include <cstdint>

#include "passes/drive_run.h"
#include "passes/scan.h"

typedef struct _RESCUE_SUMMARY {
  uint64_t FailedCylinders;      // cylinders with a sector to rescue when it began
  uint64_t SectorsRescued;       // sectors that became '+' (written, with an image)
  uint64_t SectorsUnreadable;    // sectors whose own read failed ('-')
  uint64_t CylindersNotReached;  // failed cylinders still holding untried sectors
  BOOL bStopped;                 // a key or a stop request stopped it
  BOOL bDriveGone;               // the drive stopped answering
} RESCUE_SUMMARY;

// Whether the rescue runs after this scan: no key stopped the scan, and the
// record holds sectors not read ('*', '/' or '-').
int RescueWanted(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan);

// Runs the phases, then Retries passes over the unreadable sectors, with the
// heading, the progress texts and the summary (the "Unreadable sectors"
// lines read from the record's '-' runs), then sets the mapfile's phase with
// a save. Fills *Summary (all zeros when the rescue does not run).
void RescueFailedCylinders(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan, uint32_t Retries,
                           RESCUE_SUMMARY* Summary);
