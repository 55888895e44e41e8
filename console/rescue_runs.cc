/*
 * Merges adjoining sector ranges in one open run, which is stored or merely counted once a gap or
 * the final close ends it.
 */
#include "console/rescue_runs.h"

namespace {

void Close(SECTOR_RUNS* Runs) {
  if (!Runs->bOpen) return;
  if (Runs->ShownCount < kShownRuns)
    Runs->Shown[Runs->ShownCount++] = Runs->Open;
  else
    Runs->More++;
  Runs->bOpen = 0;
}

}  // namespace

void InitSectorRuns(SECTOR_RUNS* Runs) {
  Runs->ShownCount = 0;
  Runs->More = 0;
  Runs->Open.First = 0;
  Runs->Open.Last = 0;
  Runs->bOpen = 0;
}

void AddSectorRun(SECTOR_RUNS* Runs, int64_t First, int64_t Last) {
  // With 5 to 7 open, 8 to 9 extends it to 5 to 9.
  if (Runs->bOpen && Runs->Open.Last + 1 == First) {
    Runs->Open.Last = Last;
    return;
  }
  Close(Runs);
  Runs->Open.First = First;
  Runs->Open.Last = Last;
  Runs->bOpen = 1;
}

void CloseSectorRuns(SECTOR_RUNS* Runs) { Close(Runs); }
