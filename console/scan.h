// The surface scan: the geometry report, one pass over the whole drive a
// cylinder per read with a live progress text, a line per failed read, the
// key stop, the verdict; then, once any later pass is done, the end: the
// dump file finished, buffer and drive released, the exit prompt.
#pragma once

#include <cstdint>

#include "console/cylinder_ranges.h"
#include "console/dump_file.h"
#include "console/main_state.h"
#include "console/scan_plan.h"
#include "drive/drive_info.h"

// What the scan found.
typedef struct _SCAN_TOTALS {
  uint64_t BadTracks;               // reads that failed, one per cylinder
  CYLINDER_RANGES FailedCylinders;  // which cylinders they were
  BOOL bAborted;                    // a key press stopped the scan
} SCAN_TOTALS;

// One scan of one drive, from ScanDrive to EndScan.
typedef struct _SCAN {
  DRIVE_INFO* Drive;      // owned from ScanDrive until EndScan closes it
  DUMP_FILE* Dump;        // main's dump file record (maybe without a file)
  DWORD DriveKind;        // main's kind of the drive (see main_state.h)
  int64_t Frequency;      // counter ticks per second
  SCAN_PLAN Plan;
  SCAN_TOTALS Totals;
} SCAN;

// Reports the drive's geometry, plans the reads, pre-sizes the dump file
// when asked, runs the pass and prints the verdict (not after a key stop).
// Returns 1 when the pass ran (to its end or stopped): call EndScan then.
// Returns 0 after printing why the drive cannot be scanned; the drive has
// been closed and nothing is left to release.
int ScanDrive(SCAN* Scan, DRIVE_INFO* Drive, DUMP_FILE* Dump, const MAIN_STATE* State);

// Finishes the dump file, releases the buffer and the drive, and unless a
// key stopped the scan prints the exit prompt and waits for a key. Returns
// the exit status: 0, or 1 when the dump image is incomplete.
int EndScan(SCAN* Scan);
