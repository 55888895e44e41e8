// The rescue pass: after a scan in dump mode that ran to its end with failed
// reads, each failed cylinder ('*' in the run's record) is read again track
// by track, and each failed track sector by sector, edges first, so that
// every sector that can be read reaches the image. The cylinder is then
// written once more at its own offset: what this pass read, and for the
// rest the bytes the image already held there (zeros in a new file, an
// earlier run's data in an old one). One try per read; a key stops the pass
// after the read at hand.
//
// The pass works from the record alone: it walks it for the '*' cylinders
// left and marks what it did, so its phases are walks of the record too.
// Inside the cylinder at hand (first marked '/' throughout):
//   track reads:   a track that reads is held in the buffer, marked '*';
//                  a failed track stays '/'
//   sector reads:  over the '/' sectors of each track, edges first; a
//                  sector that reads is held ('*'), one that fails is '-'
//   its write:     the held '*' sectors become '+' once the cylinder's
//                  write returned; if it failed they stay '*' (not in the
//                  image); '/' is what a key stop left untried.
// So the record never claims a sector before the image holds it.
#pragma once

#include <cstdint>

#include "passes/drive_run.h"
#include "passes/scan.h"

typedef struct _RESCUE_SUMMARY {
  uint64_t FailedCylinders;      // cylinders with a '*' sector when the pass began
  uint64_t SectorsRescued;       // sectors of them read by this pass and written to the image
  uint64_t SectorsUnreadable;    // sectors whose own read failed ('-')
  uint64_t CylindersNotReached;  // failed cylinders the pass did not begin
  BOOL bStopped;                 // a key or a stop request stopped the pass
} RESCUE_SUMMARY;

// Whether the rescue pass runs after this scan: a dump file is open, no key
// stopped the scan, at least one read failed, and no stop request came.
int RescueWanted(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan);

// Runs the pass over the record's failed cylinders, when RescueWanted, with
// its heading, progress text and summary (the "Unreadable sectors" lines
// read from the record's '-' runs), then sets the mapfile's phase with a
// save. Fills *Summary (all zeros when the pass does not run). Puts each
// cylinder together in the run's one cylinder buffer; a rescue write that
// fails counts in the dump file like a scan write.
void RescueFailedCylinders(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan, RESCUE_SUMMARY* Summary);
