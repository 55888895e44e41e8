// The surface scan: the geometry report and the plan, then one pass over the
// whole drive a cylinder per read with a live progress text, a line per
// failed read, the key stop and the verdict. It marks the run's record as it
// reads: '+' for the whole sectors that arrived (once written, when there is
// an image), '*' for a cylinder whose read failed; after a key stop the rest
// stays '?'.
#pragma once

#include <cstdint>

#include "passes/drive_run.h"

// What the scan found.
typedef struct _SCAN_TOTALS {
  uint64_t BadTracks;  // reads that failed, one per cylinder
  BOOL bAborted;       // a key press or a stop request stopped the scan
} SCAN_TOTALS;

// Reports the drive's geometry (DriveKind: the kind asked for before the
// open) and plans the reads, allocating the buffer into *Plan. Returns 1, or
// 0 after printing why the drive cannot be scanned; nothing is allocated then.
int PlanDriveScan(DWORD DriveKind, const DRIVE_INFO* Drive, SCAN_PLAN* Plan);

// Pre-sizes the dump file when asked, runs the pass,
// prints the verdict (not after a key stop) and sets the mapfile's phase for
// what comes next, with a save. Run->Record covers the drive: all '?', or
// when resumed what the earlier runs left, and then only its '?' sectors are
// read and the verdict counts the cylinders that hold a sector not read
// ('*', '/', '-').
void ScanDrive(const DRIVE_RUN* Run, SCAN_TOTALS* Totals);
