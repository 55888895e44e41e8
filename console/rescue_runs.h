// The unreadable sectors that the rescue pass found, as maximal runs in
// ascending order. Only the runs that the summary prints are stored (the
// first kShownRuns); the rest are counted, so memory stays fixed however
// many there are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/lines.h"

// Sectors First to Last, both included.
typedef struct _SECTOR_RUN {
  int64_t First;
  int64_t Last;
} SECTOR_RUN;

// The runs that the summary lists one per line.
const size_t kShownRuns = (size_t)kUnreadableLinesShown;

typedef struct _SECTOR_RUNS {
  SECTOR_RUN Shown[kShownRuns];  // the first ShownCount runs
  size_t ShownCount;
  uint64_t More;     // complete runs after the shown ones
  SECTOR_RUN Open;   // the run still growing; valid when bOpen
  int bOpen;
} SECTOR_RUNS;

// An empty list.
void InitSectorRuns(SECTOR_RUNS* Runs);

// Adds sectors First to Last (First <= Last), which must lie after every
// sector added before: they extend the open run when they follow it
// directly, else that run is closed and a new one opens.
void AddSectorRun(SECTOR_RUNS* Runs, int64_t First, int64_t Last);

// Closes the open run; call once, before reading the list.
void CloseSectorRuns(SECTOR_RUNS* Runs);
