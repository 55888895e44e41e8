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
// disk) is reported by the next write, or by the sync.
//
// Plain writes (no direct I/O on this file system, a stream that could not
// be set up, a block device's last partial sector): direct where offset,
// length and memory all suit, else through the page cache and pushed out
// behind the caller: writeback of each unit starts at once, and the unit
// before is waited for and dropped from the cache. The cache thus holds
// about two units of the file.
#include "platform/posix/writeback.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/posix/memory.h"
#include "platform/posix/transfer.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

struct WRITEBACK_STREAM {
  WRITEBACK* Owner;
  int Fd;           // the owner's descriptor, for the thread
  unsigned char* Buffers[2];
  size_t Capacity;  // of each buffer: a multiple of the block

  // Shared with the writer thread, under Lock.
  std::mutex Lock;
  std::condition_variable Wake;      // the thread: a job or the end
  std::condition_variable Finished;  // the caller: the job is done
  bool Pending = false;              // a job is handed over and not done
  bool Quit = false;
  const unsigned char* JobData = nullptr;
  size_t JobCount = 0;
  uint64_t JobOffset = 0;
  int JobError = 0;    // errno of the job that failed; 0 when it was all written
  size_t JobDone = 0;  // what the job wrote before it failed
  std::thread Writer;

  // The caller's side of the stream.
  bool Open = false;  // bytes are streaming; the next write should follow at Base + Carry
  int Fill = 0;       // the buffer that takes the next bytes
  uint64_t Base = 0;  // the file offset of Buffers[Fill][0], on a block boundary
  size_t Carry = 0;   // bytes at the start of Buffers[Fill], less than a block
  // The writes (by number) whose bytes are in the carry.
  uint64_t CarryFirst = 0, CarryLast = 0;
  // Those of the job in the thread's hands: from First, then the carry's
  // bytes end at JobCarry and the rest are write Last's.
  uint64_t JobFirst = 0, JobLast = 0;
  size_t JobCarry = 0;

  WRITEBACK_STREAM* Next = nullptr;  // the streams alive, for the process's exit
};

