// The writer thread: one job at a time, handed over under a lock, each
// written whole or failed; the staging copy; the streams alive, so that the
// process's exit settles them.
#include "platform/posix/writeback_stream.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/memory.h"
#include "platform/posix/transfer.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace {

const size_t kHugePage = (size_t)2 << 20;
// Staging buffers hold a whole write up to this (a cylinder of 255 heads of
// 63 sectors of 4 KiB fits); a longer one is handed over in pieces.
const size_t kMostStaged = (size_t)64 << 20;

std::mutex LiveLock;
WRITEBACK_STREAM* Live = nullptr;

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

size_t RoundUp(size_t Value, size_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

void SettleEveryStream() {
  std::lock_guard<std::mutex> Guard(LiveLock);
  for (WRITEBACK_STREAM* Stream = Live; Stream != nullptr; Stream = Stream->Next)
    WritebackSettle(Stream->Owner);
}

}  // namespace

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

// Copies a write into a staging buffer. The staged bytes are read next by
// the disk, not by this processor: on x86-64 they are stored around the
// caches, which keeps the copy from evicting what the caller works with and
// makes it faster.
void StreamStage(unsigned char* To, const unsigned char* From, size_t Count) {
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

void StreamHand(WRITEBACK_STREAM* Stream, const unsigned char* Data, size_t Count,
                uint64_t Offset) {
  {
    std::lock_guard<std::mutex> Guard(Stream->Lock);
    Stream->JobData = Data;
    Stream->JobCount = Count;
    Stream->JobOffset = Offset;
    Stream->Pending = true;
  }
  Stream->Wake.notify_one();
}

bool StreamReap(WRITEBACK_STREAM* Stream, int* Error, size_t* Done) {
  std::unique_lock<std::mutex> Guard(Stream->Lock);
  Stream->Finished.wait(Guard, [Stream] { return !Stream->Pending; });
  *Error = Stream->JobError;
  *Done = Stream->JobDone;
  Stream->JobError = 0;
  return *Error == 0;
}

void StreamDestroy(WRITEBACK_STREAM* Stream) {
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
}
