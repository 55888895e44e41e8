#include "image/image_writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace {

// An unbuffered image takes writes only from memory on a boundary of its
// sectors (FILE_FLAG_NO_BUFFERING): copies of pieces and the gather buffer
// start on one of 512 bytes, the sector of almost every image's disk. The
// queue counts what that costs.
const uintptr_t kPieceAlign = 512;

unsigned char* AllocAligned(size_t Bytes, void** Raw) {
  *Raw = Bytes <= SIZE_MAX - kPieceAlign ? malloc(Bytes + kPieceAlign) : NULL;
  if (*Raw == NULL) return NULL;
  return (unsigned char*)(((uintptr_t)*Raw + kPieceAlign - 1) & ~(kPieceAlign - 1));
}

typedef enum _JOB_KIND { JOB_WRITE, JOB_SAVE } JOB_KIND;

typedef struct _JOB {
  JOB_KIND Kind;
  uint64_t Seq;                 // JOB_WRITE: its number, from 1 in the order queued
  int64_t Sector;               // JOB_WRITE: the piece
  DWORD Count;
  unsigned char* Data;          // Count sectors: in Raw, or the caller's (bInPlace)
  bool bInPlace;                // Data is the caller's, untouched until the piece is taken
  void* Raw;                    // malloc'ed, holding Data aligned; null when in place
  MAPFILE_SNAPSHOT* Snapshot;   // JOB_SAVE
} JOB;

// An in-place piece's memory, on the reading thread.
typedef struct _HELD {
  uint64_t Seq;
  const unsigned char* Data;
  size_t Bytes;
} HELD;

typedef struct _WRITE_DONE {
  int64_t First;
  int64_t Count;
  DUMP_WRITE Write;
} WRITE_DONE;

}  // namespace

struct _IMAGE_WRITER {
  DUMP_FILE* Dump;
  MAPFILE* Map;                 // null: no saves through the writer
  DWORD Bps;
  HANDLE hThread;
  HANDLE hWork;                 // auto-reset: a job came, or the end
  HANDLE hProgress;             // auto-reset: a job is done, or the writer went idle
  CRITICAL_SECTION Lock;

  // Under Lock.
  std::deque<JOB> Jobs;
  size_t QueuedBytes = 0;       // of the pieces queued or in the writer's hands
  uint64_t QueuedSeq = 0;       // the last piece queued
  uint64_t WrittenSeq = 0;      // every piece up to this one has been written
  uint64_t TakenSeq = 0;        // every piece up to this one is out of its memory
  uint64_t SettleSeq = 0;       // the reader waits for the pieces up to this one
  bool bQuit = false;
  std::vector<WRITE_DONE> Writes;         // finished, not yet taken
  std::vector<MAPFILE_SAVED> Saves;

  // The reader's alone: the in-place pieces that may still be in their memory.
  std::vector<HELD> Held;

  // The writer's alone.
  unsigned char* Gather = nullptr;  // 2 x kWriterGatherBytes, in GatherRaw
  void* GatherRaw = nullptr;
  size_t GatherStart = 0;           // the run's first byte in Gather
  size_t GatherBytes = 0;
  int64_t GatherFirst = 0;          // its first sector
  uint64_t GatherSeq = 0;           // the last piece in it
};

