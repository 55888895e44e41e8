#include "passes/rescue_reads.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "log/lines.h"
#include "passes/keep_read.h"
#include "passes/progress.h"

namespace {

// The progress text's cylinders left are counted again at most this often.
const uint64_t kReadsPerCount = 64;

// Progress texts a second of reading, at the most: a saved run stays small.
const int64_t kTextsPerSecond = 10;

// The read failed as a missing drive's reads fail. Only the NT path has the
// error: the DOS call says only that it failed.
bool FailedAsGone(const RESCUE* R, BOOL bGood) {
  return !bGood && R->Run->Drive->bIsNT && IsDriveGoneError(R->LastError);
}

// Inside the timed interval: what arrived goes to the image at its own
// offset and is '+' once written; what did not is '-' (one sector) or '/'
// (a longer run, to be read sector by sector). A probe only looks.
void KeepRescueRead(void* Context, const PASS_READ* Read) {
  RESCUE* R = (RESCUE*)Context;
  if (!Read->bRead) R->LastError = GetLastError();
  const DWORD Bps = R->Run->Drive->BytesPerSector;
  DWORD Whole = Read->bRead ? Read->BytesRead / Bps : 0;
  if (Whole > Read->Count) Whole = Read->Count;
  R->bLastGood = Whole == Read->Count;
  if (R->bProbe || FailedAsGone(R, R->bLastGood)) return;
  KEPT_READ Kept = {Read->Sector, Read->Count, Whole, Read->Data, 0,
                    Read->Count == 1 ? kMapBadSector : kMapNonScraped};
  R->Rescued += KeepReadQueued(R->Run, R->Writer, &Kept);
  // For the time to go, before the text: a good read's sectors are '+' once
  // their write returns, some reads later; a failed read's statuses are set
  // at once.
  R->SectorsLeft -= R->bLastGood ? R->LeftBefore
                                 : R->LeftBefore - CountMapSectors(R->Run->Record, Read->Sector,
                                                                   Read->Count, "*/");
}

// The progress text at the read at Sector, with the counts as they stand.
void FormatRescueText(const RESCUE* R, int64_t Sector, char* Text, size_t Size) {
  const DRIVE_RUN* Run = R->Run;
  // Time to go: the reads still ahead, failed ones included, at the pace
  // of the reads so far; the retry passes asked for read the bad sectors
  // again, those found so far and those still to be found.
  int64_t RetryReads = 0;
  if (R->Retries != 0) {
    int64_t Bad = CountMapStatus(Run->Record, "-");
    uint32_t PassesAhead = R->RetryPass != 0 ? R->Retries - R->RetryPass : R->Retries;
    RetryReads = (R->RetryPass != 0 ? R->Work - R->WorkDone : 0) + (int64_t)PassesAhead * Bad;
  }
  int64_t Untried = R->Untrimmed < 0 ? R->SectorsLeft : R->Untrimmed;
  if (Untried > R->SectorsLeft) Untried = R->SectorsLeft;
  double SecondsLeft = RescueSecondsLeft(&R->Pace, Untried, R->Untrimmed >= 0,
                                         R->SectorsLeft - Untried, RetryReads, Run->Frequency);
  int Minutes = TruncateToInt(SecondsLeft / 60.0);
  int Seconds = TruncateToInt(std::fmod(SecondsLeft, 60.0));
  uint64_t Rescued = (uint64_t)R->Rescued;
  if (R->RetryPass != 0)
    RetryProgressText(Text, Size, R->RetryPass, R->RetryPasses, (uint64_t)Sector,
                      (uint64_t)R->Total, (uint64_t)(R->Work - R->WorkDone), Rescued, Minutes,
                      Seconds);
  else
    RescueProgressText(Text, Size, R->Phase, (uint64_t)Sector, (uint64_t)R->Total,
                       (uint64_t)R->CylindersLeft, Rescued, Minutes, Seconds);
}

// A text is shown for the first read of a phase, then once a tenth of a
// second of reads has passed since the last one (every read without a
// clock); the rest only update the state, which ShowLastRescueText shows at
// the end.
bool TextDue(const RESCUE* R) {
  return !R->bPhaseShown || R->Run->Frequency <= 0 ||
         R->TicksSinceText >= R->Run->Frequency / kTextsPerSecond;
}

void ReportRead(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
  RESCUE* R = (RESCUE*)Context;
  const DRIVE_RUN* Run = R->Run;
  R->PhaseTicks += Read->Ticks;
  CountRescueRead(&R->Pace, Read->Count, R->bLastGood, R->bInside && !R->bProbe, Read->Ticks);
  // The writes finished since the last read are marked before a save can
  // come due.
  R->Rescued += TakeWrittenReads(Run, R->Writer, 0);
  TickMapfile(Run->Mapfile, Read->Ticks, Read->Sector + (int64_t)Read->Count);
  if (R->bProbe) return;
  R->WorkDone += Read->Count;
  if (R->WorkDone > R->Work) R->WorkDone = R->Work;
  // The cylinders left, counted again when the read moved to another
  // cylinder, but at most every kReadsPerCount reads: a count walks the
  // whole record.
  const int64_t PerCylinder = (int64_t)Run->Plan->SectorsPerRead;
  int64_t Cylinder = Read->Sector / PerCylinder;
  R->ReadsSinceCount++;
  if (R->CylinderShown < 0 ||
      (Cylinder != R->CylinderShown && R->ReadsSinceCount >= kReadsPerCount)) {
    R->CylinderShown = Cylinder;
    R->ReadsSinceCount = 0;
    R->CylindersLeft = (int64_t)CountMapUnits(Run->Record, PerCylinder, "*/");
  }
  R->bPhaseRead = 1;
  R->LastSector = Read->Sector;
  R->TicksSinceText += Read->Ticks;
  if (!TextDue(R)) return;
  FormatRescueText(R, Read->Sector, Text, Size);
  snprintf(R->TextShown, sizeof(R->TextShown), "%s", Text);
  R->TicksSinceText = 0;
  R->bPhaseShown = 1;
}

// One read through the pass; 0 when the pass refused it.
PASS_RESULT ReadOnce(RESCUE* R, int64_t First, DWORD Count) {
  PASS_RANGE Range = {First, (int64_t)Count, Count};
  return RunPass(&R->Pass, &Range, 1);
}

// After a row of failed reads: does the drive still answer? Reads of
// sectors far apart (passes/rescue_stop.h) until one reads. 0 when none
// does, or when no sector ever read, with R->End set; else 1, with the row
// forgotten and the phase told it may skip ahead.
int StillAnswers(RESCUE* R, int64_t Near) {
  // The sectors read lately count among those that read before.
  SettleRescueWrites(R);
  int64_t Sectors[kProbePlaces];
  int64_t FirstRead;
  size_t Count = ProbeSectors(R->Run->Record, R->Total, Near, Sectors, &FirstRead);
  if (Count == 0) {
    R->End = RESCUE_NEVER_READ;
    return 0;
  }
  for (size_t K = 0; K < Count; K++) {
    R->bProbe = 1;
    PASS_RESULT Result = ReadOnce(R, Sectors[K], 1);
    R->bProbe = 0;
    if (Result == PASS_REFUSED) {
      R->End = RESCUE_REFUSED;
      return 0;
    }
    if (R->bLastGood) {
      if (R->Undo != NULL) ForgetFailedReads(R->Undo);
      R->bSkipAhead = 1;
      if (Result == PASS_STOPPED) {
        R->End = RESCUE_KEY;
        return 0;
      }
      return 1;
    }
    if (FailedAsGone(R, 0)) {
      R->End = RESCUE_DRIVE_GONE;
      R->EndError = R->LastError;
      R->EndSector = Sectors[K];
      return 0;
    }
    if (Result == PASS_STOPPED) {
      R->End = RESCUE_KEY;
      return 0;
    }
  }
  R->End = RESCUE_NO_ANSWER;
  R->EndSector = FirstRead;
  return 0;
}

}  // namespace

