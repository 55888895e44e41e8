#include "passes/scan_plan.h"

#include "print/output.h"
#include "log/lines.h"

namespace {

// A read unit that cannot be expressed in one 32-bit transfer, or that would
// never advance, ends the run before anything is read. Returns 1 when the
// drive can be read, 0 after printing why not.
int IsReadableUnit(const DRIVE_INFO* Drive, int64_t TotalSectors) {
  uint64_t Sectors = (uint64_t)Drive->SectorsPerTrack * (uint64_t)Drive->TracksPerCylinder;
  uint64_t Limit = 0xFFFFFFFFull;
  if (Drive->BytesPerSector != 0 && Sectors > Limit / Drive->BytesPerSector) {
    PrintText(CylinderTooLargeLine(Sectors, (uint32_t)Drive->BytesPerSector));
    return 0;
  }
  // The DOS call moves at most 65535 sectors: every read of a larger
  // cylinder would be refused and counted as a bad track of a sound drive.
  if (!Drive->bIsNT && Sectors > 0xFFFFu && TotalSectors > 0) {
    PrintText(CylinderBeyondDosCallLine(Sectors));
    return 0;
  }
  if (Sectors == 0 && TotalSectors > 0) {
    PrintText(ZeroSectorsPerCylinderLine());
    return 0;
  }
  return 1;
}

}  // namespace

int PlanScan(const DRIVE_INFO* Drive, SCAN_PLAN* Plan) {
  Plan->SectorsPerRead = Drive->SectorsPerTrack * Drive->TracksPerCylinder;
  Plan->BytesPerRead = Plan->SectorsPerRead * Drive->BytesPerSector;
  // A zero sector size leaves nothing to read rather than dividing by it.
  Plan->TotalSectors =
      Drive->BytesPerSector ? Drive->TotalBytes / (int64_t)Drive->BytesPerSector : 0;
  Plan->ReadBuffer = NULL;
  if (!IsReadableUnit(Drive, Plan->TotalSectors)) return 0;

  if (Plan->BytesPerRead != 0) {
    Plan->ReadBuffer = (unsigned char*)VirtualAlloc(NULL, Plan->BytesPerRead,
                                                    MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (Plan->ReadBuffer == NULL) {
      PrintText(NoReadBufferLine((uint32_t)Plan->BytesPerRead));
      return 0;
    }
  }
  return 1;
}

void FreeScanPlan(SCAN_PLAN* Plan) {
  if (Plan->ReadBuffer != NULL) VirtualFree(Plan->ReadBuffer, 0, MEM_RELEASE);
  Plan->ReadBuffer = NULL;
}
