// The one rule that keeps the record true to the image, for every pass: what
// a read gave goes to the image at its own offset, and its sectors become '+'
// only once that write returned (at once in a run without an image); the
// sectors it did not give take the failure status the pass chose. A write
// that fails leaves its sectors as they were and is counted once, by the
// image, among what it is missing. Nothing else marks '+'.
#pragma once

#include <cstdint>

#include "image/image_writer.h"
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

// KeepRead through the rescue's writer (image/image_writer.h; null: KeepRead
// itself): the failure status marked at once, what arrived handed to the
// writer, to be marked by TakeWrittenReads once its write returned. Returns
// the sectors that became '+' (only without a writer).
int64_t KeepReadQueued(const DRIVE_RUN* Run, IMAGE_WRITER* Writer, const KEPT_READ* Read);

// The writes the writer finished (all queued so far, waiting for them, with
// bSettle): '+' for those that succeeded, the failed ones counted and
// reported by the image. Returns the sectors that became '+'.
int64_t TakeWrittenReads(const DRIVE_RUN* Run, IMAGE_WRITER* Writer, int bSettle);

// Takes the last of them as TakeWrittenReads does, ends the writer and frees
// it (the mapfile saves at once again). Returns the sectors made '+'.
int64_t StopWrittenReads(const DRIVE_RUN* Run, IMAGE_WRITER* Writer);
