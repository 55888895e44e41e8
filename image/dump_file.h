// The dump image file: opened from the second argument, optionally sized to
// the drive, written one cylinder per read at the cylinder's own offset, and
// flushed before the program says it is done. The run owns its record; the
// scan and the rescue pass write through WriteDumpCylinder.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "record/map_record.h"

typedef struct _DUMP_FILE {
  HANDLE hDumpFile;               // INVALID_HANDLE_VALUE unless the file is open
  const char* Name;               // the file's name as opened (in the argument); null before
  BOOL bPreSize;                  // "!": size the file to the drive before the scan
  BOOL bOpenFailed;               // an image was asked for and could not be opened
  BOOL bCreateLater;              // no image yet, a mapfile beside its name: made once that fits
  LONGLONG DriveBytes;            // the drive's TotalBytes, once PreSizeDumpFile ran
  DWORD BytesPerCylinder;         // the unit of the missing count (the scan sets it); 0: a write
  MAP_RECORD Missing;             // bytes of failed writes ('-') not written since, by offset
  uint64_t FailedWrites;          // writes that failed (each counted once)
  BOOL bMissingUntold;            // no memory to record a loss: the count is the writes
  BOOL bWriteReported;            // the first failed write has been reported
  BOOL bFlushFailed;              // a flush failed: what was written before may be lost
  DWORD FlushError;               // the first failed flush's last error
} DUMP_FILE;

// No dump file: nothing asked for, nothing open.
void InitDumpFile(DUMP_FILE* Dump);

// Reads the dump file argument ("!" in front asks for pre-sizing) and opens
// the file; prints what it did. An empty argument does nothing. A name that
// does not open sets bOpenFailed.
void OpenDumpFile(DUMP_FILE* Dump, const char* Argument);

// An image that is not there yet, beside an earlier run's mapfile, is not
// made by OpenDumpFile: a run that the mapfile refuses must leave nothing
// behind. The run makes it here once the mapfile fits; a name that does not
// open then is reported as OpenDumpFile would have (bOpenFailed). Does
// nothing unless OpenDumpFile left it for later. Returns 1 when the image is
// open.
int CreateLateDumpFile(DUMP_FILE* Dump);

// Notes the drive's size, then sets the open dump file's length to
// TotalBytes, when asked for, and moves back to offset 0. Without an open
// file or without "!" only the size is noted.
void PreSizeDumpFile(DUMP_FILE* Dump, LONGLONG TotalBytes);

// Writes Size bytes at Offset (a cylinder: the scan's, or a piece the
// rescue read) and counts the outcome (CountDumpWrite). Does nothing without
// an open file. Returns 1 when all Size bytes were written, else 0.
int WriteDumpCylinder(DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset);

// The outcome of one write, made on one thread and counted on another.
typedef struct _DUMP_WRITE {
  uint64_t Offset;
  DWORD Size;
  BOOL bWritten;     // all of it is in the image (or all of it that lies on the drive)
  BOOL bCallFailed;  // the call failed (Error says why), else it was short by Written
  DWORD Error;
  DWORD Written;
} DUMP_WRITE;

// WriteDumpCylinder's write alone: touches nothing of Dump but its handle,
// prints nothing, counts nothing, so that a writer thread can make it.
// Returns Out->bWritten.
int WriteDumpPiece(const DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset,
                   DUMP_WRITE* Out);

// Counts a write's outcome: a failed or short one once among what the image
// is missing (its bytes, until a later write of them succeeds), the first
// one reported with the system's error text.
void CountDumpWrite(DUMP_FILE* Dump, const DUMP_WRITE* Write);

// Counts Size bytes at Offset as missing from the image and reports them as
// a failed write, with the last error, when it is the first.
void NoteDumpCylinderMissing(DUMP_FILE* Dump, uint64_t Offset, DWORD Size);

// The cylinders (of BytesPerCylinder; each failed write when that is 0)
// that hold bytes missing from the image: at most the drive's.
uint64_t DumpCylindersMissing(const DUMP_FILE* Dump);

// Makes the file reach Offset + Size without changing what it holds: if it
// ends before, the Size bytes at Offset are written back as they stand, with
// zeros after the file's end. Buffer is scratch space for them. A failure
// counts the cylinder as missing. For a last cylinder whose read failed.
void ReachDumpEnd(DUMP_FILE* Dump, void* Buffer, DWORD Size, uint64_t Offset);

// Pushes what was written to the image so far to stable storage, before a
// mapfile claims it. Returns 1, or 0 when there is no open file or the flush
// failed; a failure is kept, and FinishDumpFile reports it and the image as
// incomplete (a later flush that succeeds does not bring back a lost write).
int FlushDumpFile(DUMP_FILE* Dump);

// Pushes the image to stable storage and says how many cylinders are
// missing from it. Returns 1 when the image is complete (or there is no dump
// file), 0 when a write or the flush failed. The end of the dump's use.
int FinishDumpFile(DUMP_FILE* Dump);
