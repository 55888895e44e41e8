#include "image/mapfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/mapfile_name.h"
#include "print/last_error.h"
#include "print/output.h"
#include "log/lines.h"
#include "log/mapfile_lines.h"
#include "record/mapfile_text.h"

namespace {

// The text goes out in pieces of this size, so a save needs no more memory
// however many blocks the record holds.
const size_t kChunk = 64 * 1024;

char* Joined(const char* A, const char* B) {
  size_t Length = strlen(A) + strlen(B);
  char* Out = (char*)malloc(Length + 1);
  if (Out == NULL) return NULL;
  strcpy(Out, A);
  strcat(Out, B);
  return Out;
}

MAP_TIME TimeOf(const SYSTEMTIME& T) {
  MAP_TIME Out = {T.wYear, T.wMonth, T.wDay, T.wHour, T.wMinute, T.wSecond};
  return Out;
}

// The text on its way to the file: gathered in Buffer, written whenever it
// is full.
typedef struct _CHUNKS {
  HANDLE hFile;
  size_t Used;
  BOOL bOk;  // every write so far took all its bytes
} CHUNKS;

char Buffer[kChunk];

void WriteChunk(CHUNKS* Out) {
  DWORD Written = 0;
  if (!WriteFile(Out->hFile, Buffer, (DWORD)Out->Used, &Written, NULL) || Written != Out->Used)
    Out->bOk = 0;
  Out->Used = 0;
}

void AddText(CHUNKS* Out, const std::string& Text) {
  for (size_t Done = 0; Done < Text.size() && Out->bOk;) {
    size_t Part = Text.size() - Done;
    if (Part > kChunk - Out->Used) Part = kChunk - Out->Used;
    memcpy(Buffer + Out->Used, Text.data() + Done, Part);
    Out->Used += Part;
    Done += Part;
    if (Out->Used == kChunk) WriteChunk(Out);
  }
}

// Writes the whole mapfile to a fresh file and puts it in the mapfile's
// place (ReplaceWithFreshFileA). Returns 1, or 0 with the failing call's last
// error, the fresh file's name (if one was made) left in TempName.
int WriteAndReplace(const MAPFILE* Map, const MAPFILE_SNAPSHOT* Snapshot) {
  const MAP_RECORD* Record = Snapshot->Record;
  // A fresh name each time, created exclusively: nothing left at any name
  // beside the mapfile (a link, a device, a FIFO) is ever written through.
  Map->TempName[0] = '\0';
  HANDLE hTemp = CreateFreshFileA(Map->Name, Map->TempName, FRESH_NAME_MAX);
  if (hTemp == INVALID_HANDLE_VALUE) {
    Map->TempName[0] = '\0';
    return 0;
  }
  SYSTEMTIME Now;
  GetLocalTime(&Now);
  CHUNKS Out = {hTemp, 0, 1};
  AddText(&Out, MapfileHeading(Map->CommandLine, TimeOf(Map->Start), TimeOf(Now),
                                Snapshot->Phase, Map->Identity, Map->ImageIdentity));
  AddText(&Out, MapfileStatusLines(Snapshot->Sector * (int64_t)Record->SectorSize,
                                   Snapshot->Status, 1));
  AddText(&Out, MapfileBlocksHeading());
  for (size_t I = 0; I < Record->Count; I++)
    AddText(&Out, MapfileBlockLine(GetMapBlock(Record, I)));
  if (Out.bOk && Out.Used != 0) WriteChunk(&Out);
  if (!Out.bOk) {
    DWORD Error = GetLastError();
    CloseHandle(hTemp);
    SetLastError(Error);
    return 0;
  }
  return ReplaceWithFreshFileA(hTemp, Map->TempName, Map->Name, NULL);
}

// The status line and the record as they stand, the record itself (for a
// save made at once).
MAPFILE_SNAPSHOT LiveSnapshot(const MAPFILE* Map) {
  MAPFILE_SNAPSHOT Snapshot;
  memset(&Snapshot, 0, sizeof(Snapshot));
  Snapshot.Record = Map->Record;
  Snapshot.Sector = Map->Sector;
  Snapshot.Status = Map->Status;
  Snapshot.Phase = Map->Phase;
  return Snapshot;
}

// The same with a copy of the record, for a save made elsewhere. False
// without memory for it.
bool CopySnapshot(const MAPFILE* Map, MAPFILE_SNAPSHOT* Snapshot) {
  *Snapshot = LiveSnapshot(Map);
  MAP_RECORD* Copy = &Snapshot->Copy;
  *Copy = *Map->Record;
  Copy->Marks = (MAP_MARK*)malloc(Copy->Count * sizeof(MAP_MARK));
  if (Copy->Marks == NULL) return false;
  memcpy(Copy->Marks, Map->Record->Marks, Copy->Count * sizeof(MAP_MARK));
  Copy->Capacity = Copy->Count;
  Snapshot->Record = Copy;
  return true;
}

// The next save comes after kReadsPerSaveTime times this one's Ticks of
// reading, and not before kSecondsPerSave.
void PaceSaves(MAPFILE* Map, int64_t Ticks) {
  if (Map->TicksAtLeast == 0) return;
  Map->TicksBudget = Ticks > 0 && Ticks <= INT64_MAX / kReadsPerSaveTime
                         ? Ticks * kReadsPerSaveTime
                         : (Ticks > 0 ? INT64_MAX : 0);
  Map->TicksPerSave = Map->TicksAtLeast;
  if (Ticks > 0 && Ticks <= INT64_MAX / kReadsPerSaveTime &&
      Ticks * kReadsPerSaveTime > Map->TicksPerSave)
    Map->TicksPerSave = Ticks * kReadsPerSaveTime;
}

}  // namespace

