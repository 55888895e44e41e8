// What the run (console/run) keeps for the whole run besides the records it
// owns (the dump file's in image/dump_file.h, the record's in
// record/map_record.h) and hands to the passes (passes/drive_run.h).
//
// Why there are two drive kinds: `DriveKind` here is the kind of the letter
// as main asked for it before opening anything, and it names the drive in
// the second report line and in the verdict; `DriveType` in DRIVE_INFO is
// the kind OpenDrive asked for while opening, and it names the drive in the
// first report line and picks the geometry control. They are asked for at
// two moments and can differ (a removable medium changed between the two
// questions); each line keeps the name of its own question.
#pragma once

#include <cstdint>

#include "platform/platform.h"

typedef struct _MAIN_STATE {
  DWORD DriveKind;           // kind of the drive named on the command line
  LARGE_INTEGER Frequency;   // performance counter ticks per second
  uint32_t Retries;          // --retries: passes over the unreadable sectors
} MAIN_STATE;

// Start values of a run.
void InitMainState(MAIN_STATE* State);
