#include "passes/rescue.h"

#include <cmath>
#include <cstring>

#include "console/output.h"
#include "passes/progress.h"
#include "passes/scan_pass.h"
#include "log/lines.h"

namespace {

// The pass's state while it works through the failed cylinders; what became
// of each sector is in the record.
typedef struct _RESCUE {
  const DRIVE_RUN* Run;
  DRIVE_INFO* Drive;
  MAP_RECORD* Record;
  RESCUE_SUMMARY* Summary;
  PASS Pass;                 // reads land in Track, at their place in their track
  unsigned char* Cylinder;   // the cylinder being put together (the run's buffer)
  unsigned char* Track;      // one track
  int64_t CylinderFirst;     // its first sector
  DWORD CylinderSectors;     // its sectors on the drive
  BOOL bHeld;                // Cylinder holds the image's bytes of it
  BOOL bHeldFailed;          // they could not be read: the cylinder is not written
  uint64_t CylinderRead;     // sectors of it read by this pass
  uint64_t CylindersLeft;    // failed cylinders not finished, the one at hand included
  uint64_t Work;             // sectors of all failed cylinders
  uint64_t WorkDone;         // sectors finished: read, or tried on their own
  int64_t Ticks;             // counter ticks of all reads so far
  int64_t TicksTold;         // of them, those the mapfile was told of
} RESCUE;

// The image's bytes of the cylinder, once, before the first sector that this
// pass read goes over them.
void HoldImageBytes(RESCUE* R) {
  if (R->bHeld) return;
  R->bHeld = 1;
  DUMP_FILE* Dump = R->Run->Dump;
  uint64_t Offset = (uint64_t)R->CylinderFirst * R->Drive->BytesPerSector;
  if (!ReadDumpCylinder(Dump, R->Cylinder, R->Run->Plan->BytesPerRead, Offset)) {
    R->bHeldFailed = 1;
    NoteDumpCylinderMissing(Dump, Offset);
  }
}

// Inside the timed interval: what arrived goes to its place in the cylinder
// and is held ('*') until the cylinder is written. Only whole sectors count;
// a single sector that did not arrive is unreadable.
void KeepRead(void* Context, const PASS_READ* Read) {
  RESCUE* R = (RESCUE*)Context;
  DWORD Whole = Read->bRead ? Read->BytesRead / R->Drive->BytesPerSector : 0;
  if (Whole > Read->Count) Whole = Read->Count;
  if (Whole == 0) {
    if (Read->Count == 1) MarkMapRange(R->Record, Read->Sector, 1, kMapBadSector);
    return;
  }
  HoldImageBytes(R);
  size_t Place = (size_t)(Read->Sector - R->CylinderFirst);
  size_t Bytes = (size_t)Whole * R->Drive->BytesPerSector;
  memcpy(R->Cylinder + Place * R->Drive->BytesPerSector, Read->Data, Bytes);
  MarkMapRange(R->Record, Read->Sector, Whole, kMapNonTrimmed);
  R->CylinderRead += Whole;
}

void ReportRead(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
  RESCUE* R = (RESCUE*)Context;
  if (Read->Count == 1)
    R->WorkDone++;
  else
    R->WorkDone += (uint64_t)CountMapSectors(R->Record, Read->Sector, Read->Count, "*");
  R->Ticks += Read->Ticks;
  // Time to go at the pass's rate so far: sectors finished per second.
  // Nothing finished yet, or no clock, shows 0:0 as an unknown time does in the scan.
  double SecondsLeft = 0.0;
  if (R->WorkDone != 0 && R->Run->Frequency > 0) {
    double Elapsed = (double)R->Ticks / (double)R->Run->Frequency;
    SecondsLeft = (double)(R->Work - R->WorkDone) * Elapsed / (double)R->WorkDone;
  }
  RescueProgressText(Text, Size, (uint64_t)R->CylinderFirst,
                     (uint64_t)R->Run->Plan->TotalSectors, R->CylindersLeft,
                     R->Summary->SectorsRescued + R->CylinderRead,
                     TruncateToInt(SecondsLeft / 60.0),
                     TruncateToInt(std::fmod(SecondsLeft, 60.0)));
}

// One read of Count sectors at Sector. Returns 0 when the pass must end (a
// key, or a read the pass refused).
int ReadRun(RESCUE* R, int64_t Sector, DWORD Count) {
  PASS_RANGE Range = {Sector, (int64_t)Count, Count};
  PASS_RESULT Result = RunPass(&R->Pass, &Range, 1);
  if (Result == PASS_STOPPED) R->Summary->bStopped = 1;
  return Result == PASS_DONE;
}

bool Held(const RESCUE* R, int64_t Sector) {
  return MapStatusAt(R->Record, Sector) == kMapNonTrimmed;
}

// Sectors Low to High of a track, none read yet, one at a time: forward
// until a read fails, backward until a read fails, then those between.
// Returns 0 when the pass must end.
int ReadEdgesFirst(RESCUE* R, int64_t Low, int64_t High) {
  int64_t Forward = Low;
  for (; Forward <= High; Forward++) {
    if (!ReadRun(R, Forward, 1)) return 0;
    if (!Held(R, Forward)) break;
  }
  if (Forward > High) return 1;
  int64_t Backward = High;
  for (; Backward > Forward; Backward--) {
    if (!ReadRun(R, Backward, 1)) return 0;
    if (!Held(R, Backward)) break;
  }
  for (int64_t Sector = Forward + 1; Sector < Backward; Sector++)
    if (!ReadRun(R, Sector, 1)) return 0;
  return 1;
}

// The cylinder at hand: its tracks, then the '/' sectors of each track.
// Returns 0 when the pass must end.
int RescueCylinder(RESCUE* R) {
  const DWORD PerTrack = R->Drive->SectorsPerTrack;
  MarkMapRange(R->Record, R->CylinderFirst, R->CylinderSectors, kMapNonScraped);
  for (DWORD At = 0; At < R->CylinderSectors; At += PerTrack) {
    // The last track of the drive may be partial: it is read to the drive's end.
    DWORD Count = R->CylinderSectors - At < PerTrack ? R->CylinderSectors - At : PerTrack;
    if (!ReadRun(R, R->CylinderFirst + (int64_t)At, Count)) return 0;
  }
  for (DWORD At = 0; At < R->CylinderSectors; At += PerTrack) {
    DWORD End = R->CylinderSectors - At < PerTrack ? R->CylinderSectors : At + PerTrack;
    // What the track read did not give: all of a failed track, the tail of
    // a short one.
    MAP_RANGE Left;
    if (!FindMapRangeUpTo(R->Record, R->CylinderFirst + At, R->CylinderFirst + End, "/", &Left))
      continue;
    if (!ReadEdgesFirst(R, Left.First, R->CylinderFirst + End - 1)) return 0;
  }
  return 1;
}

// The cylinder at hand goes to the image, when this pass read any of it;
// then what it holds is '+', and the mapfile is told of the time it took.
void FinishCylinder(RESCUE* R) {
  BOOL bWritten = 0;
  if (R->CylinderRead != 0 && !R->bHeldFailed) {
    DUMP_FILE* Dump = R->Run->Dump;
    uint64_t Missing = Dump->CylindersMissing;
    WriteDumpCylinder(Dump, R->Cylinder, R->Run->Plan->BytesPerRead,
                      (uint64_t)R->CylinderFirst * R->Drive->BytesPerSector);
    bWritten = Dump->CylindersMissing == Missing;
  }
  // Rescued is what reached the image: a cylinder whose write failed keeps
  // its sectors held ('*'), counted nowhere but in the missing cylinders.
  if (bWritten) R->Summary->SectorsRescued += R->CylinderRead;
  const int64_t End = R->CylinderFirst + R->CylinderSectors;
  MAP_RANGE Read;
  for (int64_t From = R->CylinderFirst;
       bWritten && FindMapRangeUpTo(R->Record, From, End, "*", &Read);
       From = Read.First + Read.Count)
    MarkMapRange(R->Record, Read.First, Read.Count, kMapFinished);
  TickMapfile(R->Run->Mapfile, R->Ticks - R->TicksTold, End);
  R->TicksTold = R->Ticks;
}

// The summary line, then the unreadable sectors as the record's '-' runs.
void PrintSummary(const MAP_RECORD* Record, const RESCUE_SUMMARY* Summary) {
  PrintText(RescueSummaryLine(Summary->FailedCylinders, Summary->SectorsRescued,
                              Summary->SectorsUnreadable, Summary->CylindersNotReached));
  uint64_t Runs = 0;
  MAP_RANGE Bad;
  for (int64_t From = 0; FindMapRange(Record, From, "-", &Bad); From = Bad.First + Bad.Count) {
    if (Runs++ < (uint64_t)kUnreadableLinesShown)
      PrintText(UnreadableSectorsLine((uint64_t)Bad.First, (uint64_t)(Bad.First + Bad.Count - 1)));
  }
  if (Runs > (uint64_t)kUnreadableLinesShown)
    PrintText(MoreRangesLine(Runs - (uint64_t)kUnreadableLinesShown));
}

// What the mapfile says after the pass: finished ('+'), or stopped by a key
// or a signal ('*' at the cylinder of the stop). Saves.
void MapfileAfterRescue(MAPFILE* Map, const RESCUE_SUMMARY* Summary) {
  if (Map == NULL) return;
  if (Summary->bStopped)
    SetMapfilePhase(Map, kMapNonTrimmed,
                    GetStopSignal() != 0 ? "Rescue stopped by a signal" : "Rescue stopped by a key",
                    Map->Sector);
  else
    SetMapfilePhase(Map, kMapFinished, "Finished", Map->Sector);
  SaveMapfile(Map);
}

// The sectors of cylinder Index that lie on the drive.
DWORD SectorsOnDrive(const SCAN_PLAN* Plan, int64_t Index) {
  int64_t First = Index * (int64_t)Plan->SectorsPerRead;
  int64_t Left = Plan->TotalSectors - First;
  return Left < (int64_t)Plan->SectorsPerRead ? (DWORD)Left : Plan->SectorsPerRead;
}

void* Allocate(size_t Bytes) {
  return VirtualAlloc(NULL, Bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

}  // namespace

int RescueWanted(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan) {
  // A stop request that came after the scan's last read stops the run before
  // the pass begins.
  return Run->Dump->hDumpFile != INVALID_HANDLE_VALUE && !Scan->bAborted && Scan->BadTracks != 0 &&
         GetStopSignal() == 0;
}

void RescueFailedCylinders(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan,
                           RESCUE_SUMMARY* Summary) {
  memset(Summary, 0, sizeof(*Summary));
  if (!RescueWanted(Run, Scan)) return;
  const SCAN_PLAN* Plan = Run->Plan;
  Summary->FailedCylinders = CountMapUnits(Run->Record, Plan->SectorsPerRead, "*");
  if (Summary->FailedCylinders == 0) return;
  PrintText(RescueHeadingLine(Summary->FailedCylinders));

  RESCUE R;
  memset(&R, 0, sizeof(R));
  R.Run = Run;
  R.Drive = Run->Drive;
  R.Record = Run->Record;
  R.Summary = Summary;
  R.Cylinder = Plan->ReadBuffer;
  DWORD TrackBytes = Run->Drive->SectorsPerTrack * Run->Drive->BytesPerSector;
  R.Track = (unsigned char*)Allocate(TrackBytes);
  R.Pass.Drive = Run->Drive;
  R.Pass.Buffer = R.Track;
  R.Pass.BufferSectors = Run->Drive->SectorsPerTrack;
  R.Pass.Keep = KeepRead;
  R.Pass.Report = ReportRead;
  R.Pass.Context = &R;
  R.CylindersLeft = Summary->FailedCylinders;
  R.Work = (uint64_t)CountMapStatus(Run->Record, "*");

  uint64_t Reached = 0;
  int bGoOn = R.Track != NULL && R.Cylinder != NULL;
  if (!bGoOn) PrintText(NoReadBufferLine(TrackBytes));
  MAP_RANGE Failed;
  for (int64_t From = 0; bGoOn && FindMapRange(Run->Record, From, "*", &Failed);
       From = R.CylinderFirst + R.CylinderSectors) {
    int64_t Index = Failed.First / (int64_t)Plan->SectorsPerRead;
    R.CylinderFirst = Index * (int64_t)Plan->SectorsPerRead;
    R.CylinderSectors = SectorsOnDrive(Plan, Index);
    R.bHeld = 0;
    R.bHeldFailed = 0;
    R.CylinderRead = 0;
    Reached++;
    bGoOn = RescueCylinder(&R);
    FinishCylinder(&R);
    R.CylindersLeft--;
  }
  // The summary goes below the last progress text, or below the abort line.
  PrintText(Summary->bStopped ? RescueAbortingLine() : std::string(kProgressLineEnd));
  Summary->CylindersNotReached = Summary->FailedCylinders - Reached;
  Summary->SectorsUnreadable = (uint64_t)CountMapStatus(Run->Record, "-");
  PrintSummary(Run->Record, Summary);

  if (R.Track != NULL) VirtualFree(R.Track, 0, MEM_RELEASE);
  MapfileAfterRescue(Run->Mapfile, Summary);
}