void InitMapfile(MAPFILE* Map) {
  memset(Map, 0, sizeof(*Map));
  Map->Status = kMapNonTried;
  Map->Phase = "Scanning";
}

int OpenMapfile(MAPFILE* Map, DUMP_FILE* Dump, int argc, char** argv) {
  if ((Dump->hDumpFile == INVALID_HANDLE_VALUE && !Dump->bCreateLater) || Dump->Name == NULL)
    return 0;
  // A pipe or a character device keeps nothing that a mapfile could vouch
  // for or that could be finished later. An image still to be made will be
  // a file.
  DWORD Kind = Dump->bCreateLater ? IMAGE_KIND_FILE : GetImageKind(Dump->hDumpFile);
  if (Kind == 0) Kind = IMAGE_KIND_FILE;  // as before the kind could be told
  if (Kind == IMAGE_KIND_STREAM) {
    PrintText(NoMapfileLine(Dump->Name));
    return 0;
  }
  std::string Command;
  for (int I = 0; I < argc; I++) Command += std::string(I ? " " : "") + argv[I];
  Map->Name = MapfileNameFor(Dump->Name, Kind);
  Map->TempName = (char*)calloc(FRESH_NAME_MAX, 1);
  Map->CommandLine = Joined(Command.c_str(), "");
  if (Map->Name == NULL || Map->TempName == NULL || Map->CommandLine == NULL) {
    FreeMapfile(Map);
    return 0;
  }
  Map->Dump = Dump;
  GetLocalTime(&Map->Start);
  PrintText(MapfileModeLine(Map->Name));
  return 1;
}

int SetMapfileIdentity(MAPFILE* Map, const char* Identity) {
  if (Map == NULL || Map->Name == NULL || Identity[0] == '\0') return 0;
  free(Map->Identity);
  Map->Identity = Joined(Identity, "");
  return Map->Identity != NULL;
}

int SetMapfileImageIdentity(MAPFILE* Map, const char* Identity) {
  if (Map == NULL || Map->Name == NULL || Identity[0] == '\0') return 0;
  free(Map->ImageIdentity);
  Map->ImageIdentity = Joined(Identity, "");
  return Map->ImageIdentity != NULL;
}

void StartMapfile(MAPFILE* Map, const MAP_RECORD* Record, int64_t Frequency) {
  if (Map == NULL || Map->Name == NULL) return;
  Map->Record = Record;
  Map->bStarted = 1;
  Map->TicksAtLeast = Frequency > 0 ? Frequency * kSecondsPerSave : 0;
  Map->TicksPerSave = Map->TicksAtLeast;
  SetMapfilePhase(Map, kMapNonTried, "Scanning", 0);
  SaveMapfile(Map);
}

void SetMapfilePhase(MAPFILE* Map, char Status, const char* Phase, int64_t Sector) {
  if (Map == NULL) return;
  Map->Status = Status;
  Map->Phase = Phase;
  Map->Sector = Sector;
}

int MapfileSaveDue(const MAPFILE* Map, int64_t Ticks) {
  if (Map == NULL || !Map->bStarted || Map->TicksPerSave == 0 || Ticks <= 0) return 0;
  return Map->TicksSinceSave + Ticks >= Map->TicksPerSave && !Map->bSaveInFlight;
}

void TickMapfile(MAPFILE* Map, int64_t Ticks, int64_t Sector) {
  if (Map == NULL || !Map->bStarted) return;
  Map->Sector = Sector;
  int bDue = MapfileSaveDue(Map, Ticks);
  if (Map->TicksPerSave == 0 || Ticks <= 0) return;
  Map->TicksSinceSave += Ticks;
  if (bDue && Map->Record->Changes != Map->ChangesSaved) SaveMapfile(Map);
}

void UrgeMapfileSave(MAPFILE* Map) {
  if (Map == NULL || !Map->bStarted || Map->TicksAtLeast == 0) return;
  if (Map->TicksSinceSave > 0 && Map->TicksSinceSave >= Map->TicksBudget && !Map->bSaveInFlight)
    SaveMapfile(Map);
}

void NoteMapfileHoldsRecord(MAPFILE* Map, const MAP_RECORD* Record) {
  if (Map == NULL || Map->Name == NULL) return;
  Map->Held = Record;
  Map->HeldChanges = Record->Changes;
}