void InitRescue(RESCUE* R, const DRIVE_RUN* Run) {
  memset(R, 0, sizeof(*R));
  R->Run = Run;
  R->Total = Run->Plan->TotalSectors;
  R->PerTrack = Run->Drive->SectorsPerTrack;
  R->Pass.Drive = Run->Drive;
  R->Pass.Buffer = Run->Plan->ReadBuffer;
  R->Pass.BufferSectors = Run->Plan->SectorsPerRead;
  R->Pass.OddBuffer = NULL;
  R->Pass.Keep = KeepRescueRead;
  R->Pass.Report = ReportRead;
  R->Pass.Context = R;
  R->CylinderShown = -1;
  R->PlusAtStart = CountMapStatus(Run->Record, "+");
  R->SectorsLeft = CountMapStatus(Run->Record, "*/");
  R->Untrimmed = -1;
  InitRescuePace(&R->Pace);
  R->Writer = StartImageWriter(Run->Dump, Run->Mapfile, Run->Drive->BytesPerSector);
}

void EndRescueWrites(RESCUE* R) {
  R->Rescued += StopWrittenReads(R->Run, R->Writer);
  R->Writer = NULL;
}

void ShowLastRescueText(RESCUE* R) {
  if (!R->bPhaseRead) return;
  char Text[kProgressTextSize];
  FormatRescueText(R, R->LastSector, Text, sizeof(Text));
  if (strcmp(Text, R->TextShown) == 0) return;
  ShowProgressText(Text);
  snprintf(R->TextShown, sizeof(R->TextShown), "%s", Text);
}

