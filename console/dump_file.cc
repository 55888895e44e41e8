#include "console/dump_file.h"

#include <cinttypes>
#include <cstdio>

#include "console/last_error.h"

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
    printf("Space for the dump file will be allocated at startup\n");
    Name++;
  }
  Dump->hDumpFile = CreateFileA(Name, GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (Dump->hDumpFile != INVALID_HANDLE_VALUE)
    printf("Operating in dump file mode\n");
  else {
    Dump->bOpenFailed = 1;
    printf("Failed to open dumpfile %s\n", Name);
  }
}

void PreSizeDumpFile(DUMP_FILE* Dump, LONGLONG TotalBytes) {
  Dump->DriveBytes = TotalBytes;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE || !Dump->bPreSize) return;
  uint64_t Size = (uint64_t)TotalBytes;
  LONG High = (LONG)(uint32_t)(Size >> 32);
  SetFilePointer(Dump->hDumpFile, (LONG)(uint32_t)Size, &High, FILE_BEGIN);
  printf("Set dump file size to %" PRIu64 " (0x%" PRIx64 ") %" PRIx32 ":%" PRIx32 "...", Size, Size,
         (uint32_t)High, (uint32_t)Size);
  if (SetEndOfFile(Dump->hDumpFile)) {
    printf("OK\n");
  } else {
    PrintWithLastError("Fail\n");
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
    char Prefix[64];
    snprintf(Prefix, sizeof(Prefix), "\nFailed to write dump file at offset %" PRIu64 ": ", Offset);
    PrintWithLastError(Prefix);
  } else {
    printf("\nShort write to dump file at offset %" PRIu64 ": %" PRIu32 " of %" PRIu32 " bytes\n",
           Offset, (uint32_t)Written, (uint32_t)Size);
  }
}

int FinishDumpFile(DUMP_FILE* Dump) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE) return 1;
  int Complete = Dump->CylindersMissing == 0;
  if (!FlushFileBuffers(Dump->hDumpFile)) {
    PrintWithLastError("Failed to flush dump file: ");
    Complete = 0;
  }
  if (Dump->CylindersMissing != 0)
    printf("%" PRIu64 " cylinder(s) missing from the dump file\n", Dump->CylindersMissing);
  return Complete;
}
