#pragma once

#include "console/main_state.h"
#include "drive/drive_info.h"

// Reports the drive's geometry, reads it one cylinder per read with a live
// progress line, reports failed reads, stops on a key press, gives the
// verdict and releases the drive. Returns the exit status: 0 after a scan
// (also one stopped by a key), 1 when the dump image is incomplete, and 1
// (after printing why) when the drive cannot be scanned at all.
int ScanDrive(MAIN_STATE* State, DRIVE_INFO* Drive);