namespace {

// Writes Count sectors at Sector from Data and hands the outcome back:
// every piece up to Seq is written then (0: no piece of the queue).
void WriteRun(IMAGE_WRITER* W, int64_t Sector, int64_t Count, const unsigned char* Data,
              uint64_t Seq) {
  WRITE_DONE Done;
  Done.First = Sector;
  Done.Count = Count;
  WriteDumpPiece(W->Dump, Data, (DWORD)(Count * W->Bps), (uint64_t)Sector * W->Bps, &Done.Write);
  EnterCriticalSection(&W->Lock);
  W->Writes.push_back(Done);
  if (Seq > W->WrittenSeq) W->WrittenSeq = Seq;
  LeaveCriticalSection(&W->Lock);
  SetEvent(W->hProgress);
}

void WriteGathered(IMAGE_WRITER* W) {
  if (W->GatherBytes == 0) return;
  size_t Bytes = W->GatherBytes;
  W->GatherBytes = 0;
  WriteRun(W, W->GatherFirst, (int64_t)(Bytes / W->Bps), W->Gather + W->GatherStart, W->GatherSeq);
}

// A piece joins the gathered run when it continues it either way and the
// run stays within kWriterGatherBytes; else the run is written and the piece
// begins the next one in the middle of the buffer (room both ways). A piece
// too large to gather goes on its own.
void TakePiece(IMAGE_WRITER* W, const JOB& Job) {
  size_t Bytes = (size_t)Job.Count * W->Bps;
  int64_t GatherEnd = W->GatherFirst + (int64_t)(W->GatherBytes / W->Bps);
  if (W->GatherBytes != 0 && W->GatherBytes + Bytes <= kWriterGatherBytes) {
    if (Job.Sector == GatherEnd) {
      memcpy(W->Gather + W->GatherStart + W->GatherBytes, Job.Data, Bytes);
      W->GatherBytes += Bytes;
      W->GatherSeq = Job.Seq;
      return;
    }
    if (Job.Sector + (int64_t)Job.Count == W->GatherFirst && Bytes <= W->GatherStart) {
      W->GatherStart -= Bytes;
      memcpy(W->Gather + W->GatherStart, Job.Data, Bytes);
      W->GatherBytes += Bytes;
      W->GatherFirst = Job.Sector;
      W->GatherSeq = Job.Seq;
      return;
    }
  }
  WriteGathered(W);
  if (W->Gather == nullptr || Bytes > kWriterGatherBytes / 2) {
    WriteRun(W, Job.Sector, Job.Count, Job.Data, Job.Seq);
    return;
  }
  W->GatherStart = kWriterGatherBytes;
  memcpy(W->Gather + W->GatherStart, Job.Data, Bytes);
  W->GatherBytes = Bytes;
  W->GatherFirst = Job.Sector;
  W->GatherSeq = Job.Seq;
}

void Save(IMAGE_WRITER* W, MAPFILE_SNAPSHOT* Snapshot) {
  WriteGathered(W);
  MAPFILE_SAVED Saved;
  SaveMapfileSnapshot(W->Map, Snapshot, &Saved);
  FreeMapfileSnapshot(Snapshot);
  free(Snapshot);
  EnterCriticalSection(&W->Lock);
  W->Saves.push_back(Saved);
  LeaveCriticalSection(&W->Lock);
}

DWORD WINAPI WriterMain(LPVOID Parameter) {
  IMAGE_WRITER* W = (IMAGE_WRITER*)Parameter;
  for (;;) {
    EnterCriticalSection(&W->Lock);
    bool bQuit = W->bQuit;
    // The reader waits for what is gathered: written now.
    bool bSettle = W->SettleSeq > W->WrittenSeq && W->GatherSeq >= W->SettleSeq;
    bool bIdle = W->Jobs.empty();
    JOB Job = {JOB_WRITE, 0, 0, 0, NULL, false, NULL, NULL};
    if (!bIdle) {
      Job = W->Jobs.front();
      W->Jobs.pop_front();
    }
    LeaveCriticalSection(&W->Lock);
    if (bSettle) WriteGathered(W);
    if (bIdle) {
      if (bQuit) {
        WriteGathered(W);
        break;
      }
      // A gathered run waits a little for the piece that continues it.
      bool bGathered = W->GatherBytes != 0;
      DWORD Waited = WaitForSingleObject(W->hWork, bGathered ? kWriterGatherWaitMs : INFINITE);
      if (Waited != WAIT_OBJECT_0) WriteGathered(W);
      continue;
    }
    if (Job.Kind == JOB_WRITE) {
      TakePiece(W, Job);
      free(Job.Raw);
      EnterCriticalSection(&W->Lock);
      if (!Job.bInPlace) W->QueuedBytes -= (size_t)Job.Count * W->Bps + kPieceAlign;
      W->TakenSeq = Job.Seq;
      LeaveCriticalSection(&W->Lock);
      SetEvent(W->hProgress);
    } else {
      Save(W, Job.Snapshot);
    }
  }
  return 0;
}

// Queues Job (of Bytes bytes of pieces): at once when there is room, or
// when the queue is empty for a piece larger than the bound. Returns its
// number (a piece's).
uint64_t Push(IMAGE_WRITER* W, JOB Job, size_t Bytes) {
  EnterCriticalSection(&W->Lock);
  while (Bytes != 0 && W->QueuedBytes != 0 && W->QueuedBytes + Bytes > kWriterQueueBytes) {
    LeaveCriticalSection(&W->Lock);
    WaitForSingleObject(W->hProgress, INFINITE);
    EnterCriticalSection(&W->Lock);
  }
  if (Job.Kind == JOB_WRITE) Job.Seq = ++W->QueuedSeq;
  W->Jobs.push_back(Job);
  W->QueuedBytes += Bytes;
  LeaveCriticalSection(&W->Lock);
  SetEvent(W->hWork);
  return Job.Seq;
}

void QueueSave(void* Context, MAPFILE_SNAPSHOT* Snapshot) {
  JOB Job = {JOB_SAVE, 0, 0, 0, NULL, false, NULL, Snapshot};
  Push((IMAGE_WRITER*)Context, Job, 0);
}

void FreeWriter(IMAGE_WRITER* W) {
  if (W->hWork != NULL) CloseHandle(W->hWork);
  if (W->hProgress != NULL) CloseHandle(W->hProgress);
  DeleteCriticalSection(&W->Lock);
  free(W->GatherRaw);
  delete W;
}

}  // namespace

