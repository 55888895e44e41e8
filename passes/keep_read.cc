#include "passes/keep_read.h"

namespace {

// The sectors of Read that did not arrive take its failure status; returns
// the whole sectors that did.
DWORD MarkFailed(const DRIVE_RUN* Run, const KEPT_READ* Read) {
  DWORD Arrived = Read->Arrived < Read->Count ? Read->Arrived : Read->Count;
  if (Arrived < Read->Count && Read->FailedStatus != '\0')
    MarkMapRange(Run->Record, Read->Sector + Arrived, Read->Count - Arrived, Read->FailedStatus);
  return Arrived;
}

typedef struct _WRITTEN {
  const DRIVE_RUN* Run;
  int64_t Plus;  // sectors made '+'
} WRITTEN;

void NoteWritten(void* Context, int64_t First, int64_t Count, const DUMP_WRITE* Write) {
  WRITTEN* Written = (WRITTEN*)Context;
  CountDumpWrite(Written->Run->Dump, Write);
  Written->Plus += MarkWritten(Written->Run->Record, First, Count, Write->bWritten);
}

}  // namespace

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
  DWORD Arrived = MarkFailed(Run, Read);
  DWORD Bytes = Read->WriteBytes > Arrived * Bps ? Read->WriteBytes : Arrived * Bps;
  if (Bytes == 0) return 0;
  DUMP_FILE* Dump = Run->Dump;
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE)
    return MarkWritten(Run->Record, Read->Sector, Arrived, 1);
  int bWritten = WriteDumpCylinder(Dump, Read->Data, Bytes, (uint64_t)Read->Sector * Bps);
  return MarkWritten(Run->Record, Read->Sector, Arrived, bWritten);
}

int64_t KeepReadQueued(const DRIVE_RUN* Run, IMAGE_WRITER* Writer, const KEPT_READ* Read) {
  if (Writer == NULL) return KeepRead(Run, Read);
  DWORD Arrived = MarkFailed(Run, Read);
  if (Arrived != 0) QueueImageWrite(Writer, Read->Sector, Arrived, Read->Data);
  return 0;
}

int64_t TakeWrittenReads(const DRIVE_RUN* Run, IMAGE_WRITER* Writer, int bSettle) {
  if (Writer == NULL) return 0;
  WRITTEN Written = {Run, 0};
  if (bSettle)
    SettleImageWriter(Writer, NoteWritten, &Written);
  else
    TakeImageWrites(Writer, NoteWritten, &Written);
  return Written.Plus;
}

int64_t StopWrittenReads(const DRIVE_RUN* Run, IMAGE_WRITER* Writer) {
  if (Writer == NULL) return 0;
  WRITTEN Written = {Run, 0};
  StopImageWriter(Writer, NoteWritten, &Written);
  return Written.Plus;
}
