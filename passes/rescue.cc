#include "passes/rescue.h"

#include <cstring>

#include "print/last_error.h"
#include "print/output.h"
#include "log/lines.h"
#include "passes/rescue_phases.h"

namespace {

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

// The line of an early end; the summary goes below it (or below the last
// progress text).
void PrintEnd(const RESCUE* R) {
  switch (R->End) {
    case RESCUE_KEY:
      PrintText(RescueAbortingLine());
      break;
    case RESCUE_DRIVE_GONE:
      PrintWithError(R->EndError, DriveGoneText((uint64_t)R->EndSector).c_str());
      break;
    case RESCUE_NO_ANSWER:
      PrintText(DriveFailsReadSectorLine((uint64_t)R->EndSector));
      break;
    case RESCUE_NEVER_READ:
      PrintText(DriveNeverReadLine(R->FailedReads));
      break;
    default:
      PrintText(std::string(kProgressLineEnd));
      break;
  }
}

// A phase ends: the mapfile says what comes next (at the first sector it
// will try) and is saved.
void SavePhase(const DRIVE_RUN* Run, char Status, const char* Phase, const char* Set) {
  MAPFILE* Map = Run->Mapfile;
  if (Map == NULL) return;
  MAP_RANGE Next;
  int64_t Sector = FindMapRange(Run->Record, 0, Set, &Next) ? Next.First : Map->Sector;
  SetMapfilePhase(Map, Status, Phase, Sector);
  SaveMapfile(Map);
}

// The phases in order, each followed by a save; 0 when one ended the rescue.
int RunPhases(RESCUE* R, uint32_t Retries) {
  const DRIVE_RUN* Run = R->Run;
  SetMapfilePhase(Run->Mapfile, kMapNonTrimmed, kRescueTracksPhase,
                  Run->Mapfile != NULL ? Run->Mapfile->Sector : 0);
  if (!TrackPhase(R)) return 0;
  SavePhase(Run, kMapNonTrimmed, kRescueBackPhase, "*");
  if (!BackwardTrackPhase(R)) return 0;
  SavePhase(Run, kMapNonTrimmed, kRescueSkippedPhase, "*");
  int bFound = 0;
  if (!SkippedPhase(R, &bFound)) return 0;
  if (bFound) {
    SavePhase(Run, kMapNonTrimmed, kRescueBackPhase, "*");
    if (!BackwardTrackPhase(R)) return 0;
  }
  SavePhase(Run, kMapNonScraped, kRescueSectorsPhase, "*/");
  if (!SectorPhase(R)) return 0;
  for (uint32_t Pass = 1; Pass <= Retries && CountMapStatus(Run->Record, "-") != 0; Pass++) {
    SavePhase(Run, kMapBadSector, "Retrying", "-");
    if (!RetryPhase(R, Pass, Retries)) return 0;
  }
  return 1;
}

// What the mapfile says after the rescue: finished, or why it ended. Saves.
void MapfileAfterRescue(MAPFILE* Map, const RESCUE* R) {
  if (Map == NULL) return;
  if (R->End == RESCUE_KEY)
    SetMapfilePhase(Map, kMapNonTrimmed,
                    GetStopSignal() != 0 ? "Rescue stopped by a signal" : "Rescue stopped by a key",
                    Map->Sector);
  else if (R->End == RESCUE_DRIVE_GONE)
    SetMapfilePhase(Map, kMapNonTrimmed, "Rescue stopped: the drive is gone", Map->Sector);
  else if (R->End != RESCUE_RUNNING)
    SetMapfilePhase(Map, kMapNonTrimmed, "Rescue stopped: the drive does not answer",
                    Map->Sector);
  else
    SetMapfilePhase(Map, kMapFinished, "Finished", Map->Sector);
  SaveMapfile(Map);
}

}  // namespace

int RescueWanted(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan) {
  // A stop request that came after the scan's last read stops the run before
  // the pass begins.
  return !Scan->bAborted && CountMapStatus(Run->Record, "*/-") != 0 && GetStopSignal() == 0;
}

void RescueFailedCylinders(const DRIVE_RUN* Run, const SCAN_TOTALS* Scan, uint32_t Retries,
                           RESCUE_SUMMARY* Summary) {
  memset(Summary, 0, sizeof(*Summary));
  if (!RescueWanted(Run, Scan) || Run->Plan->ReadBuffer == NULL) return;
  const int64_t PerCylinder = (int64_t)Run->Plan->SectorsPerRead;
  Summary->FailedCylinders = CountMapUnits(Run->Record, PerCylinder, "*/-");
  PrintText(RescueHeadingLine(Summary->FailedCylinders));

  RESCUE R;
  RESCUE_UNDO Undo;
  InitRescue(&R, Run);
  R.Undo = &Undo;
  R.Retries = Retries;
  RunPhases(&R, Retries);
  EndRescueWrites(&R);
  // The failures of a drive that went away say nothing of its sectors.
  if (R.End == RESCUE_DRIVE_GONE || R.End == RESCUE_NO_ANSWER || R.End == RESCUE_NEVER_READ)
    RevertLastFailures(&Undo, Run->Record);
  ShowLastRescueText(&R);
  PrintEnd(&R);
  Summary->bStopped = R.End == RESCUE_KEY;
  Summary->bDriveGone = R.End != RESCUE_RUNNING && R.End != RESCUE_KEY;
  Summary->SectorsRescued = (uint64_t)(CountMapStatus(Run->Record, "+") - R.PlusAtStart);
  Summary->SectorsUnreadable = (uint64_t)CountMapStatus(Run->Record, "-");
  Summary->CylindersNotReached = CountMapUnits(Run->Record, PerCylinder, "*/");
  PrintSummary(Run->Record, Summary);
  MapfileAfterRescue(Run->Mapfile, &R);
}
