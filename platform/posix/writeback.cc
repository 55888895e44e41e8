// Write-back of unbuffered writes.
//
// Streamed writes. Where the file system takes direct I/O, the whole blocks
// of each write go O_DIRECT straight from the caller's memory, with no copy
// and never through the page cache; the bytes it leaves short of a block
// boundary are carried (copied, less than a block) until the next write
// completes their block, or until the stream is settled (a sync, a read, a
// change of the file's end, the close, the process's exit), when they go
// through the cache, as does the head of a stream that starts off a block
// boundary. Memory that direct I/O cannot take goes through a bounce buffer.
// A dump that wants its reading to go on while it writes writes from a
// thread of its own (image/image_writer.h).
//
// Failures. A regular file's space for each streamed write is reserved before
// the write is made, so a full disk, a quota or the file size limit fail the
// very write they belong to, which then goes the plain way below and reports
// what it managed. A carried block that fails takes bytes of writes whose
// calls had returned: the call that wrote it fails, and one later call for
// every other write that lost bytes, and the sync after them, as a sync
// reports a failed writeback.
//
// Plain writes (writeback_plain.cc), made at once, where the file system
// takes no direct I/O, where no stream can be had, for a write past a
// device's end and for one whose space cannot be reserved: direct where
// offset, length and memory suit, else through the page cache and pushed out
// behind the caller. The stream's memory: writeback_stream.cc.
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
#include "platform/posix/transfer.h"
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

// Writes Count bytes at Data (on a block boundary, whole blocks) direct at
// Offset; a failure is noted against the writes whose bytes they held: from
// First, the first Carried bytes, then Last's.
void WriteBlocks(WRITEBACK* State, const unsigned char* Data, size_t Count, uint64_t Offset,
                 uint64_t First, size_t Carried, uint64_t Last) {
  size_t Done = 0;
  if (WriteAll(State->Fd, true, Data, Count, Offset, &Done)) return;
  // Failed past the carry: only the last write lost bytes.
  NoteDamage(State, Done >= Carried ? Last : First, Last, errno);
}

// Whole blocks from memory that direct I/O cannot take: through the bounce
// buffer.
void WriteBounced(WRITEBACK* State, WRITEBACK_STREAM* Stream, const unsigned char* Data,
                  size_t Count, uint64_t Offset, uint64_t This) {
  while (Count > 0) {
    size_t Take = Count < kBounceBytes ? Count : kBounceBytes;
    memcpy(Stream->Bounce, Data, Take);
    WriteBlocks(State, Stream->Bounce, Take, Offset, This, 0, This);
    Data += Take;
    Count -= Take;
    Offset += Take;
  }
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
  const size_t Block = State->Block;
  // The carried block, completed by this write's first bytes.
  if (Stream->Carry != 0) {
    size_t Take = std::min(Count, Block - Stream->Carry);
    memcpy(Stream->Carried + Stream->Carry, Bytes, Take);
    Bytes += Take;
    Count -= Take;
    *Done += Take;
    Stream->CarryLast = This;
    Stream->Carry += Take;
    if (Stream->Carry < Block) return true;
    WriteBlocks(State, Stream->Carried, Block, Stream->Base, Stream->CarryFirst,
                Block - Take, This);
    Stream->Base += Block;
    Stream->Carry = 0;
  }
  size_t Whole = Count - Count % Block;
  if (Whole != 0) {
    if ((uintptr_t)Bytes % State->MemAlign == 0)
      WriteBlocks(State, Bytes, Whole, Stream->Base, This, 0, This);
    else
      WriteBounced(State, Stream, Bytes, Whole, Stream->Base, This);
    Bytes += Whole;
    Count -= Whole;
    *Done += Whole;
    Stream->Base += Whole;
  }
  if (Count != 0) {
    memcpy(Stream->Carried, Bytes, Count);
    *Done += Count;
    Stream->Carry = Count;
    Stream->CarryFirst = Stream->CarryLast = This;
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
  // Streams need positioned writes on whole, power-of-two blocks, inside a
  // device's end.
  bool Streams = State->DirectCapable && State->Positioned && State->PushOut &&
                 State->Block <= kLargestStreamBlock && (State->Block & (State->Block - 1)) == 0 &&
                 PageSize() % State->MemAlign == 0 && Offset <= State->Limit &&
                 Count <= State->Limit - Offset;
  bool Continues = State->Stream != nullptr && State->Stream->Open &&
                   Offset == State->Stream->Base + State->Stream->Carry;
  bool Scattered = Streams && !Continues && Offset != State->LastEnd &&
                   Count < kSmallestScatteredStream;
  WRITEBACK_STREAM* Stream = Streams && !Scattered ? StreamOf(State) : nullptr;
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
    Stream->Open = false;
    if (Stream->Carry != 0) {
      size_t Written = 0;
      if (!WritePlain(State, Stream->Carried, Stream->Carry, Stream->Base, &Written))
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
