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

void WriteDumpCylinder(DUMP_FILE* Dump, const void* Buffer, DWORD Size, uint64_t Offset) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return;
  // Every cylinder goes to its own offset, so one failed write cannot shift
  // the ones after it.
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD Moved = SetFilePointer(Dump->hDumpFile, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  BOOL Positioned = !(Moved == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS);
  DWORD Written = 0;
  BOOL Ok = Positioned && WriteFile(Dump->hDumpFile, Buffer, Size, &Written, NULL);
  if (Ok && Written == Size) return;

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
