// The drive as the first argument after the options names it: a letter
// (its first character, exactly as typed), or, where the platform takes
// them, the path of its block device (any argument that begins with "/").
#pragma once

#include "console/main_state.h"
#include "drive/drive_info.h"

typedef struct _DRIVE_ARGUMENT {
  char Letter;        // the first character (the terminating zero of an empty argument)
  const char* Path;   // the device path, or null for a letter
  char DevicePath[7]; // a letter's "\\.\X:"
} DRIVE_ARGUMENT;

// Takes the drive from Argument, asks for its kind into State->DriveKind and
// prints the Checking line (none for an empty argument). Returns 0 when the
// argument names no drive this platform can have (a path where drives are
// letters only): that has been said on standard error.
int NameDrive(const char* Argument, MAIN_STATE* State, DRIVE_ARGUMENT* Drive);

// Refuses the drive before the dump file is opened (and made) when the
// file would lie on a file system of the drive: prints the drive's failed
// open with the reason and returns 0; else returns 1. DumpArgument is the
// dump file argument ("!" in front allowed).
int AllowDumpFile(const DRIVE_ARGUMENT* Drive, const char* DumpArgument);

// OpenDrive, or OpenDriveAtPath for a path; *Report says what failed.
OPEN_STATUS OpenNamedDrive(const DRIVE_ARGUMENT* Drive, DRIVE_INFO** Opened, OPEN_REPORT* Report);
