// Plain writes. Direct where offset, length and memory all suit, else
// through the page cache and pushed out behind the caller: writeback of each
// unit starts at once, and once a unit's worth more has started, what was
// started before is waited for and dropped from the cache. The cache thus
// holds about two units of the file, and the disk writes while the caller
// reads its next cylinder; small writes scattered over the file (a rescue's
// sectors) wait for the disk once a unit's worth of them, not each.
#include "platform/posix/writeback_plain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

// Starts the writeback of the open unit; retires what was started before
// once the two together would pass a unit.
void PushOutOpenUnit(WRITEBACK* State) {
  if (State->OpenEnd == State->OpenStart) return;
  uint64_t Bytes = State->OpenEnd - State->OpenStart;
  if (sync_file_range(State->Fd, (off_t)State->OpenStart, (off_t)Bytes, SYNC_FILE_RANGE_WRITE) != 0)
    NoteWritebackError(State, errno);
  if (State->StartedBytes != 0 && State->StartedBytes + Bytes > kPushOutUnit) {
    Retire(State, State->StartedStart, State->StartedEnd);
    State->StartedBytes = 0;
  }
  if (State->StartedBytes == 0) {
    State->StartedStart = State->OpenStart;
    State->StartedEnd = State->OpenEnd;
  } else {
    if (State->OpenStart < State->StartedStart) State->StartedStart = State->OpenStart;
    if (State->OpenEnd > State->StartedEnd) State->StartedEnd = State->OpenEnd;
  }
  State->StartedBytes += Bytes;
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

}  // namespace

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

bool WritePlain(WRITEBACK* State, const unsigned char* Bytes, size_t Count, uint64_t Offset,
                size_t* Done) {
  *Done = 0;
  if (Count == 0) return true;
  if (State->DirectCapable && Offset % State->Block == 0 && Count % State->Block == 0 &&
      (uintptr_t)Bytes % State->MemAlign == 0 && SetDirect(State, true)) {
    if (WriteAll(State->Fd, State->Positioned, Bytes, Count, Offset, Done)) return true;
    // Refused after all for its alignment: never again on this descriptor.
    if (errno == EINVAL) State->DirectCapable = false;
    // Whatever is left goes through the cache, which reports its own outcome.
  }
  size_t More = 0;
  bool Ok = WriteCached(State, Bytes + *Done, Count - *Done, Offset + *Done, &More);
  *Done += More;
  return Ok;
}

bool WriteCached(WRITEBACK* State, const unsigned char* Bytes, size_t Count, uint64_t Offset,
                 size_t* Done) {
  *Done = 0;
  if (State->DirectOn && !SetDirect(State, false)) return false;
  bool Ok = WriteAll(State->Fd, State->Positioned, Bytes, Count, Offset, Done);
  int Error = errno;
  AfterCacheWrite(State, Offset, Offset + *Done);
  errno = Error;
  return Ok;
}

void DropPushedRanges(WRITEBACK* State) {
  DropFromCache(State->Fd, State->StartedStart, State->StartedEnd);
  DropFromCache(State->Fd, State->OpenStart, State->OpenEnd);
  State->StartedStart = State->StartedEnd = State->OpenStart = State->OpenEnd = 0;
  State->StartedBytes = 0;
}

void StartLastPush(WRITEBACK* State) {
  if (State->OpenEnd != State->OpenStart)
    sync_file_range(State->Fd, (off_t)State->OpenStart,
                    (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE);
}
