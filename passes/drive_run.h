// What every pass over the drive is handed. The run (console/run) owns all
// of it from the drive's opening to its end; the passes only use it.
#pragma once

#include <cstdint>

#include "drive/drive_info.h"
#include "image/dump_file.h"
#include "image/mapfile.h"
#include "passes/scan_plan.h"
#include "record/map_record.h"

typedef struct _DRIVE_RUN {
  DRIVE_INFO* Drive;       // the opened drive
  const SCAN_PLAN* Plan;   // the read unit and the one cylinder buffer every pass reads into
  MAP_RECORD* Record;      // the run's state: covers the drive's sectors from the start
  DUMP_FILE* Dump;         // the image (maybe without a file)
  MAPFILE* Mapfile;        // its saves (one that was never named does nothing)
  DWORD DriveKind;         // the kind asked for before the open (console/main_state.h)
  int64_t Frequency;       // counter ticks per second
  BOOL bResumed;           // the record came from an earlier run's mapfile: the passes
                           // read only what it has not got
} DRIVE_RUN;
