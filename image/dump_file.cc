#include "image/dump_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "print/last_error.h"
#include "print/output.h"
#include "image/mapfile_name.h"
#include "log/lines.h"

namespace {

// Read as well as written: the rescue pass puts a cylinder together from
// what it read and what the image already holds.
HANDLE OpenImage(const char* Name) {
  return CreateFileA(Name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                     FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
}

// Nothing stands at Name, and something stands at its mapfile's name.
bool MissingBesideMapfile(const char* Name) {
  if (GetFileAttributesA(Name) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND)
    return false;
  char* MapName = MapfileNameFor(Name, IMAGE_KIND_FILE);
  bool Beside = MapName != NULL && GetFileAttributesA(MapName) != INVALID_FILE_ATTRIBUTES;
  free(MapName);
  return Beside;
}

// The image Name did not open: says so, and why.
void ReportNotOpened(DUMP_FILE* Dump, const char* Name) {
  Dump->bOpenFailed = 1;
  // The system's "path not found" says nothing of which part: the directory
  // the file was to be made in is not there.
  DWORD Error = GetLastError();
  std::string Directory = Name;
  size_t End = Directory.find_last_of(PLATFORM_PATH_SEPARATORS);
  if (Error != ERROR_PATH_NOT_FOUND || Name[0] == '\0' || End == std::string::npos) {
    PrintWithError(Error, DumpFileNotOpenedLine(Name).c_str());
    return;
  }
  // "/x.img" lies in "/", "C:x.img" in "C:"; "a/b/" names no file in "a/b".
  Directory.resize(End == 0 || Directory[End] == ':' ? End + 1 : End);
  PrintText(DumpFileNotOpenedLine(Name));
  PrintText(LastErrorNoDirectoryLine((int)Error, Directory.c_str()));
}

}  // namespace

void InitDumpFile(DUMP_FILE* Dump) {
  Dump->hDumpFile = INVALID_HANDLE_VALUE;
  Dump->Name = NULL;
  Dump->bPreSize = 0;
  Dump->bOpenFailed = 0;
  Dump->bCreateLater = 0;
  Dump->DriveBytes = 0;
  Dump->BytesPerCylinder = 0;
  InitMapRecord(&Dump->Missing, 0, 1);
  Dump->FailedWrites = 0;
  Dump->bMissingUntold = 0;
  Dump->bWriteReported = 0;
  Dump->bFlushFailed = 0;
  Dump->FlushError = 0;
}

void OpenDumpFile(DUMP_FILE* Dump, const char* Argument) {
  if (Argument[0] == '\0') return;
  const char* Name = Argument;
  if (Name[0] == '!') {
    Dump->bPreSize = 1;
    PrintText(PreSizeAskedLine());
    Name++;
  }
  Dump->Name = Name;
  if (MissingBesideMapfile(Name)) {
    Dump->bCreateLater = 1;
    PrintText(DumpFileModeLine());
    return;
  }
  Dump->hDumpFile = OpenImage(Name);
  if (Dump->hDumpFile != INVALID_HANDLE_VALUE)
    PrintText(DumpFileModeLine());
  else
    ReportNotOpened(Dump, Name);
}

int CreateLateDumpFile(DUMP_FILE* Dump) {
  if (!Dump->bCreateLater) return Dump->hDumpFile != INVALID_HANDLE_VALUE;
  Dump->bCreateLater = 0;
  Dump->hDumpFile = OpenImage(Dump->Name);
  if (Dump->hDumpFile != INVALID_HANDLE_VALUE) return 1;
  ReportNotOpened(Dump, Dump->Name);
  return 0;
}

void PreSizeDumpFile(DUMP_FILE* Dump, LONGLONG TotalBytes) {
  Dump->DriveBytes = TotalBytes;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE || !Dump->bPreSize) return;
  uint64_t Size = (uint64_t)TotalBytes;
  LONG High = (LONG)(uint32_t)(Size >> 32);
  SetFilePointer(Dump->hDumpFile, (LONG)(uint32_t)Size, &High, FILE_BEGIN);
  PrintText(PreSizeText(Size, (uint32_t)High, (uint32_t)Size));
  if (SetEndOfFile(Dump->hDumpFile)) {
    PrintText(PreSizeOkLine());
  } else {
    PrintWithLastError(PreSizeFailLine().c_str());
  }
  SetFilePointer(Dump->hDumpFile, 0, NULL, FILE_BEGIN);
}

