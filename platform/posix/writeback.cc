// Write-back pacing of unbuffered writes.
//
// Unbuffered writes (FILE_FLAG_NO_BUFFERING) go O_DIRECT only when offset,
// length and memory all suit the file system's direct I/O; any other write
// goes through the page cache and is pushed out behind the caller: writeback
// of each unit starts at once, and the unit before is waited for and dropped
// from the cache. The cache thus holds about two units of the file, and the
// disk writes while the caller reads its next cylinder. Measured on ext4,
// this beat O_DIRECT writes that carry the unaligned tail of each write into
// the next, for hard-disk and floppy cylinder sizes alike.
#include "platform/posix/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/memory.h"
#include "platform/posix/transfer.h"

namespace {

// Cache-written data is pushed out in units of at least this much.
const uint64_t kPushOutUnit = 1u << 20;

// Errors of writeback that mean data did not reach the file (not those that
// only say the call does not apply to this kind of file).
void NoteWritebackError(WRITEBACK* State, int Code) {
  if (Code == EINVAL || Code == ESPIPE || Code == ENOSYS || Code == EOPNOTSUPP) return;
  if (State->DeferredError == 0) State->DeferredError = Code;
}

// Drops [Start, End) from the cache, rounded out to whole pages: a page
// that later data shares is dirty again by then and stays.
void DropFromCache(int Fd, uint64_t Start, uint64_t End) {
  if (End <= Start) return;
  const uint64_t Page = PageSize();
  uint64_t First = Start - Start % Page;
  uint64_t Last = End + (Page - End % Page) % Page;
  posix_fadvise(Fd, (off_t)First, (off_t)(Last - First), POSIX_FADV_DONTNEED);
}

// Waits for the writeback of [Start, End), then drops it from the cache.
void Retire(WRITEBACK* State, uint64_t Start, uint64_t End) {
  if (sync_file_range(State->Fd, (off_t)Start, (off_t)(End - Start),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    NoteWritebackError(State, errno);
  DropFromCache(State->Fd, Start, End);
}

// Starts the writeback of the open unit and retires the one before it.
void PushOutOpenUnit(WRITEBACK* State) {
  if (State->OpenEnd == State->OpenStart) return;
  if (sync_file_range(State->Fd, (off_t)State->OpenStart,
                      (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE) != 0)
    NoteWritebackError(State, errno);
  if (State->StartedEnd != State->StartedStart)
    Retire(State, State->StartedStart, State->StartedEnd);
  State->StartedStart = State->OpenStart;
  State->StartedEnd = State->OpenEnd;
  State->OpenStart = State->OpenEnd;
}

void AfterCacheWrite(WRITEBACK* State, uint64_t Start, uint64_t End) {
  if (!State->PushOut || End == Start) return;
  if (State->OpenEnd != Start || State->OpenEnd == State->OpenStart) {
    PushOutOpenUnit(State);
    State->OpenStart = Start;
  }
  State->OpenEnd = End;
  if (State->OpenEnd - State->OpenStart >= kPushOutUnit) PushOutOpenUnit(State);
}

bool SetDirect(WRITEBACK* State, bool On) {
  if (State->DirectOn == On) return true;
  int Flags = fcntl(State->Fd, F_GETFL);
  if (Flags < 0 ||
      fcntl(State->Fd, F_SETFL, On ? (Flags | O_DIRECT) : (Flags & ~O_DIRECT)) != 0) {
    if (On) State->DirectCapable = false;
    return false;
  }
  State->DirectOn = On;
  return true;
}

}  // namespace

void WritebackInit(WRITEBACK* State, int Fd, bool Positioned, bool Storage, bool Unbuffered) {
  memset(State, 0, sizeof(*State));
  State->Fd = Fd;
  State->Positioned = Positioned;
  State->Unbuffered = Unbuffered;
  State->PushOut = Unbuffered && Storage;
  if (!State->PushOut) return;

  // What the file system takes for direct I/O; one that does not say (tmpfs)
  // gets only cache writes.
  struct statx Facts;
  if (statx(Fd, "", AT_EMPTY_PATH, STATX_BLOCKS | STATX_DIOALIGN, &Facts) != 0 ||
      !(Facts.stx_mask & STATX_DIOALIGN) || Facts.stx_dio_offset_align == 0 ||
      Facts.stx_dio_mem_align == 0)
    return;
  uint32_t Block = Facts.stx_blksize > Facts.stx_dio_offset_align ? Facts.stx_blksize
                                                                   : Facts.stx_dio_offset_align;
  if (Block % Facts.stx_dio_offset_align != 0) return;
  State->DirectCapable = true;
  State->Block = Block;
  State->MemAlign = Facts.stx_dio_mem_align;
}

bool WritebackWrite(WRITEBACK* State, const void* Data, size_t Count, uint64_t Offset,
                    size_t* Done) {
  const unsigned char* Bytes = static_cast<const unsigned char*>(Data);
  *Done = 0;
  if (Count == 0) return true;
  if (State->DirectCapable && Offset % State->Block == 0 && Count % State->Block == 0 &&
      (uintptr_t)Bytes % State->MemAlign == 0 && SetDirect(State, true)) {
    if (WriteAll(State->Fd, State->Positioned, Bytes, Count, Offset, Done)) return true;
    // Refused after all for its alignment: never again on this descriptor.
    if (errno == EINVAL) State->DirectCapable = false;
    // Whatever is left goes through the cache, which reports its own outcome.
  }
  if (State->DirectOn && !SetDirect(State, false)) return false;
  size_t More = 0;
  bool Ok = WriteAll(State->Fd, State->Positioned, Bytes + *Done, Count - *Done, Offset + *Done,
                     &More);
  int Error = errno;
  AfterCacheWrite(State, Offset + *Done, Offset + *Done + More);
  *Done += More;
  errno = Error;
  return Ok;
}

bool WritebackBeforeRead(WRITEBACK* State) { return !State->DirectOn || SetDirect(State, false); }

int WritebackAfterSync(WRITEBACK* State, int SyncError) {
  int Error = SyncError != 0 ? SyncError : State->DeferredError;
  State->DeferredError = 0;
  DropFromCache(State->Fd, State->StartedStart, State->StartedEnd);
  DropFromCache(State->Fd, State->OpenStart, State->OpenEnd);
  State->StartedStart = State->StartedEnd = State->OpenStart = State->OpenEnd = 0;
  return Error;
}

void WritebackBeforeClose(WRITEBACK* State) {
  if (State->OpenEnd != State->OpenStart)
    sync_file_range(State->Fd, (off_t)State->OpenStart,
                    (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE);
}