IMAGE_WRITER* StartImageWriter(DUMP_FILE* Dump, MAPFILE* Map, DWORD BytesPerSector) {
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE || BytesPerSector == 0) return NULL;
  IMAGE_WRITER* W = new (std::nothrow) IMAGE_WRITER;
  if (W == NULL) return NULL;
  W->Dump = Dump;
  W->Map = Map != NULL && Map->bStarted ? Map : NULL;
  W->Bps = BytesPerSector;
  W->hThread = NULL;
  InitializeCriticalSection(&W->Lock);
  W->hWork = CreateEventA(NULL, FALSE, FALSE, NULL);
  W->hProgress = CreateEventA(NULL, FALSE, FALSE, NULL);
  // Without the gather buffer each piece is written on its own.
  W->Gather = AllocAligned(2 * kWriterGatherBytes, &W->GatherRaw);
  if (W->hWork != NULL && W->hProgress != NULL)
    W->hThread = CreateThread(NULL, 0, WriterMain, W, 0, NULL);
  if (W->hThread == NULL) {
    FreeWriter(W);
    return NULL;
  }
  if (W->Map != NULL) SetMapfileSaver(W->Map, QueueSave, W);
  return W;
}

void QueueImageWrite(IMAGE_WRITER* Writer, int64_t Sector, DWORD Count, const void* Data) {
  size_t Bytes = (size_t)Count * Writer->Bps;
  JOB Job = {JOB_WRITE, 0, Sector, Count, NULL, false, NULL, NULL};
  Job.Data = AllocAligned(Bytes, &Job.Raw);
  if (Job.Data == NULL) {
    // Tried again once the queue's pieces are written; without memory even
    // then the piece is not kept: its sectors stay as they were (never
    // claimed), for a later phase or run to read again.
    SettleImageWriter(Writer, NULL, NULL);
    Job.Data = AllocAligned(Bytes, &Job.Raw);
    if (Job.Data == NULL) return;
  }
  memcpy(Job.Data, Data, Bytes);
  Push(Writer, Job, Bytes + kPieceAlign);
}

void QueueImageWriteInPlace(IMAGE_WRITER* Writer, int64_t Sector, DWORD Count,
                            const void* Data) {
  JOB Job = {JOB_WRITE, 0, Sector, Count, (unsigned char*)Data, true, NULL, NULL};
  HELD Piece = {Push(Writer, Job, 0), (const unsigned char*)Data, (size_t)Count * Writer->Bps};
  Writer->Held.push_back(Piece);
}

void WaitForImageMemory(IMAGE_WRITER* Writer, const void* Data, size_t Bytes) {
  const unsigned char* Start = (const unsigned char*)Data;
  uint64_t Last = 0;
  for (const HELD& Piece : Writer->Held)
    if (Piece.Data < Start + Bytes && Start < Piece.Data + Piece.Bytes && Piece.Seq > Last)
      Last = Piece.Seq;
  if (Last == 0) return;
  EnterCriticalSection(&Writer->Lock);
  while (Writer->TakenSeq < Last) {
    LeaveCriticalSection(&Writer->Lock);
    WaitForSingleObject(Writer->hProgress, INFINITE);
    EnterCriticalSection(&Writer->Lock);
  }
  uint64_t Taken = Writer->TakenSeq;
  LeaveCriticalSection(&Writer->Lock);
  size_t Kept = 0;
  for (const HELD& Piece : Writer->Held)
    if (Piece.Seq > Taken) Writer->Held[Kept++] = Piece;
  Writer->Held.resize(Kept);
}

void TakeImageWrites(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context) {
  if (Done == NULL) return;
  std::vector<WRITE_DONE> Writes;
  std::vector<MAPFILE_SAVED> Saves;
  EnterCriticalSection(&Writer->Lock);
  Writes.swap(Writer->Writes);
  Saves.swap(Writer->Saves);
  LeaveCriticalSection(&Writer->Lock);
  for (const WRITE_DONE& W : Writes) Done(Context, W.First, W.Count, &W.Write);
  for (const MAPFILE_SAVED& S : Saves) NoteMapfileSaved(Writer->Map, &S);
}

void SettleImageWriter(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context) {
  EnterCriticalSection(&Writer->Lock);
  Writer->SettleSeq = Writer->QueuedSeq;
  LeaveCriticalSection(&Writer->Lock);
  SetEvent(Writer->hWork);
  EnterCriticalSection(&Writer->Lock);
  while (Writer->WrittenSeq < Writer->SettleSeq) {
    LeaveCriticalSection(&Writer->Lock);
    WaitForSingleObject(Writer->hProgress, INFINITE);
    EnterCriticalSection(&Writer->Lock);
  }
  LeaveCriticalSection(&Writer->Lock);
  // Every piece queued is written: none is in its memory any more.
  Writer->Held.clear();
  TakeImageWrites(Writer, Done, Context);
}

void StopImageWriter(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context) {
  // The writer ends once it has done every job queued.
  EnterCriticalSection(&Writer->Lock);
  Writer->bQuit = true;
  LeaveCriticalSection(&Writer->Lock);
  SetEvent(Writer->hWork);
  WaitForSingleObject(Writer->hThread, INFINITE);
  CloseHandle(Writer->hThread);
  TakeImageWrites(Writer, Done, Context);
  if (Writer->Map != NULL) SetMapfileSaver(Writer->Map, NULL, NULL);
  FreeWriter(Writer);
}
