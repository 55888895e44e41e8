#include "console/rescue.h"

#include <cmath>
#include <cstring>

#include "console/output.h"
#include "console/progress.h"
#include "console/scan_pass.h"
#include "log/lines.h"

namespace {

// The pass's state while it works through the failed cylinders.
typedef struct _RESCUE {
  SCAN* Scan;
  DRIVE_INFO* Drive;
  RESCUE_SUMMARY* Summary;
  PASS Pass;                 // reads land in Track, at their place in their track
  unsigned char* Cylinder;   // the cylinder being put together (the scan's buffer)
  unsigned char* Track;      // one track
  unsigned char* State;      // per sector of the cylinder at hand
  int64_t CylinderFirst;     // its first sector
  DWORD CylinderSectors;     // its sectors on the drive
  BOOL bHeld;                // Cylinder holds the image's bytes of it
  BOOL bHeldFailed;          // they could not be read: the cylinder is not written
  uint64_t CylinderRead;     // sectors of it read by this pass
  uint64_t CylindersLeft;    // failed cylinders not finished, the one at hand included
  uint64_t Work;             // sectors of all failed cylinders
  uint64_t WorkDone;         // sectors finished: read, or tried on their own
  int64_t Ticks;             // counter ticks of all reads so far
} RESCUE;

// The image's bytes of the cylinder, once, before the first sector that this
// pass read goes over them.
void HoldImageBytes(RESCUE* R) {
  if (R->bHeld) return;
  R->bHeld = 1;
  DUMP_FILE* Dump = R->Scan->Dump;
  uint64_t Offset = (uint64_t)R->CylinderFirst * R->Drive->BytesPerSector;
  if (!ReadDumpCylinder(Dump, R->Cylinder, R->Scan->Plan.BytesPerRead, Offset)) {
    R->bHeldFailed = 1;
    NoteDumpCylinderMissing(Dump, Offset);
  }
}

// Inside the timed interval: what arrived goes to its place in the cylinder.
// Only whole sectors count; a single sector that did not arrive is unreadable.
void KeepRead(void* Context, const PASS_READ* Read) {
  RESCUE* R = (RESCUE*)Context;
  DWORD Whole = Read->bRead ? Read->BytesRead / R->Drive->BytesPerSector : 0;
  if (Whole > Read->Count) Whole = Read->Count;
  size_t Place = (size_t)(Read->Sector - R->CylinderFirst);
  if (Whole == 0) {
    if (Read->Count == 1) R->State[Place] = RESCUE_UNREADABLE;
    return;
  }
  HoldImageBytes(R);
  size_t Bytes = (size_t)Whole * R->Drive->BytesPerSector;
  memcpy(R->Cylinder + Place * R->Drive->BytesPerSector, Read->Data, Bytes);
  memset(R->State + Place, RESCUE_READ, Whole);
  R->CylinderRead += Whole;
}

void ReportRead(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
  RESCUE* R = (RESCUE*)Context;
  size_t Place = (size_t)(Read->Sector - R->CylinderFirst);
  if (Read->Count == 1) {
    R->WorkDone++;
  } else {
    for (DWORD I = 0; I < Read->Count; I++)
      if (R->State[Place + I] == RESCUE_READ) R->WorkDone++;
  }
  R->Ticks += Read->Ticks;
  // Time to go at the pass's rate so far: sectors finished per second.
  // Nothing finished yet, or no clock, shows 0:0 as an unknown time does in the scan.
  double SecondsLeft = 0.0;
  if (R->WorkDone != 0 && R->Scan->Frequency > 0) {
    double Elapsed = (double)R->Ticks / (double)R->Scan->Frequency;
    SecondsLeft = (double)(R->Work - R->WorkDone) * Elapsed / (double)R->WorkDone;
  }
  RescueProgressText(Text, Size, (uint64_t)R->CylinderFirst,
                     (uint64_t)R->Scan->Plan.TotalSectors, R->CylindersLeft,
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

// Sectors Low to High of a track, none read yet, one at a time: forward
// until a read fails, backward until a read fails, then those between.
// Returns 0 when the pass must end.
int ReadEdgesFirst(RESCUE* R, int64_t Low, int64_t High) {
  const unsigned char* State = R->State - R->CylinderFirst;  // indexed by sector
  int64_t Forward = Low;
  for (; Forward <= High; Forward++) {
    if (!ReadRun(R, Forward, 1)) return 0;
    if (State[Forward] != RESCUE_READ) break;
  }
  if (Forward > High) return 1;
  int64_t Backward = High;
  for (; Backward > Forward; Backward--) {
    if (!ReadRun(R, Backward, 1)) return 0;
    if (State[Backward] != RESCUE_READ) break;
  }
  for (int64_t Sector = Forward + 1; Sector < Backward; Sector++)
    if (!ReadRun(R, Sector, 1)) return 0;
  return 1;
}

// The cylinder at hand: its tracks, then its failed tracks' sectors.
// Returns 0 when the pass must end.
int RescueCylinder(RESCUE* R) {
  const DWORD PerTrack = R->Drive->SectorsPerTrack;
  for (DWORD At = 0; At < R->CylinderSectors; At += PerTrack) {
    // The last track of the drive may be partial: it is read to the drive's end.
    DWORD Count = R->CylinderSectors - At < PerTrack ? R->CylinderSectors - At : PerTrack;
    if (!ReadRun(R, R->CylinderFirst + (int64_t)At, Count)) return 0;
  }
  for (DWORD At = 0; At < R->CylinderSectors; At += PerTrack) {
    DWORD End = R->CylinderSectors - At < PerTrack ? R->CylinderSectors : At + PerTrack;
    // What the track read did not give: all of a failed track, the tail of
    // a short one.
    DWORD Low = At;
    while (Low < End && R->State[Low] == RESCUE_READ) Low++;
    if (Low == End) continue;
    if (!ReadEdgesFirst(R, R->CylinderFirst + Low, R->CylinderFirst + End - 1)) return 0;
  }
  return 1;
}

// The cylinder at hand goes to the image, when this pass read any of it;
// its sectors are counted and handed on.
void FinishCylinder(RESCUE* R, RESCUE_CYLINDER_DONE Done, void* Context) {
  RESCUE_CYLINDER Result;
  Result.FirstSector = R->CylinderFirst;
  Result.Sectors = R->CylinderSectors;
  Result.State = R->State;
  Result.bWritten = 0;
  Result.Ticks = R->Ticks;
  if (R->CylinderRead != 0 && !R->bHeldFailed) {
    DUMP_FILE* Dump = R->Scan->Dump;
    uint64_t Missing = Dump->CylindersMissing;
    WriteDumpCylinder(Dump, R->Cylinder, R->Scan->Plan.BytesPerRead,
                      (uint64_t)R->CylinderFirst * R->Drive->BytesPerSector);
    Result.bWritten = Dump->CylindersMissing == Missing;
  }
  RESCUE_SUMMARY* Summary = R->Summary;
  Summary->SectorsRescued += R->CylinderRead;
  for (DWORD I = 0; I < R->CylinderSectors; I++) {
    if (R->State[I] != RESCUE_UNREADABLE) continue;
    DWORD Last = I;
    while (Last + 1 < R->CylinderSectors && R->State[Last + 1] == RESCUE_UNREADABLE) Last++;
    Summary->SectorsUnreadable += Last - I + 1;
    AddSectorRun(&Summary->Unreadable, R->CylinderFirst + I, R->CylinderFirst + Last);
    I = Last;
  }
  if (Done != NULL) Done(Context, &Result);
}

void PrintSummary(const RESCUE_SUMMARY* Summary) {
  PrintText(RescueSummaryLine(Summary->FailedCylinders, Summary->SectorsRescued,
                              Summary->SectorsUnreadable, Summary->CylindersNotReached));
  const SECTOR_RUNS* Runs = &Summary->Unreadable;
  for (size_t I = 0; I < Runs->ShownCount; I++)
    PrintText(UnreadableSectorsLine((uint64_t)Runs->Shown[I].First, (uint64_t)Runs->Shown[I].Last));
  if (Runs->More != 0) PrintText(MoreRangesLine(Runs->More));
}

// The sectors of cylinder Index that lie on the drive.
DWORD SectorsOnDrive(const SCAN* Scan, int64_t Index) {
  int64_t First = Index * (int64_t)Scan->Plan.SectorsPerRead;
  int64_t Left = Scan->Plan.TotalSectors - First;
  return Left < (int64_t)Scan->Plan.SectorsPerRead ? (DWORD)Left : Scan->Plan.SectorsPerRead;
}

void* Allocate(size_t Bytes) {
  return VirtualAlloc(NULL, Bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

}  // namespace

int RescueWanted(const SCAN* Scan) {
  return Scan->Dump->hDumpFile != INVALID_HANDLE_VALUE && !Scan->Totals.bAborted &&
         Scan->Totals.BadTracks != 0;
}

void RescueFailedCylinders(SCAN* Scan, RESCUE_SUMMARY* Summary, RESCUE_CYLINDER_DONE Done,
                           void* Context) {
  memset(Summary, 0, sizeof(*Summary));
  InitSectorRuns(&Summary->Unreadable);
  if (!RescueWanted(Scan)) return;
  const CYLINDER_RANGES* Failed = &Scan->Totals.FailedCylinders;
  Summary->FailedCylinders = Failed->Cylinders;
  PrintText(RescueHeadingLine(Summary->FailedCylinders));

  RESCUE R;
  memset(&R, 0, sizeof(R));
  R.Scan = Scan;
  R.Drive = Scan->Drive;
  R.Summary = Summary;
  R.Cylinder = Scan->Plan.ReadBuffer;
  DWORD TrackBytes = Scan->Drive->SectorsPerTrack * Scan->Drive->BytesPerSector;
  R.Track = (unsigned char*)Allocate(TrackBytes);
  R.State = (unsigned char*)Allocate(Scan->Plan.SectorsPerRead);
  R.Pass.Drive = Scan->Drive;
  R.Pass.Buffer = R.Track;
  R.Pass.BufferSectors = Scan->Drive->SectorsPerTrack;
  R.Pass.Keep = KeepRead;
  R.Pass.Report = ReportRead;
  R.Pass.Context = &R;
  R.CylindersLeft = Failed->Cylinders;
  for (size_t I = 0; I < Failed->Count; I++)
    for (int64_t K = 0; K < Failed->Ranges[I].Count; K++)
      R.Work += SectorsOnDrive(Scan, Failed->Ranges[I].First + K);

  // Cylinders that the scan could not note (no memory) are not reached either.
  uint64_t Reached = 0;
  int bGoOn = R.Track != NULL && R.State != NULL && R.Cylinder != NULL;
  if (!bGoOn) PrintText(NoReadBufferLine(TrackBytes));
  for (size_t I = 0; bGoOn && I < Failed->Count; I++) {
    for (int64_t K = 0; bGoOn && K < Failed->Ranges[I].Count; K++) {
      int64_t Index = Failed->Ranges[I].First + K;
      R.CylinderFirst = Index * (int64_t)Scan->Plan.SectorsPerRead;
      R.CylinderSectors = SectorsOnDrive(Scan, Index);
      R.bHeld = 0;
      R.bHeldFailed = 0;
      R.CylinderRead = 0;
      memset(R.State, RESCUE_UNTRIED, Scan->Plan.SectorsPerRead);
      Reached++;
      bGoOn = RescueCylinder(&R);
      FinishCylinder(&R, Done, Context);
      R.CylindersLeft--;
    }
  }
  // The summary goes below the last progress text, or below the abort line.
  PrintText(Summary->bStopped ? RescueAbortingLine() : std::string(kProgressLineEnd));
  Summary->CylindersNotReached = Failed->Cylinders - Reached;
  CloseSectorRuns(&Summary->Unreadable);
  PrintSummary(Summary);

  if (R.Track != NULL) VirtualFree(R.Track, 0, MEM_RELEASE);
  if (R.State != NULL) VirtualFree(R.State, 0, MEM_RELEASE);
}
