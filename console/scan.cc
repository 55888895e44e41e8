#include "console/scan.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console/drive_type_name.h"
#include "console/dump_file.h"
#include "console/progress.h"

namespace {

void PrintGeometryReport(const MAIN_STATE* State, const DRIVE_INFO* Drive) {
  printf("%s has %" PRIu32 " bytes per sector\n%" PRIu32 " sectors per track\n%" PRIu32
         " tracks per cylinder\n ",
         DriveTypeName(Drive->DriveType), (uint32_t)Drive->BytesPerSector,
         (uint32_t)Drive->SectorsPerTrack, (uint32_t)Drive->TracksPerCylinder);
  printf("\n%s has %" PRIu64 " cylinders of %" PRIu32 " bytes = %.3fMB (%" PRIu64 "KB) total \n",
         DriveTypeName(State->DriveKind), (uint64_t)Drive->Cylinders,
         (uint32_t)Drive->BytesPerCylinder, (double)Drive->TotalBytes / 1048576.0,
         (uint64_t)(Drive->TotalBytes / 1024));
}

// A read unit that cannot be expressed in one 32-bit transfer, or that would
// never advance, ends the run before anything is read. Returns 1 when the
// drive can be read, 0 after printing why not.
int IsReadableUnit(const DRIVE_INFO* Drive, int64_t TotalSectors) {
  uint64_t Sectors = (uint64_t)Drive->SectorsPerTrack * (uint64_t)Drive->TracksPerCylinder;
  uint64_t Limit = 0xFFFFFFFFull;
  if (Drive->BytesPerSector != 0 && Sectors > Limit / Drive->BytesPerSector) {
    printf("Cylinder of %" PRIu64 " sectors of %" PRIu32
           " bytes is too large to read at once (4 GB or more)\n",
           Sectors, (uint32_t)Drive->BytesPerSector);
    return 0;
  }
  // The DOS call moves at most 65535 sectors: every read of a larger
  // cylinder would be refused and counted as a bad track of a sound drive.
  if (!Drive->bIsNT && Sectors > 0xFFFFu && TotalSectors > 0) {
    printf("Cylinder of %" PRIu64 " sectors is more than one read can take (65535)\n", Sectors);
    return 0;
  }
  if (Sectors == 0 && TotalSectors > 0) {
    printf("Drive reports zero sectors per cylinder; nothing can be read\n");
    return 0;
  }
  return 1;
}

}  // namespace

int ScanDrive(MAIN_STATE* State, DRIVE_INFO* Drive) {
  PrintGeometryReport(State, Drive);

  DWORD SectorsPerRead = Drive->SectorsPerTrack * Drive->TracksPerCylinder;
  DWORD BytesPerRead = SectorsPerRead * Drive->BytesPerSector;
  // A zero sector size leaves nothing to read rather than dividing by it.
  int64_t TotalSectors =
      Drive->BytesPerSector ? Drive->TotalBytes / (int64_t)Drive->BytesPerSector : 0;
  if (!IsReadableUnit(Drive, TotalSectors)) {
    CloseDrive(Drive);
    return 1;
  }

  unsigned char* ReadBuffer = NULL;
  if (BytesPerRead != 0) {
    ReadBuffer = (unsigned char*)VirtualAlloc(NULL, BytesPerRead, MEM_COMMIT | MEM_RESERVE,
                                              PAGE_READWRITE);
    if (ReadBuffer == NULL) {
      printf("Failed to allocate a read buffer of %" PRIu32 " bytes\n", (uint32_t)BytesPerRead);
      CloseDrive(Drive);
      return 1;
    }
  }

  PreSizeDumpFile(State, Drive->TotalBytes);
  BOOL bDumping = State->hDumpFile != INVALID_HANDLE_VALUE;

  char ProgressText[100];
  uint64_t DumpOffset = 0;
  for (int64_t CurrentSector = 0; CurrentSector < TotalSectors;
       CurrentSector += (int64_t)SectorsPerRead) {
    LARGE_INTEGER Start, End;
    QueryPerformanceCounter(&Start);
    DWORD BytesRead = 0;
    int bRead = ReadSectorsCounted(Drive, CurrentSector, SectorsPerRead, ReadBuffer, &BytesRead);
    if (bDumping) {
      // Unreadable data, and whatever a short read (the last, partial
      // cylinder, a medium that ends early) did not deliver, is written as
      // zeros, never as the previous cylinder's bytes.
      if (BytesRead < BytesPerRead) memset(ReadBuffer + BytesRead, 0, BytesPerRead - BytesRead);
      WriteDumpCylinder(State, ReadBuffer, BytesPerRead, DumpOffset);
      DumpOffset += BytesPerRead;
    }
    QueryPerformanceCounter(&End);

    if (bRead) {
      PROGRESS_FIGURES Figures =
          ComputeProgress(CurrentSector, TotalSectors, BytesPerRead, Drive->BytesPerSector,
                          End.QuadPart - Start.QuadPart, State->Frequency.QuadPart);
      FormatProgressText(ProgressText, sizeof(ProgressText), CurrentSector, TotalSectors,
                         &Figures);
      printf("%s\r", ProgressText);
      SetConsoleTitleA(ProgressText);
    } else {
      printf("\n**** Failed to read %4" PRIu64 " ****\n", (uint64_t)CurrentSector);
      State->BadTracks++;
    }

    if (_kbhit()) {
      _getch();
      printf("\nAborting....\n");
      State->bAborted = 1;
      break;
    }
  }

  if (!State->bAborted) {
    if (State->BadTracks != 0)
      printf("\n\n***** %s has %" PRIu64 " bad track(s) ! *****\n",
             DriveTypeName(State->DriveKind), State->BadTracks);
    else
      printf("\n\n%s checked out OK\n", DriveTypeName(State->DriveKind));
  }
  int bImageComplete = FinishDumpFile(State);

  if (ReadBuffer != NULL) VirtualFree(ReadBuffer, 0, MEM_RELEASE);
  CloseDrive(Drive);

  if (!State->bAborted) {
    printf("Hit a key to exit....\n");
    _getch();
  }
  return bImageComplete ? 0 : 1;
}
