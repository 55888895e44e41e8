// One run of the tool, from the command line to the exit status: what
// `main` does, callable by tests under another entry.
#pragma once

#include "console/main_state.h"
#include "drive/drive_info.h"
#include "image/dump_file.h"
#include "image/mapfile.h"

// The whole run; returns the exit status, 1 also when standard output
// could not take everything (reported on standard error). A run stopped by
// an ending signal does not return: once the image and the mapfile are
// saved, the process ends by that signal (platform/stop_signals.h).
int RunSpinchk(int argc, char** argv);

// The run from an opened drive on: the plan, the record, the scan, the
// rescue pass and the end (the image finished, buffer and drive released,
// the exit prompt). Takes Drive over and closes it. Dump is the image (maybe
// without a file), Map its mapfile (named or not); State gives main's drive
// kind and the counter's frequency. Returns the exit status: 0, or 1 when
// the drive cannot be scanned or the image is incomplete.
int RunOpenedDrive(DRIVE_INFO* Drive, DUMP_FILE* Dump, MAPFILE* Map, const MAIN_STATE* State);

// Prints what OpenDrive reported (Status, *Report): the line of a failed
// open, with the system's reason where there is one, or the note of a
// passed-over partition query. Call it at once, before anything can set the
// last error again.
void PrintOpenReport(OPEN_STATUS Status, const OPEN_REPORT* Report);
