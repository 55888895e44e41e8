#include "console/dump_file.h"

#include <cinttypes>
#include <cstdio>

#include "console/last_error.h"

void OpenDumpFile(MAIN_STATE* State, const char* Argument) {
  if (Argument[0] == '\0') return;
  const char* Name = Argument;
  if (Name[0] == '!') {
    State->bPreSize = 1;
    printf("Space for the dump file will be allocated at startup\n");
    Name++;
  }
  State->hDumpFile = CreateFileA(Name, GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                 FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (State->hDumpFile != INVALID_HANDLE_VALUE)
    printf("Operating in dump file mode\n");
  else
    printf("Failed to open dumpfile %s\n", Name);
}

void PreSizeDumpFile(MAIN_STATE* State, LONGLONG TotalBytes) {
  if (State->hDumpFile == INVALID_HANDLE_VALUE || !State->bPreSize) return;
  uint64_t Size = (uint64_t)TotalBytes;
  LONG High = (LONG)(uint32_t)(Size >> 32);
  SetFilePointer(State->hDumpFile, (LONG)(uint32_t)Size, &High, FILE_BEGIN);
  printf("Set dump file size to %" PRIu64 " (0x%" PRIx64 ") %" PRIx32 ":%" PRIx32 "...", Size, Size,
         (uint32_t)High, (uint32_t)Size);
  if (SetEndOfFile(State->hDumpFile)) {
    printf("OK\n");
  } else {
    PrintWithLastError("Fail\n");
  }
  SetFilePointer(State->hDumpFile, 0, NULL, FILE_BEGIN);
}

void WriteDumpCylinder(MAIN_STATE* State, const void* Buffer, DWORD Size, uint64_t Offset) {
  if (State->hDumpFile == INVALID_HANDLE_VALUE) return;
  // Every cylinder goes to its own offset, so one failed write cannot shift
  // the ones after it.
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD Moved = SetFilePointer(State->hDumpFile, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  BOOL Positioned = !(Moved == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS);
  DWORD Written = 0;
  BOOL Ok = Positioned && WriteFile(State->hDumpFile, Buffer, Size, &Written, NULL);
  if (Ok && Written == Size) return;

  State->DumpCylindersMissing++;
  if (State->bDumpWriteReported) return;
  State->bDumpWriteReported = 1;
  if (!Ok) {
    char Prefix[64];
    snprintf(Prefix, sizeof(Prefix), "\nFailed to write dump file at offset %" PRIu64 ": ", Offset);
    PrintWithLastError(Prefix);
  } else {
    printf("\nShort write to dump file at offset %" PRIu64 ": %" PRIu32 " of %" PRIu32 " bytes\n",
           Offset, (uint32_t)Written, (uint32_t)Size);
  }
}

int FinishDumpFile(MAIN_STATE* State) {
  if (State->hDumpFile == INVALID_HANDLE_VALUE) return 1;
  int Complete = State->DumpCylindersMissing == 0;
  if (!FlushFileBuffers(State->hDumpFile)) {
    PrintWithLastError("Failed to flush dump file: ");
    Complete = 0;
  }
  if (State->DumpCylindersMissing != 0)
    printf("%" PRIu64 " cylinder(s) missing from the dump file\n", State->DumpCylindersMissing);
  return Complete;
}