void SettleRescueWrites(RESCUE* R) { R->Rescued += TakeWrittenReads(R->Run, R->Writer, 1); }

void BeginPhase(RESCUE* R, const char* Phase, int64_t Work) {
  SettleRescueWrites(R);
  ShowLastRescueText(R);
  R->bPhaseRead = 0;
  R->Phase = Phase;
  R->RetryPass = 0;
  R->Work = Work;
  R->WorkDone = 0;
  R->PhaseTicks = 0;
  R->CylinderShown = -1;
  R->bPhaseShown = 0;
}

void BeginRetryPass(RESCUE* R, uint32_t Pass, uint32_t Passes, int64_t Work) {
  BeginPhase(R, NULL, Work);
  R->RetryPass = Pass;
  R->RetryPasses = Passes;
}

READ_RESULT ReadPiece(RESCUE* R, int64_t First, DWORD Count) {
  if (R->End != RESCUE_RUNNING) return READ_END;
  if (R->Undo != NULL) NoteBeforeRead(R->Undo, R->Run->Record, First, Count);
  R->LeftBefore = CountMapSectors(R->Run->Record, First, Count, "*/");
  PASS_RESULT Result = ReadOnce(R, First, Count);

  if (Result == PASS_REFUSED) {
    R->End = RESCUE_REFUSED;
    return READ_END;
  }
  BOOL bGood = R->bLastGood;
  if (bGood) {
    R->FailuresInRow = 0;
    if (R->Undo != NULL) ForgetFailedReads(R->Undo);
  } else {
    R->FailuresInRow++;
    R->FailedReads++;
    if (R->Undo != NULL) KeepFailedRead(R->Undo);
    if (FailedAsGone(R, bGood)) {
      R->End = RESCUE_DRIVE_GONE;
      R->EndError = R->LastError;
      R->EndSector = First;
      return READ_END;
    }
  }
  if (Result == PASS_STOPPED) {
    R->End = RESCUE_KEY;
    return READ_END;
  }
  if (!bGood && R->FailuresInRow % kFailuresBeforeProbe == 0 && !StillAnswers(R, First))
    return READ_END;
  return bGood ? READ_GOOD : READ_FAILED;
}

int64_t TrackEnd(const RESCUE* R, int64_t Sector) {
  int64_t End = (Sector / (int64_t)R->PerTrack + 1) * (int64_t)R->PerTrack;
  return End < R->Total ? End : R->Total;
}

char StatusAt(const RESCUE* R, int64_t Sector) { return MapStatusAt(R->Run->Record, Sector); }
