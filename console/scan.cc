#include "console/scan.h"

#include <cstring>

#include "console/drive_type_name.h"
#include "console/mapfile.h"
#include "console/progress.h"
#include "console/scan_pass.h"
#include "console/output.h"
#include "log/lines.h"

namespace {

void PrintGeometryReport(DWORD DriveKind, const DRIVE_INFO* Drive) {
  PrintText(GeometryReportText(DriveTypeName(Drive->DriveType), (uint32_t)Drive->BytesPerSector,
                               (uint32_t)Drive->SectorsPerTrack,
                               (uint32_t)Drive->TracksPerCylinder));
  PrintText(SizeReportLine(DriveTypeName(DriveKind), (uint64_t)Drive->Cylinders,
                           (uint32_t)Drive->BytesPerCylinder, (uint64_t)Drive->TotalBytes));
}

// Inside the timed interval: the cylinder goes to the dump file. Whatever a
// short read (the last, partial cylinder, a medium that ends early) did not
// deliver is written as zeros. A failed read writes nothing: its place keeps
// what the file holds (zeros in a new file, an earlier run's data in an old
// one), and only the last cylinder makes the file reach its full length.
void KeepCylinder(void* Context, const PASS_READ* Read) {
  SCAN* Scan = (SCAN*)Context;
  if (Scan->Dump->hDumpFile == INVALID_HANDLE_VALUE) return;
  uint64_t Offset = (uint64_t)Read->Sector * Scan->Drive->BytesPerSector;
  if (!Read->bRead) {
    MarkMapfile(Scan->Dump->Map, Read->Sector, Read->Count, kMapNonTrimmed);
    if (Read->Sector + (int64_t)Read->Count >= Scan->Plan.TotalSectors)
      ReachDumpEnd(Scan->Dump, Read->Data, Read->BytesAsked, Offset);
    return;
  }
  if (Read->BytesRead < Read->BytesAsked)
    memset(Read->Data + Read->BytesRead, 0, Read->BytesAsked - Read->BytesRead);
  // The mapfile claims the whole sectors that arrived, once they are written.
  if (WriteDumpCylinder(Scan->Dump, Read->Data, Read->BytesAsked, Offset))
    MarkMapfile(Scan->Dump->Map, Read->Sector, Read->BytesRead / Scan->Drive->BytesPerSector,
                kMapFinished);
}

// A good read shows the progress text; a failed one its line, and is counted.
void ReportCylinder(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
  SCAN* Scan = (SCAN*)Context;
  TickMapfile(Scan->Dump->Map, Read->Ticks, Read->Sector + (int64_t)Read->Count);
  if (Read->bRead) {
    PROGRESS_FIGURES Figures =
        ComputeProgress(Read->Sector, Scan->Plan.TotalSectors, Scan->Plan.BytesPerRead,
                        Scan->Drive->BytesPerSector, Read->Ticks, Scan->Frequency);
    FormatProgressText(Text, Size, Read->Sector, Scan->Plan.TotalSectors, &Figures);
    return;
  }
  PrintText(FailedReadLine((uint64_t)Read->Sector));
  Scan->Totals.BadTracks++;
  AddCylinder(&Scan->Totals.FailedCylinders, Read->Sector / (int64_t)Scan->Plan.SectorsPerRead);
}

void PrintVerdict(const SCAN* Scan) {
  if (Scan->Totals.bAborted) return;
  if (Scan->Totals.BadTracks != 0)
    PrintText(BadTracksLine(DriveTypeName(Scan->DriveKind), Scan->Totals.BadTracks));
  else
    PrintText(CheckedOutLine(DriveTypeName(Scan->DriveKind)));
}

}  // namespace

int ScanDrive(SCAN* Scan, DRIVE_INFO* Drive, DUMP_FILE* Dump, const MAIN_STATE* State) {
  Scan->Drive = Drive;
  Scan->Dump = Dump;
  Scan->DriveKind = State->DriveKind;
  Scan->Frequency = State->Frequency.QuadPart;
  Scan->Totals.BadTracks = 0;
  Scan->Totals.bAborted = 0;
  InitCylinderRanges(&Scan->Totals.FailedCylinders);

  PrintGeometryReport(Scan->DriveKind, Drive);
  if (!PlanScan(Drive, &Scan->Plan)) {
    CloseDrive(Drive);
    Scan->Drive = NULL;
    return 0;
  }
  StartMapfile(Dump->Map, Scan->Plan.TotalSectors, Drive->BytesPerSector, Scan->Frequency);
  PreSizeDumpFile(Dump, Drive->TotalBytes);

  PASS Pass;
  Pass.Drive = Drive;
  Pass.Buffer = Scan->Plan.ReadBuffer;
  Pass.BufferSectors = Scan->Plan.SectorsPerRead;
  Pass.Keep = KeepCylinder;
  Pass.Report = ReportCylinder;
  Pass.Context = Scan;
  PASS_RANGE Whole = {0, Scan->Plan.TotalSectors, Scan->Plan.SectorsPerRead};
  if (RunPass(&Pass, &Whole, 1) == PASS_STOPPED) {
    PrintText(AbortingLine());
    Scan->Totals.bAborted = 1;
  }
  PrintVerdict(Scan);
  return 1;
}

int EndScan(SCAN* Scan) {
  int bImageComplete = FinishDumpFile(Scan->Dump);
  FreeScanPlan(&Scan->Plan);
  CloseDrive(Scan->Drive);
  Scan->Drive = NULL;
  FreeCylinderRanges(&Scan->Totals.FailedCylinders);

  if (!Scan->Totals.bAborted) {
    PrintText(ExitPromptLine());
    _getch();
  }
  return bImageComplete ? 0 : 1;
}
