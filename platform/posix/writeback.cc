// Write-back of unbuffered writes.
//
// Streamed writes. Where the file system takes direct I/O, each write is
// copied into one of two staging buffers (2 MiB-aligned, in huge pages where
// the kernel has them) after the bytes that the write before left short of a
// block boundary, every whole block of it is handed to the writer thread, and
// the write returns: the thread writes O_DIRECT while the caller reads its next
// cylinder, so that a dump costs about the slower of reading and writing, not
// their sum, and the image never passes through the page cache. The caller
// waits only for the write before its own (two buffers: one in the thread's
// hands, one filling). The short tail goes through the cache when the stream
// is settled (a sync, a read, a change of the file's end, the close, the
// process's exit), and so does the head of a stream that starts off a block
// boundary.
//
// Failures. A regular file's space for each streamed write is reserved before
// the write is accepted, so a full disk, a quota or the file size limit fail
// the very write they belong to, which then goes the plain way below and
// reports what it managed. What can still fail later (an I/O error of the
// disk) fails the next write, once for every write that lost bytes, and the
// sync after it, as a sync reports a failed writeback.
//
// Plain writes (writeback_plain.cc), made at once, where the file system
// takes no direct I/O, where no stream can be had, for a write past a
// device's end and for one whose space cannot be reserved: direct where
// offset, length and memory suit, else through the page cache and pushed out
// behind the caller. The writer thread and its buffers: writeback_stream.cc.
#include "platform/posix/writeback.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/memory.h"
#include "platform/posix/writeback_plain.h"
#include "platform/posix/writeback_stream.h"

namespace {

// Blocks larger than this do not stream (their tails would be large).
const uint32_t kLargestStreamBlock = 1u << 20;

// A write smaller than this that neither continues the stream nor follows
// the last write (a rescue's sectors, scattered over the image) goes through
// the cache: a direct write of its own would cost a wait for the disk, and
// its tail a write more.
const size_t kSmallestScatteredStream = 1u << 20;

// Writes First to Last lost bytes after their calls had returned: each not
// known yet is owed one failed call.
void NoteDamage(WRITEBACK* State, uint64_t First, uint64_t Last, int Code) {
  if (First <= State->LastDamaged) First = State->LastDamaged + 1;
  if (First > Last) return;
  State->LateOwed += Last - First + 1;
  State->LastDamaged = Last;
  if (State->LateError == 0) State->LateError = Code;
  if (State->LossSinceSync == 0) State->LossSinceSync = Code;
}

// Waits for the job in the thread's hands; a failure is noted against the
// writes whose bytes it held.
void Reap(WRITEBACK_STREAM* Stream) {
  int Error;
  size_t Done;
  if (StreamReap(Stream, &Error, &Done)) return;
  // Failed past the carry: only the last write lost bytes.
  NoteDamage(Stream->Owner, Done >= Stream->JobCarry ? Stream->JobLast : Stream->JobFirst,
             Stream->JobLast, Error);
}

// Reserves [Offset, Offset + Count) of a regular file, growing it as the
// write would. False with errno when the space cannot be had.
bool ReserveSpace(WRITEBACK* State, uint64_t Offset, size_t Count) {
  int Result;
  do {
    Result = fallocate(State->Fd, 0, (off_t)Offset, (off_t)Count);
  } while (Result != 0 && errno == EINTR);
  if (Result == 0) return true;
  // A file system that cannot reserve only grows as the writes go.
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    State->Reserve = false;
    return true;
  }
  return false;
}

// A write on the stream; false with errno when this write failed, *Done
// holding what went in.
bool StreamWrite(WRITEBACK* State, WRITEBACK_STREAM* Stream, const unsigned char* Bytes,
                 size_t Count, uint64_t Offset, size_t* Done) {
  *Done = 0;
  if (!Stream->Open || Offset != Stream->Base + Stream->Carry) {
    if (!WritebackSettle(State)) return false;
    // A new stream: up to the next block boundary through the cache.
    size_t Head = (size_t)((State->Block - Offset % State->Block) % State->Block);
    if (Head > Count) Head = Count;
    if (Head != 0 && !WritePlain(State, Bytes, Head, Offset, Done)) return false;
    if (Head == Count || !SetDirect(State, true)) {
      size_t More = 0;
      bool Ok = WritePlain(State, Bytes + Head, Count - Head, Offset + Head, &More);
      *Done = Head + More;
      return Ok;
    }
    *Done = Head;
    Bytes += Head;
    Count -= Head;
    Offset += Head;
    Stream->Open = true;
    Stream->Base = Offset;
    Stream->Carry = 0;
  }
  if (State->Reserve && !ReserveSpace(State, Offset, Count)) {
    // No room for it: written the plain way, which fails as the file system
    // says and reports what went in.
    if (!WritebackSettle(State)) return false;
    size_t More = 0;
    bool Ok = WritePlain(State, Bytes, Count, Offset, &More);
    *Done += More;
    return Ok;
  }
  const uint64_t This = State->Writes;
  while (Count > 0) {
    unsigned char* Fill = Stream->Buffers[Stream->Fill];
    size_t Take = std::min(Count, Stream->Capacity - Stream->Carry);
    StreamStage(Fill + Stream->Carry, Bytes, Take);
    Bytes += Take;
    Count -= Take;
    *Done += Take;
    if (Stream->Carry == 0) Stream->CarryFirst = This;
    Stream->CarryLast = This;
    size_t Have = Stream->Carry + Take;
    size_t Whole = Have - Have % State->Block;
    if (Whole == 0) {
      Stream->Carry = Have;
      continue;
    }
    Reap(Stream);
    unsigned char* Other = Stream->Buffers[1 - Stream->Fill];
    // What is left past the last whole block is this write's alone.
    memcpy(Other, Fill + Whole, Have - Whole);
    Stream->JobFirst = Stream->CarryFirst;
    Stream->JobLast = This;
    Stream->JobCarry = Stream->Carry;
    StreamHand(Stream, Fill, Whole, Stream->Base);
    Stream->Fill = 1 - Stream->Fill;
    Stream->Base += Whole;
    Stream->Carry = Have - Whole;
    Stream->CarryFirst = This;
  }
  return true;
}

}  // namespace

