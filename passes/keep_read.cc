#include "passes/keep_read.h"

int64_t MarkWritten(MAP_RECORD* Record, int64_t First, int64_t Count, int bWritten) {
  if (!bWritten || Count <= 0) return 0;
  // Counted as it changes: a count of the whole record per read would cost
  // as much as its marks on a drive with many bad areas.
  int64_t Before = CountMapSectors(Record, First, Count, "+");
  MarkMapRange(Record, First, Count, kMapFinished);
  return CountMapSectors(Record, First, Count, "+") - Before;
}

int64_t KeepRead(const DRIVE_RUN* Run, const KEPT_READ* Read) {
  const DWORD Bps = Run->Drive->BytesPerSector;
  DWORD Arrived = Read->Arrived < Read->Count ? Read->Arrived : Read->Count;
  if (Arrived < Read->Count && Read->FailedStatus != '\0')
    MarkMapRange(Run->Record, Read->Sector + Arrived, Read->Count - Arrived, Read->FailedStatus);
  DWORD Bytes = Read->WriteBytes > Arrived * Bps ? Read->WriteBytes : Arrived * Bps;
  if (Bytes == 0) return 0;
  DUMP_FILE* Dump = Run->Dump;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE)
    return MarkWritten(Run->Record, Read->Sector, Arrived, 1);
  int bWritten = WriteDumpCylinder(Dump, Read->Data, Bytes, (uint64_t)Read->Sector * Bps);
  return MarkWritten(Run->Record, Read->Sector, Arrived, bWritten);
}