int SaveMapfile(MAPFILE* Map) {
  if (Map == NULL || !Map->bStarted || Map->bFrozen) return 0;
  // Nothing changed since NAME.map was read: it holds all there is to say.
  if (Map->Held != NULL) {
    if (Map->Held == Map->Record && Map->Record->Changes == Map->HeldChanges) return 1;
    Map->Held = NULL;
  }
  Map->TicksSinceSave = 0;
  Map->ChangesSaved = Map->Record->Changes;
  if (Map->Saver != NULL) {
    // What this thread spends on a save made elsewhere is the copy: the
    // next one is paced by that.
    LARGE_INTEGER Before, After;
    QueryPerformanceCounter(&Before);
    MAPFILE_SNAPSHOT* Snapshot = (MAPFILE_SNAPSHOT*)malloc(sizeof(MAPFILE_SNAPSHOT));
    if (Snapshot != NULL && CopySnapshot(Map, Snapshot)) {
      QueryPerformanceCounter(&After);
      PaceSaves(Map, After.QuadPart - Before.QuadPart);
      Map->bSaveInFlight = 1;
      Map->Saver(Map->SaverContext, Snapshot);
      return 1;
    }
    // No memory for a copy: the next save tries again.
    free(Snapshot);
    Map->ChangesSaved = Map->Record->Changes - 1;
    return 0;
  }
  MAPFILE_SNAPSHOT Snapshot = LiveSnapshot(Map);
  MAPFILE_SAVED Saved;
  SaveMapfileSnapshot(Map, &Snapshot, &Saved);
  Map->bSaveInFlight = 1;
  NoteMapfileSaved(Map, &Saved);
  PaceSaves(Map, Saved.Ticks);
  return Saved.Result == MAPFILE_SAVED_OK;
}

void SetMapfileSaver(MAPFILE* Map, void (*Saver)(void* Context, MAPFILE_SNAPSHOT* Snapshot),
                     void* Context) {
  if (Map == NULL) return;
  Map->Saver = Saver;
  Map->SaverContext = Context;
}

void SaveMapfileSnapshot(MAPFILE* Map, const MAPFILE_SNAPSHOT* Snapshot, MAPFILE_SAVED* Out) {
  LARGE_INTEGER Before, After;
  QueryPerformanceCounter(&Before);
  Out->ErrorLine[0] = '\0';
  // Once a flush failed, no later one can vouch for what was lost: the
  // failure is sticky, whatever a later flush says.
  if (!FlushDumpFile(Map->Dump) || Map->Dump->bFlushFailed) {
    Out->Result = MAPFILE_FROZEN;
  } else if (WriteAndReplace(Map, Snapshot)) {
    Out->Result = MAPFILE_SAVED_OK;
  } else {
    Out->Result = MAPFILE_SAVE_FAILED;
    snprintf(Out->ErrorLine, sizeof(Out->ErrorLine), "%s",
             LastErrorLineOf(GetLastError()).c_str());
    if (Map->TempName[0] != '\0') DeleteFileA(Map->TempName);
  }
  QueryPerformanceCounter(&After);
  Out->Ticks = After.QuadPart - Before.QuadPart;
}

void NoteMapfileSaved(MAPFILE* Map, const MAPFILE_SAVED* Saved) {
  if (Map == NULL) return;
  Map->bSaveInFlight = 0;
  if (Saved->Result == MAPFILE_FROZEN) {
    if (!Map->bFrozen) PrintText(MapfileFrozenLine(Map->Name));
    Map->bFrozen = 1;
    return;
  }
  if (Map->SavesTried < UINT32_MAX) Map->SavesTried++;
  if (Saved->Result == MAPFILE_SAVED_OK) return;
  if (Map->SavesFailed < UINT32_MAX) Map->SavesFailed++;
  if (!Map->bFailureReported) {
    Map->bFailureReported = 1;
    if (Map->FailureLine == NULL) Map->FailureLine = Joined(Saved->ErrorLine, "");
    PrintText(MapfileSaveFailedText(Map->Name));
    PrintText(Saved->ErrorLine);
  }
}

void FreeMapfileSnapshot(MAPFILE_SNAPSHOT* Snapshot) {
  if (Snapshot->Record == &Snapshot->Copy) free(Snapshot->Copy.Marks);
  Snapshot->Copy.Marks = NULL;
  Snapshot->Record = NULL;
}

int ReportMapfileSaves(const MAPFILE* Map) {
  if (Map == NULL || Map->Name == NULL || Map->SavesFailed == 0) return 1;
  PrintText(MapfileNotSavedText(Map->Name, Map->SavesFailed, Map->SavesTried));
  PrintText(Map->FailureLine != NULL ? Map->FailureLine : "\n");
  return 0;
}

void FreeMapfile(MAPFILE* Map) {
  Map->Dump = NULL;
  Map->Record = NULL;
  free(Map->Name);
  free(Map->TempName);
  free(Map->CommandLine);
  free(Map->Identity);
  free(Map->FailureLine);
  free(Map->ImageIdentity);
  Map->Name = Map->TempName = Map->CommandLine = Map->Identity = Map->FailureLine = NULL;
  Map->ImageIdentity = NULL;
  Map->bStarted = 0;
}