void WritebackInit(WRITEBACK* State, int Fd, bool Positioned, bool Storage, bool Unbuffered) {
  memset(State, 0, sizeof(*State));
  State->Fd = Fd;
  State->Positioned = Positioned;
  State->Unbuffered = Unbuffered;
  State->PushOut = Unbuffered && Storage;
  State->Limit = UINT64_MAX;
  if (!State->PushOut) return;

  struct stat Status;
  if (fstat(Fd, &Status) != 0) return;
  if (S_ISBLK(Status.st_mode)) {
    uint64_t Bytes = 0;
    if (ioctl(Fd, BLKGETSIZE64, &Bytes) == 0) State->Limit = Bytes;
  }
  State->Reserve = S_ISREG(Status.st_mode);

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
  // Streams need positioned writes on whole, power-of-two blocks, from
  // staging buffers on 2 MiB boundaries, inside a device's end.
  bool Streams = State->DirectCapable && State->Positioned && State->PushOut &&
                 State->Block <= kLargestStreamBlock && (State->Block & (State->Block - 1)) == 0 &&
                 PageSize() % State->MemAlign == 0 && Offset <= State->Limit &&
                 Count <= State->Limit - Offset;
  bool Continues = State->Stream != nullptr && State->Stream->Open &&
                   Offset == State->Stream->Base + State->Stream->Carry;
  bool Scattered = Streams && !Continues && Offset != State->LastEnd &&
                   Count < kSmallestScatteredStream;
  WRITEBACK_STREAM* Stream = Streams && !Scattered ? StreamOf(State, Count) : nullptr;
  const uint64_t This = ++State->Writes;
  State->LastEnd = Offset + Count;
  bool Ok = Stream != nullptr ? StreamWrite(State, Stream, Bytes, Count, Offset, Done)
            : Scattered       ? WritebackSettle(State) && WriteCached(State, Bytes, Count, Offset,
                                                                      Done)
                              : WritebackSettle(State) && WritePlain(State, Bytes, Count, Offset,
                                                                   Done);
  if (!Ok) {
    // This call's failure reports this write, also where part of it had been
    // found lost already; earlier writes owed stay owed.
    int Error = errno;
    if (State->LastDamaged == This)
      State->LateOwed--;
    else
      State->LastDamaged = This;
    if (State->LateOwed == 0) State->LateError = 0;
    errno = Error;
    return false;
  }
  // An earlier write found lost now: this write's bytes are in, but the call
  // fails so that the loss is counted.
  if (State->LateOwed != 0) {
    errno = State->LateError;
    if (--State->LateOwed == 0) State->LateError = 0;
    return false;
  }
  return true;
}

bool WritebackSettle(WRITEBACK* State) {
  WRITEBACK_STREAM* Stream = State->Stream;
  if (Stream != nullptr && Stream->Open) {
    Reap(Stream);
    Stream->Open = false;
    if (Stream->Carry != 0) {
      size_t Written = 0;
      if (!WritePlain(State, Stream->Buffers[Stream->Fill], Stream->Carry, Stream->Base, &Written))
        NoteDamage(State, Stream->CarryFirst, Stream->CarryLast, errno);
      Stream->Carry = 0;
    }
  }
  return !State->DirectOn || SetDirect(State, false);
}

int WritebackAfterSync(WRITEBACK* State, int SyncError) {
  int Error = SyncError != 0             ? SyncError
              : State->LossSinceSync != 0 ? State->LossSinceSync
              : State->LateError != 0     ? State->LateError
                                          : State->DeferredError;
  State->LossSinceSync = 0;
  State->LateError = 0;
  State->LateOwed = 0;
  State->DeferredError = 0;
  DropPushedRanges(State);
  return Error;
}

void WritebackBeforeClose(WRITEBACK* State) {
  WritebackSettle(State);
  if (State->Stream != nullptr) {
    StreamDestroy(State->Stream);
    State->Stream = nullptr;
  }
  StartLastPush(State);
}