namespace {

// Moves the file position to Offset. Returns 0 (last error set) on failure.
BOOL PositionAt(HANDLE File, uint64_t Offset) {
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD Moved = SetFilePointer(File, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  return !(Moved == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS);
}

// Writes Size bytes at Offset; *Written gets the bytes the write took.
// Returns 1 when the write succeeded, 0 when it (or the positioning) failed.
BOOL WriteAt(HANDLE File, const void* Buffer, DWORD Size, uint64_t Offset, DWORD* Written) {
  *Written = 0;
  if (!PositionAt(File, Offset)) return 0;
  return WriteFile(File, Buffer, Size, Written, NULL);
}

// Bytes Offset to Offset + Size - 1 of the image take Status in the record
// of what is missing ('-': lost, '?': written since). The record grows to
// what is asked of it; without memory for it the count keeps the writes.
void MarkMissing(DUMP_FILE* Dump, uint64_t Offset, DWORD Size, char Status) {
  if (Size == 0 || Dump->bMissingUntold) return;
  MAP_RECORD* Missing = &Dump->Missing;
  uint64_t End = Offset + Size;
  if (End > (uint64_t)INT64_MAX) {
    Dump->bMissingUntold = 1;
    return;
  }
  if ((int64_t)End > Missing->Extent) {
    if (Status != kMapBadSector) return;  // nothing is missing out there
    // Grown to the new end: the losses so far, '?' after them.
    MAP_RECORD Grown;
    if (!InitMapRecord(&Grown, (int64_t)End, 1)) {
      Dump->bMissingUntold = 1;
      return;
    }
    MAP_RANGE Lost;
    for (int64_t From = 0; FindMapRange(Missing, From, "-", &Lost); From = Lost.First + Lost.Count)
      if (!ForceMapRange(&Grown, Lost.First, Lost.Count, kMapBadSector)) Dump->bMissingUntold = 1;
    FreeMapRecord(Missing);
    *Missing = Grown;
  }
  if (!ForceMapRange(Missing, (int64_t)Offset, (int64_t)Size, Status)) Dump->bMissingUntold = 1;
}

// Counts a write that is not (surely) in the image; the first one is
// reported, with the failed call's error, or as a short write of Written
// bytes when the call succeeded.
void CountMissing(DUMP_FILE* Dump, const DUMP_WRITE* Write) {
  Dump->FailedWrites++;
  MarkMissing(Dump, Write->Offset, Write->Size, kMapBadSector);
  if (Dump->bWriteReported) return;
  Dump->bWriteReported = 1;
  if (Write->bCallFailed) {
    PrintWithError(Write->Error, DumpWriteFailedText(Write->Offset).c_str());
  } else {
    PrintText(DumpShortWriteLine(Write->Offset, (uint32_t)Write->Written, (uint32_t)Write->Size));
  }
}

// The Size bytes the file holds at Offset, and zeros after its end (what a
// new file reads as); *Held says how many came from the file.
BOOL ReadHeldBytes(DUMP_FILE* Dump, void* Buffer, DWORD Size, uint64_t Offset, DWORD* Held) {
  *Held = 0;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return FALSE;
  if (!PositionAt(Dump->hDumpFile, Offset) ||
      !ReadFile(Dump->hDumpFile, Buffer, Size, Held, NULL))
    return FALSE;
  if (*Held > Size) *Held = Size;
  memset((unsigned char*)Buffer + *Held, 0, Size - *Held);
  return TRUE;
}

}  // namespace

int WriteDumpPiece(const DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset,
                   DUMP_WRITE* Out) {
  Out->Offset = Offset;
  Out->Size = Size;
  Out->bWritten = 0;
  Out->bCallFailed = 0;
  Out->Error = 0;
  Out->Written = 0;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 0;
  // Every cylinder goes to its own offset, so one failed write cannot shift
  // the ones after it.
  DWORD Written = 0;
  BOOL Ok = WriteAt(Dump->hDumpFile, Buffer, Size, Offset, &Written);
  if (Ok && Written == Size) return Out->bWritten = 1;
  DWORD Error = GetLastError();

  // The last, partial cylinder reaches past the drive's end. A target that
  // ends with the drive (a device of the drive's exact size) takes every
  // byte of the drive and refuses only the padding: the image is complete
  // then. What the first write left short of the drive's end is tried once
  // more on its own, so that a target which stops at the drive's end takes it.
  uint64_t DriveEnd = (uint64_t)Dump->DriveBytes;
  if (Offset < DriveEnd && Offset + Size > DriveEnd) {
    DWORD Needed = (DWORD)(DriveEnd - Offset);
    if (Written < Needed) {
      DWORD More = 0;
      if (WriteAt(Dump->hDumpFile, (const unsigned char*)Buffer + Written, Needed - Written,
                  Offset + Written, &More))
        Written += More;
    }
    if (Written >= Needed) return Out->bWritten = 1;
  }
  Out->bCallFailed = !Ok;
  Out->Error = Error;
  Out->Written = Written;
  return 0;
}

void CountDumpWrite(DUMP_FILE* Dump, const DUMP_WRITE* Write) {
  if (!Write->bWritten) {
    CountMissing(Dump, Write);
    return;
  }
  // Bytes lost before and written now are in the image again.
  if (Dump->FailedWrites != 0) MarkMissing(Dump, Write->Offset, Write->Size, kMapNonTried);
}

int WriteDumpCylinder(DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 0;
  DUMP_WRITE Write;
  WriteDumpPiece(Dump, Buffer, Size, Offset, &Write);
  CountDumpWrite(Dump, &Write);
  return Write.bWritten;
}

void NoteDumpCylinderMissing(DUMP_FILE* Dump, uint64_t Offset, DWORD Size) {
  DUMP_WRITE Write = {Offset, Size, 0, 1, GetLastError(), 0};
  CountMissing(Dump, &Write);
}

uint64_t DumpCylindersMissing(const DUMP_FILE* Dump) {
  if (Dump->FailedWrites == 0) return 0;
  if (Dump->bMissingUntold || Dump->BytesPerCylinder == 0) return Dump->FailedWrites;
  return CountMapUnits(&Dump->Missing, Dump->BytesPerCylinder, "-");
}

void ReachDumpEnd(DUMP_FILE* Dump, void* Buffer, DWORD Size, uint64_t Offset) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return;
  DWORD Held;
  if (!ReadHeldBytes(Dump, Buffer, Size, Offset, &Held)) {
    NoteDumpCylinderMissing(Dump, Offset, Size);
    return;
  }
  // Written back in the scan's own write unit, so no new alignment case arises.
  if (Held < Size) WriteDumpCylinder(Dump, Buffer, Size, Offset);
}

int FlushDumpFile(DUMP_FILE* Dump) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 0;
  if (FlushFileBuffers(Dump->hDumpFile)) return 1;
  if (!Dump->bFlushFailed) {
    Dump->bFlushFailed = 1;
    Dump->FlushError = GetLastError();
  }
  return 0;
}

int FinishDumpFile(DUMP_FILE* Dump) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 1;
  uint64_t Missing = DumpCylindersMissing(Dump);
  FreeMapRecord(&Dump->Missing);
  int Complete = Missing == 0;
  FlushDumpFile(Dump);
  if (Dump->bFlushFailed) {
    SetLastError(Dump->FlushError);
    PrintWithLastError(DumpFlushFailedText().c_str());
    Complete = 0;
  }
  if (Missing != 0) PrintText(CylindersMissingLine(Missing));
  return Complete;
}
