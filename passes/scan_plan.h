// Planning the scan's reads: the read unit (one cylinder), the sectors to
// read, and the one buffer every read lands in.
#pragma once

#include <cstdint>

#include "drive/drive_info.h"

typedef struct _SCAN_PLAN {
  DWORD SectorsPerRead;       // SectorsPerTrack x TracksPerCylinder: one cylinder
  DWORD BytesPerRead;         // SectorsPerRead x BytesPerSector, below 2^32
  int64_t TotalSectors;       // TotalBytes / BytesPerSector; 0 for a zero sector size
  unsigned char* ReadBuffer;  // BytesPerRead bytes, page-aligned and zero-filled;
                              // null when BytesPerRead is 0 (nothing is read then)
} SCAN_PLAN;

// Works out the plan for Drive and allocates the buffer. Returns 1, or 0
// after printing one line why the drive cannot be read (a cylinder of 4 GB or
// more, a 9x cylinder beyond one DOS call of 65535 sectors, zero sectors per
// cylinder with sectors to read, no memory for the buffer); nothing is left
// allocated then.
int PlanScan(const DRIVE_INFO* Drive, SCAN_PLAN* Plan);

// Releases the buffer.
void FreeScanPlan(SCAN_PLAN* Plan);
