// The state `main` keeps for one run, shared by the listing, the scan and the
// dump file.
#pragma once

#include <cstdint>

#include "platform/platform.h"

typedef struct _MAIN_STATE {
  HANDLE hDumpFile;          // INVALID_HANDLE_VALUE unless a dump file is open
  BOOL bPreSize;             // size the dump file to the drive before the scan
  BOOL bAborted;             // a key press stopped the scan
  DWORD DriveKind;           // kind of the drive named on the command line
  uint64_t BadTracks;        // cylinder reads that failed
  LARGE_INTEGER Frequency;   // performance counter ticks per second
  uint64_t DumpCylindersMissing;  // cylinders not (or not surely) in the image
  BOOL bDumpWriteReported;   // the first failed write has been reported
} MAIN_STATE;

// Start values of a run.
void InitMainState(MAIN_STATE* State);
