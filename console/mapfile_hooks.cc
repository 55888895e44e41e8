/*
 * Translates what the scan and the rescue pass report into mapfile statuses and phases; each
 * end-of-pass function sets the phase before saving, so the saved status line already shows it.
 */
#include "console/mapfile_hooks.h"

namespace {

char StatusOf(unsigned char State, BOOL bWritten) {
  switch (State) {
    case RESCUE_READ:
      // Read but not in the image: still a failed cylinder.
      return bWritten ? kMapFinished : kMapNonTrimmed;
    case RESCUE_UNREADABLE:
      return kMapBadSector;
    default:
      return kMapNonScraped;
  }
}

}  // namespace

void MapfileAfterScan(MAPFILE* Map, const SCAN* Scan) {
  if (Map == NULL) return;
  const CYLINDER_RANGES* Failed = &Scan->Totals.FailedCylinders;
  // Tested first because a stopped scan may also have failed cylinders, and the stop must win.
  if (Scan->Totals.bAborted)
    SetMapfilePhase(Map, kMapNonTried, "Stopped by a key", Map->Sector);
  else if (Failed->Count != 0)
    SetMapfilePhase(Map, kMapNonTrimmed, "Rescuing failed cylinders",
                    Failed->Ranges[0].First * (int64_t)Scan->Plan.SectorsPerRead);
  else
    SetMapfilePhase(Map, kMapFinished, "Finished", Map->Sector);
  SaveMapfile(Map);
}

void MapRescuedCylinder(void* Context, const RESCUE_CYLINDER* Cylinder) {
  MAPFILE* Map = (MAPFILE*)Context;
  if (Map == NULL) return;
  // Neighbouring sectors of equal state become one mark: states read, read, unreadable, read give
  // runs of 2, 1 and 1.
  for (DWORD I = 0; I < Cylinder->Sectors;) {
    DWORD End = I + 1;
    while (End < Cylinder->Sectors && Cylinder->State[End] == Cylinder->State[I]) End++;
    MarkMapfile(Map, Cylinder->FirstSector + I, End - I,
                StatusOf(Cylinder->State[I], Cylinder->bWritten));
    I = End;
  }
  // Cylinder->Ticks is the pass's running total, so only the growth counts: totals of 100, then
  // 250, add 150.
  TickMapfile(Map, Cylinder->Ticks - Map->PassTicks, Cylinder->FirstSector + Cylinder->Sectors);
  Map->PassTicks = Cylinder->Ticks;
}

void MapfileAfterRescue(MAPFILE* Map, const RESCUE_SUMMARY* Summary) {
  // Without failed cylinders the phase set after the scan stands.
  if (Map == NULL || Summary->FailedCylinders == 0) return;
  if (Summary->bStopped)
    SetMapfilePhase(Map, kMapNonTrimmed, "Rescue stopped by a key", Map->Sector);
  else
    SetMapfilePhase(Map, kMapFinished, "Finished", Map->Sector);
  SaveMapfile(Map);
}
