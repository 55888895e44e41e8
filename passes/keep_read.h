// The one rule that keeps the record true to the image, for every pass: what
// a read gave goes to the image at its own offset, and its sectors become '+'
// only once that write returned (at once in a run without an image); the
// sectors it did not give take the failure status the pass chose. A write
// that fails leaves its sectors as they were and is counted once, by the
// image, among what it is missing. Nothing else marks '+'.
#pragma once

#include <cstdint>

#include "passes/drive_run.h"

typedef struct _KEPT_READ {
  int64_t Sector;             // the read's first sector
  DWORD Count;                // sectors asked for
  DWORD Arrived;              // whole sectors that arrived, the first ones, at most Count
  const unsigned char* Data;  // where the read landed
  DWORD WriteBytes;           // bytes of Data the image takes: at least Arrived's
                              // (the scan writes its whole cylinder); 0: Arrived's
  char FailedStatus;          // for sectors Arrived to Count - 1; '\0' leaves them as they are
} KEPT_READ;

// Keeps Read: its failure status marked, what arrived written and marked '+'
// once the write returned. Returns the sectors that became '+'.
int64_t KeepRead(const DRIVE_RUN* Run, const KEPT_READ* Read);

// The second half of KeepRead, for a write made elsewhere (the rescue's
// writer): Count sectors from First, whose write to the image returned with
// bWritten, become '+' when it succeeded. Returns the sectors that became '+'.
int64_t MarkWritten(MAP_RECORD* Record, int64_t First, int64_t Count, int bWritten);