namespace {

// Cache-written data is pushed out in units of at least this much.
const uint64_t kPushOutUnit = 1u << 20;
const size_t kHugePage = (size_t)2 << 20;
// Staging buffers hold a whole write up to this (a cylinder of 255 heads of
// 63 sectors of 4 KiB fits); a longer one is handed over in pieces.
const size_t kMostStaged = (size_t)64 << 20;
// Blocks larger than this do not stream (their tails would be large).
const uint32_t kLargestStreamBlock = 1u << 20;

std::mutex LiveLock;
WRITEBACK_STREAM* Live = nullptr;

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

// A plain write, at once: direct where it suits, else through the cache.
// Only while no streamed write is in flight.
bool WriteNow(WRITEBACK* State, const unsigned char* Bytes, size_t Count, uint64_t Offset,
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

// Writes First to Last lost bytes after their calls had returned: each not
// known yet is owed one failed call.
void NoteDamage(WRITEBACK* State, uint64_t First, uint64_t Last, int Code) {
  if (First <= State->LastDamaged) First = State->LastDamaged + 1;
  if (First > Last) return;
  State->LateOwed += Last - First + 1;
  State->LastDamaged = Last;
  if (State->LateError == 0) State->LateError = Code;
}

// The writer thread: one job at a time, each written whole or failed.
void WriterLoop(WRITEBACK_STREAM* Stream) {
  std::unique_lock<std::mutex> Guard(Stream->Lock);
  for (;;) {
    Stream->Wake.wait(Guard, [Stream] { return Stream->Pending || Stream->Quit; });
    if (!Stream->Pending) return;
    const unsigned char* Data = Stream->JobData;
    size_t Count = Stream->JobCount;
    uint64_t Offset = Stream->JobOffset;
    const int Fd = Stream->Fd;
    Guard.unlock();
    size_t Done = 0;
    int Error = WriteAll(Fd, true, Data, Count, Offset, &Done) ? 0 : errno;
    Guard.lock();
    Stream->JobError = Error;
    Stream->JobDone = Done;
    Stream->Pending = false;
    Stream->Finished.notify_one();
  }
}

// Waits for the job in the thread's hands, if any; its failure is kept for
// the next report.
void Reap(WRITEBACK_STREAM* Stream) {
  int Error;
  size_t Done;
  {
    std::unique_lock<std::mutex> Guard(Stream->Lock);
    Stream->Finished.wait(Guard, [Stream] { return !Stream->Pending; });
    Error = Stream->JobError;
    Done = Stream->JobDone;
    Stream->JobError = 0;
  }
  if (Error == 0) return;
  // Failed past the carry: only the last write lost bytes.
  NoteDamage(Stream->Owner, Done >= Stream->JobCarry ? Stream->JobLast : Stream->JobFirst,
             Stream->JobLast, Error);
}

void Hand(WRITEBACK_STREAM* Stream, const unsigned char* Data, size_t Count, uint64_t Offset) {
  {
    std::lock_guard<std::mutex> Guard(Stream->Lock);
    Stream->JobData = Data;
    Stream->JobCount = Count;
    Stream->JobOffset = Offset;
    Stream->Pending = true;
  }
  Stream->Wake.notify_one();
}

// Copies a write into a staging buffer. The staged bytes are read next by
// the disk, not by this processor: on x86-64 they are stored around the
// caches, which keeps the copy from evicting what the caller works with and
// makes it faster.
void Stage(unsigned char* To, const unsigned char* From, size_t Count) {
#if defined(__x86_64__)
  size_t Lead = (size_t)(-(uintptr_t)To & 63);
  if (Count < Lead + 64) {
    memcpy(To, From, Count);
    return;
  }
  memcpy(To, From, Lead);
  To += Lead;
  From += Lead;
  Count -= Lead;
  __m128i* Out = reinterpret_cast<__m128i*>(To);
  const __m128i* In = reinterpret_cast<const __m128i*>(From);
  size_t Lines = Count / 64;
  for (size_t I = 0; I < Lines; I++, Out += 4, In += 4) {
    __m128i A = _mm_loadu_si128(In), B = _mm_loadu_si128(In + 1);
    __m128i C = _mm_loadu_si128(In + 2), D = _mm_loadu_si128(In + 3);
    _mm_stream_si128(Out, A);
    _mm_stream_si128(Out + 1, B);
    _mm_stream_si128(Out + 2, C);
    _mm_stream_si128(Out + 3, D);
  }
  // Visible to the writer thread, and to the device, before the hand-over.
  _mm_sfence();
  memcpy(To + Lines * 64, From + Lines * 64, Count - Lines * 64);
#else
  memcpy(To, From, Count);
#endif
}

size_t RoundUp(size_t Value, size_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

void SettleEveryStream() {
  std::lock_guard<std::mutex> Guard(LiveLock);
  for (WRITEBACK_STREAM* Stream = Live; Stream != nullptr; Stream = Stream->Next)
    WritebackSettle(Stream->Owner);
}

// The stream of State, set up on its first write (of FirstCount bytes);
// null when it cannot be had (no memory, no thread).
WRITEBACK_STREAM* StreamOf(WRITEBACK* State, size_t FirstCount) {
  if (State->Stream != nullptr) return State->Stream;
  size_t Want = FirstCount < kMostStaged - State->Block ? FirstCount + State->Block : kMostStaged;
  size_t Unit = Want >= kHugePage ? kHugePage : std::max(PageSize(), (size_t)State->Block);
  size_t Capacity = RoundUp(Want, Unit);
  WRITEBACK_STREAM* Stream = new (std::nothrow) WRITEBACK_STREAM();
  if (Stream == nullptr) return nullptr;
  Stream->Owner = State;
  Stream->Fd = State->Fd;
  Stream->Capacity = Capacity;
  Stream->Buffers[0] = static_cast<unsigned char*>(MapHugeAligned(2 * Capacity));
  if (Stream->Buffers[0] == nullptr) {
    delete Stream;
    return nullptr;
  }
  Stream->Buffers[1] = Stream->Buffers[0] + Capacity;
  // Signals are the caller's to take: the thread starts with all blocked.
  sigset_t All, Before;
  sigfillset(&All);
  pthread_sigmask(SIG_SETMASK, &All, &Before);
  bool Started = true;
  try {
    Stream->Writer = std::thread(WriterLoop, Stream);
  } catch (...) {
    Started = false;
  }
  pthread_sigmask(SIG_SETMASK, &Before, nullptr);
  if (!Started) {
    munmap(Stream->Buffers[0], 2 * Capacity);
    delete Stream;
    return nullptr;
  }
  static const bool AtExit = atexit(SettleEveryStream) == 0;
  (void)AtExit;
  {
    std::lock_guard<std::mutex> Guard(LiveLock);
    Stream->Next = Live;
    Live = Stream;
  }
  State->Stream = Stream;
  return Stream;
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
    if (Head != 0 && !WriteNow(State, Bytes, Head, Offset, Done)) return false;
    if (Head == Count || !SetDirect(State, true)) {
      size_t More = 0;
      bool Ok = WriteNow(State, Bytes + Head, Count - Head, Offset + Head, &More);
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
    bool Ok = WriteNow(State, Bytes, Count, Offset, &More);
    *Done += More;
    return Ok;
  }
  const uint64_t This = State->Writes;
  while (Count > 0) {
    unsigned char* Fill = Stream->Buffers[Stream->Fill];
    size_t Take = std::min(Count, Stream->Capacity - Stream->Carry);
    Stage(Fill + Stream->Carry, Bytes, Take);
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
    Hand(Stream, Fill, Whole, Stream->Base);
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
  WRITEBACK_STREAM* Stream = Streams ? StreamOf(State, Count) : nullptr;
  const uint64_t This = ++State->Writes;
  bool Ok = Stream != nullptr ? StreamWrite(State, Stream, Bytes, Count, Offset, Done)
                              : WritebackSettle(State) && WriteNow(State, Bytes, Count, Offset,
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
      if (!WriteNow(State, Stream->Buffers[Stream->Fill], Stream->Carry, Stream->Base, &Written))
        NoteDamage(State, Stream->CarryFirst, Stream->CarryLast, errno);
      Stream->Carry = 0;
    }
  }
  return !State->DirectOn || SetDirect(State, false);
}

int WritebackAfterSync(WRITEBACK* State, int SyncError) {
  int Error = SyncError != 0         ? SyncError
              : State->LateError != 0 ? State->LateError
                                      : State->DeferredError;
  State->LateError = 0;
  State->LateOwed = 0;
  State->DeferredError = 0;
  DropFromCache(State->Fd, State->StartedStart, State->StartedEnd);
  DropFromCache(State->Fd, State->OpenStart, State->OpenEnd);
  State->StartedStart = State->StartedEnd = State->OpenStart = State->OpenEnd = 0;
  return Error;
}

void WritebackBeforeClose(WRITEBACK* State) {
  WritebackSettle(State);
  if (WRITEBACK_STREAM* Stream = State->Stream) {
    {
      std::lock_guard<std::mutex> Guard(LiveLock);
      for (WRITEBACK_STREAM** Link = &Live; *Link != nullptr; Link = &(*Link)->Next) {
        if (*Link == Stream) {
          *Link = Stream->Next;
          break;
        }
      }
    }
    {
      std::lock_guard<std::mutex> Guard(Stream->Lock);
      Stream->Quit = true;
    }
    Stream->Wake.notify_one();
    Stream->Writer.join();
    munmap(Stream->Buffers[0], 2 * Stream->Capacity);
    delete Stream;
    State->Stream = nullptr;
  }
  if (State->OpenEnd != State->OpenStart)
    sync_file_range(State->Fd, (off_t)State->OpenStart,
                    (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE);
}
