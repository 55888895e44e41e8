// The rescue pass: after a scan in dump mode that ran to its end with failed
// reads, each failed cylinder is read again track by track, and each failed
// track sector by sector, edges first, so that every sector that can be read
// reaches the image. The cylinder is then written once more at its own
// offset: what this pass read, and for the rest the bytes the image already
// held there (zeros in a new file, an earlier run's data in an old one).
// One try per read; a key stops the pass after the read at hand.
#pragma once

#include <cstdint>

#include "console/rescue_runs.h"
#include "console/scan.h"

// What became of one sector of a failed cylinder.
enum {
  RESCUE_UNTRIED = 0,     // not read on its own: a key stopped the pass first
  RESCUE_READ = 1,        // read, by its track or by itself: in the image
  RESCUE_UNREADABLE = 2,  // its own read failed: left as the image held it
};

// One failed cylinder once the pass is done with it (finished, or stopped
// inside it), after its write.
typedef struct _RESCUE_CYLINDER {
  int64_t FirstSector;         // the cylinder's first sector
  DWORD Sectors;               // its sectors that lie on the drive
  const unsigned char* State;  // per sector, RESCUE_UNTRIED, _READ or _UNREADABLE
  BOOL bWritten;               // the assembled cylinder went to the image whole
  int64_t Ticks;               // counter ticks of all the pass's reads so far
} RESCUE_CYLINDER;

// Called for every cylinder the pass reached, in order; may be null.
typedef void (*RESCUE_CYLINDER_DONE)(void* Context, const RESCUE_CYLINDER* Cylinder);

typedef struct _RESCUE_SUMMARY {
  uint64_t FailedCylinders;      // the cylinders the scan could not read
  uint64_t SectorsRescued;       // sectors of them read by this pass
  uint64_t SectorsUnreadable;    // sectors whose own read failed
  uint64_t CylindersNotReached;  // failed cylinders the pass did not begin
  BOOL bStopped;                 // a key stopped the pass
  SECTOR_RUNS Unreadable;        // the unreadable sectors as runs
} RESCUE_SUMMARY;

// Whether the rescue pass runs after this scan: a dump file is open, no key
// stopped the scan, and at least one read failed.
int RescueWanted(const SCAN* Scan);

// Runs the pass over the scan's failed cylinders, when RescueWanted, with
// its heading, progress text and summary; reports each cylinder to Done
// (with Context) when given. Fills *Summary (all zeros when the pass does
// not run). Uses the scan's read buffer for the cylinder it puts together;
// a rescue write that fails counts in the dump file like a scan write.
void RescueFailedCylinders(SCAN* Scan, RESCUE_SUMMARY* Summary, RESCUE_CYLINDER_DONE Done,
                           void* Context);
