// The dump image file: opened from the second argument, optionally sized to
// the drive, written one cylinder per read at the cylinder's own offset, and
// flushed before the program says it is done.
#pragma once

#include <cstdint>

#include "console/main_state.h"

// Reads the dump file argument ("!" in front asks for pre-sizing) and opens
// the file; prints what it did. An empty argument does nothing.
void OpenDumpFile(MAIN_STATE* State, const char* Argument);

// Sets the open dump file's length to TotalBytes, when asked for, and moves
// back to offset 0. Does nothing without an open file or without "!".
void PreSizeDumpFile(MAIN_STATE* State, LONGLONG TotalBytes);

// Writes Size bytes at Offset. A failed or short write is counted as a
// missing cylinder; the first one is reported with the system's error text.
void WriteDumpCylinder(MAIN_STATE* State, const void* Buffer, DWORD Size, uint64_t Offset);

// Pushes the image to stable storage and says how many cylinders are
// missing from it. Returns 1 when the image is complete (or there is no dump
// file), 0 when a write or the flush failed.
int FinishDumpFile(MAIN_STATE* State);
