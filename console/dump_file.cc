#include "console/dump_file.h"

#include "console/last_error.h"
#include "console/output.h"
#include "log/lines.h"

void InitDumpFile(DUMP_FILE* Dump) {
  Dump->hDumpFile = INVALID_HANDLE_VALUE;
  Dump->bPreSize = 0;
  Dump->bOpenFailed = 0;
  Dump->DriveBytes = 0;
  Dump->CylindersMissing = 0;
  Dump->bWriteReported = 0;
}

void OpenDumpFile(DUMP_FILE* Dump, const char* Argument) {
  if (Argument[0] == '\0') return;
  const char* Name = Argument;
  if (Name[0] == '!') {
    Dump->bPreSize = 1;
    PrintText(PreSizeAskedLine());
    Name++;
  }
  Dump->hDumpFile = CreateFileA(Name, GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (Dump->hDumpFile != INVALID_HANDLE_VALUE)
    PrintText(DumpFileModeLine());
  else {
    Dump->bOpenFailed = 1;
    PrintText(DumpFileNotOpenedLine(Name));
  }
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

// Writes Size bytes at Offset; *Written gets the bytes the write took.
// Returns 1 when the write succeeded, 0 when it (or the positioning) failed.
BOOL WriteAt(HANDLE File, const void* Buffer, DWORD Size, uint64_t Offset, DWORD* Written) {
  *Written = 0;
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD Moved = SetFilePointer(File, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  if (Moved == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return 0;
  return WriteFile(File, Buffer, Size, Written, NULL);
}

}  // namespace

void WriteDumpCylinder(DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return;
  // Every cylinder goes to its own offset, so one failed write cannot shift
  // the ones after it.
  DWORD Written = 0;
  BOOL Ok = WriteAt(Dump->hDumpFile, Buffer, Size, Offset, &Written);
  if (Ok && Written == Size) return;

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
    if (Written >= Needed) return;
  }

  Dump->CylindersMissing++;
  if (Dump->bWriteReported) return;
  Dump->bWriteReported = 1;
  if (!Ok) {
    PrintWithLastError(DumpWriteFailedText(Offset).c_str());
  } else {
    PrintText(DumpShortWriteLine(Offset, (uint32_t)Written, (uint32_t)Size));
  }
}

int FinishDumpFile(DUMP_FILE* Dump) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 1;
  int Complete = Dump->CylindersMissing == 0;
  if (!FlushFileBuffers(Dump->hDumpFile)) {
    PrintWithLastError(DumpFlushFailedText().c_str());
    Complete = 0;
  }
  if (Dump->CylindersMissing != 0)
    PrintText(CylindersMissingLine(Dump->CylindersMissing));
  return Complete;
}
