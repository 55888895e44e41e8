// The stream's memory, and the streams alive, so that the process's exit
// settles them.
#include "platform/posix/writeback_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/posix/memory.h"

namespace {

// Builds a stream for a WRITEBACK on demand and links it into a process-wide list, which an exit
// handler walks to settle bytes still carried. LiveLock guards the list's links, not the streams'
// contents. The handler reaches each WRITEBACK through Owner, so that must stay at its address
// until StreamDestroy has unlinked the stream.
std::mutex LiveLock;
WRITEBACK_STREAM* Live = nullptr;

void SettleEveryStream() {
  std::lock_guard<std::mutex> Guard(LiveLock);
  for (WRITEBACK_STREAM* Stream = Live; Stream != nullptr; Stream = Stream->Next)
    WritebackSettle(Stream->Owner);
}

}  // namespace

WRITEBACK_STREAM* StreamOf(WRITEBACK* State) {
  if (State->Stream != nullptr) return State->Stream;
  WRITEBACK_STREAM* Stream = new (std::nothrow) WRITEBACK_STREAM();
  if (Stream == nullptr) return nullptr;
  Stream->Owner = State;
  // The block first; the bounce buffer after it on a block and page boundary.
  const size_t Lead = std::max((size_t)State->Block, PageSize());
  // With 512-byte blocks and 4096-byte pages Lead is 4096; with 65536-byte blocks it is 65536.
  Stream->Mapped = Lead + kBounceBytes;
  Stream->Carried = static_cast<unsigned char*>(MapHugeAligned(Stream->Mapped));
  if (Stream->Carried == nullptr) {
    delete Stream;
    return nullptr;
  }
  Stream->Bounce = Stream->Carried + Lead;
  // A static's initializer runs once, so later streams do not register the handler again.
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

void StreamDestroy(WRITEBACK_STREAM* Stream) {
  {
    std::lock_guard<std::mutex> Guard(LiveLock);
    // Link addresses the pointer that leads to each stream, so the head needs no special case.
    // Unlinking precedes the unmapping, lest the exit handler settle freed memory.
    for (WRITEBACK_STREAM** Link = &Live; *Link != nullptr; Link = &(*Link)->Next) {
      if (*Link == Stream) {
        *Link = Stream->Next;
        break;
      }
    }
  }
  munmap(Stream->Carried, Stream->Mapped);
  delete Stream;
}
