#include "passes/scan.h"

#include <cstring>

#include "print/drive_type_name.h"
#include "print/output.h"
#include "log/lines.h"
#include "passes/keep_read.h"
#include "passes/progress.h"
#include "passes/scan_pass.h"

namespace {

// The scan's callbacks' context.
typedef struct _SCAN {
  const DRIVE_RUN* Run;
  SCAN_TOTALS* Totals;
  // While it runs, the image's writes go through a writer thread, straight
  // from the cylinder buffers: the odd cylinders are read into Spare while
  // the even one before is written, and the other way round. Null: each
  // cylinder is written at once.
  IMAGE_WRITER* Writer;
  unsigned char* Spare;
} SCAN;

// A writer and the second buffer, for a run with an image; without either
// the cylinders are written at once.
void StartScanWrites(SCAN* Scan) {
  const DRIVE_RUN* Run = Scan->Run;
  if (Run->Dump->hDumpFile == INVALID_HANDLE_VALUE || Run->Plan->BytesPerRead == 0) return;
  // The saves stay on this thread, each after the writes before it: a save
  // then holds every cylinder read so far, so a kill loses as little as it
  // did with the writes made at once.
  Scan->Writer = StartImageWriter(Run->Dump, NULL, Run->Drive->BytesPerSector);
  if (Scan->Writer == NULL) return;
  Scan->Spare = (unsigned char*)VirtualAlloc(NULL, Run->Plan->BytesPerRead,
                                             MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (Scan->Spare != NULL) return;
  StopWrittenReads(Run, Scan->Writer);
  Scan->Writer = NULL;
}

// Every write handed over is done and taken; from now on the cylinders are
// written at once.
void EndScanWrites(SCAN* Scan) {
  if (Scan->Writer == NULL) return;
  StopWrittenReads(Scan->Run, Scan->Writer);
  Scan->Writer = NULL;
}

// The buffer the read at Sector lands in is free of writes still in flight.
void FreeLandingBuffer(const SCAN* Scan, int64_t Sector) {
  if (Scan->Writer == NULL) return;
  const SCAN_PLAN* Plan = Scan->Run->Plan;
  bool bOdd = (uint64_t)Sector / Plan->SectorsPerRead % 2 != 0;
  WaitForImageMemory(Scan->Writer, bOdd ? Scan->Spare : Plan->ReadBuffer, Plan->BytesPerRead);
}

void PrintGeometryReport(DWORD DriveKind, const DRIVE_INFO* Drive) {
  PrintText(GeometryReportText(DriveTypeName(Drive->DriveType), (uint32_t)Drive->BytesPerSector,
                               (uint32_t)Drive->SectorsPerTrack,
                               (uint32_t)Drive->TracksPerCylinder));
  PrintText(SizeReportLine(DriveTypeName(DriveKind), (uint64_t)Drive->Cylinders,
                           (uint32_t)Drive->BytesPerCylinder, (uint64_t)Drive->TotalBytes));
}

// Inside the timed interval: the cylinder goes to the dump file and to the
// record. Whatever a short read (the last, partial cylinder, a medium that
// ends early) did not deliver is written as zeros. A failed read writes
// nothing: its place keeps what the file holds (zeros in a new file, an
// earlier run's data in an old one), and only the last cylinder makes the
// file reach its full length.
void KeepCylinder(void* Context, const PASS_READ* Read) {
  SCAN* Scan = (SCAN*)Context;
  const DRIVE_RUN* Run = Scan->Run;
  DUMP_FILE* Dump = Run->Dump;
  const DWORD Bps = Run->Drive->BytesPerSector;
  const bool bLast = Read->Sector + (int64_t)Read->Count >= Run->Plan->TotalSectors;
  if (Scan->Writer != NULL) {
    // The next cylinder lands in the other buffer, whatever this read gave.
    FreeLandingBuffer(Scan, Read->Sector + (int64_t)Run->Plan->SectorsPerRead);
    if (Read->bRead && Read->BytesRead == Read->BytesAsked) {
      QueueImageWriteInPlace(Scan->Writer, Read->Sector, Read->Count, Read->Data);
      TakeWrittenReads(Run, Scan->Writer, 0);
      return;
    }
    // A short cylinder is written with its zeros, and the last one may make
    // the image reach its end: both at once, after every write before them.
    if (Read->bRead || bLast) EndScanWrites(Scan);
  }
  KEPT_READ Kept = {Read->Sector, Read->Count, 0, Read->Data, 0, kMapNonTrimmed};
  if (!Read->bRead) {
    KeepRead(Run, &Kept);
    uint64_t Offset = (uint64_t)Read->Sector * Bps;
    if (Dump->hDumpFile != INVALID_HANDLE_VALUE && bLast)
      ReachDumpEnd(Dump, Read->Data, Read->BytesAsked, Offset);
    return;
  }
  // The whole sectors that arrived are claimed; the cylinder goes to the
  // image whole, what did not arrive as zeros, and the sectors short of it
  // stay untried.
  if (Dump->hDumpFile != INVALID_HANDLE_VALUE && Read->BytesRead < Read->BytesAsked)
    memset(Read->Data + Read->BytesRead, 0, Read->BytesAsked - Read->BytesRead);
  Kept.Arrived = Read->BytesRead / Bps;
  Kept.WriteBytes = Read->BytesAsked;
  Kept.FailedStatus = '\0';
  KeepRead(Run, &Kept);
}

// A good read shows the progress text; a failed one its line, and is counted.
void ReportCylinder(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
  SCAN* Scan = (SCAN*)Context;
  const DRIVE_RUN* Run = Scan->Run;
  // A save makes the image durable first, and a failed read's save is made
  // at once: every write handed over is done and marked before either.
  MAPFILE* Map = Run->Mapfile;
  if (Scan->Writer != NULL && Map != NULL && Map->bStarted &&
      (!Read->bRead || MapfileSaveDue(Map, Read->Ticks)))
    TakeWrittenReads(Run, Scan->Writer, 1);
  TickMapfile(Run->Mapfile, Read->Ticks, Read->Sector + (int64_t)Read->Count);
  if (Read->bRead) {
    PROGRESS_FIGURES Figures =
        ComputeProgress(Read->Sector, Run->Plan->TotalSectors, Read->BytesAsked,
                        Run->Drive->BytesPerSector, Read->Ticks, Run->Frequency);
    FormatProgressText(Text, Size, Read->Sector, Run->Plan->TotalSectors, &Figures);
    return;
  }
  // A failed read may have cost the drive much: kept from a kill before its
  // line shows.
  UrgeMapfileSave(Run->Mapfile);
  PrintText(FailedReadLine((uint64_t)Read->Sector));
  Scan->Totals->BadTracks++;
}

void PrintVerdict(const DRIVE_RUN* Run, const SCAN_TOTALS* Totals) {
  if (Totals->bAborted) return;
  if (Totals->BadTracks != 0)
    PrintText(BadTracksLine(DriveTypeName(Run->DriveKind), Totals->BadTracks));
  else
    PrintText(CheckedOutLine(DriveTypeName(Run->DriveKind)));
}

// What the mapfile says comes next: after a stop '?' from the stop on;
// failed cylinders go on to the rescue pass ('*' at the first of them); else
// the run is finished ('+'). Saves.
void MapfileAfterScan(const DRIVE_RUN* Run, const SCAN_TOTALS* Totals) {
  MAPFILE* Map = Run->Mapfile;
  if (Map == NULL) return;
  MAP_RANGE Failed;
  if (Totals->bAborted)
    SetMapfilePhase(Map, kMapNonTried,
                    GetStopSignal() != 0 ? "Stopped by a signal" : "Stopped by a key", Map->Sector);
  else if (FindMapRange(Run->Record, 0, "*/", &Failed))
    SetMapfilePhase(Map, kMapNonTrimmed, "Rescuing failed cylinders", Failed.First);
  else
    SetMapfilePhase(Map, kMapFinished, "Finished", Map->Sector);
  SaveMapfile(Map);
}

// A resumed scan: only the sectors not tried yet ('?'), in their cylinders'
// order, still one read per cylinder (its untried part). A whole cylinder is
// read as a fresh scan reads it, the drive's last one to the cylinder's end.
PASS_RESULT ScanWhatIsLeft(const DRIVE_RUN* Run, const PASS* Pass) {
  const SCAN* Scan = (const SCAN*)Pass->Context;
  const int64_t Unit = (int64_t)Run->Plan->SectorsPerRead;
  const int64_t Total = Run->Plan->TotalSectors;
  MAP_RANGE Left;
  for (int64_t From = 0; Unit > 0 && FindMapRange(Run->Record, From, "?", &Left);) {
    int64_t CylinderEnd = (Left.First / Unit + 1) * Unit;
    int64_t End = Left.First + Left.Count < CylinderEnd ? Left.First + Left.Count : CylinderEnd;
    PASS_RANGE Piece = {Left.First, End - Left.First, (DWORD)(End - Left.First)};
    if (Left.First % Unit == 0 && (End == CylinderEnd || End == Total)) Piece.Step = (DWORD)Unit;
    // Pieces may come from cylinders of the same parity in a row.
    FreeLandingBuffer(Scan, Piece.First);
    PASS_RESULT Result = RunPass(Pass, &Piece, 1);
    if (Result != PASS_DONE) return Result;
    // Past the piece even where it is still '?' (its write failed).
    From = End;
  }
  return PASS_DONE;
}

}  // namespace

int PlanDriveScan(DWORD DriveKind, const DRIVE_INFO* Drive, SCAN_PLAN* Plan) {
  PrintGeometryReport(DriveKind, Drive);
  return PlanScan(Drive, Plan);
}

void ScanDrive(const DRIVE_RUN* Run, SCAN_TOTALS* Totals) {
  Totals->BadTracks = 0;
  Totals->bAborted = 0;
  PreSizeDumpFile(Run->Dump, Run->Drive->TotalBytes);
  // What the image misses is told in cylinders.
  Run->Dump->BytesPerCylinder = Run->Plan->BytesPerRead;

  SCAN Scan = {Run, Totals, NULL, NULL};
  StartScanWrites(&Scan);
  PASS Pass;
  Pass.Drive = Run->Drive;
  Pass.Buffer = Run->Plan->ReadBuffer;
  Pass.BufferSectors = Run->Plan->SectorsPerRead;
  Pass.OddBuffer = Scan.Spare;
  Pass.Keep = KeepCylinder;
  Pass.Report = ReportCylinder;
  Pass.Context = &Scan;
  PASS_RESULT Result;
  if (Run->bResumed) {
    Result = ScanWhatIsLeft(Run, &Pass);
  } else {
    PASS_RANGE Whole = {0, Run->Plan->TotalSectors, Run->Plan->SectorsPerRead};
    Result = RunPass(&Pass, &Whole, 1);
  }
  EndScanWrites(&Scan);
  if (Scan.Spare != NULL) VirtualFree(Scan.Spare, 0, MEM_RELEASE);
  // The verdict of a resumed scan tells what the image holds now, earlier
  // runs' failures included: the cylinders with sectors that are not read.
  if (Run->bResumed)
    Totals->BadTracks = CountMapUnits(Run->Record, Run->Plan->SectorsPerRead, "*/-");
  if (Result == PASS_STOPPED) {
    PrintText(AbortingLine());
    Totals->bAborted = 1;
  }
  PrintVerdict(Run, Totals);
  MapfileAfterScan(Run, Totals);
}
