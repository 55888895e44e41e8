// Whole transfers on a descriptor. Every positioned transfer names its
// offset (pread, pwrite), so nothing else that uses the descriptor can move
// the position that the layer keeps.
#include "platform/posix/transfer.h"

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

// A stream opened not to wait (a FIFO, a character device as image) whose
// reader is slow: waits for room, a little at a time, so that a stop request
// is seen. False, with errno EINTR, once one has come: the write at hand
// fails rather than wait for ever for a reader that may never read again.
bool StreamCanWait(int Fd) {
  const int kSliceMs = 100;
  for (;;) {
    if (GetStopSignal() != 0) {
      errno = EINTR;
      return false;
    }
    struct pollfd Wait = {Fd, POLLOUT, 0};
    int Ready = poll(&Wait, 1, kSliceMs);
    if (Ready > 0) return true;
    if (Ready < 0 && errno != EINTR) return false;
  }
}

template <bool IsWrite>
bool TransferAll(int Fd, bool Positioned, bool IsBlockDevice, unsigned char* Buffer,
                 size_t Count, uint64_t Offset, size_t* Done) {
  *Done = 0;
  while (*Done < Count) {
    size_t Left = Count - *Done;
    off_t At = (off_t)(Offset + *Done);
    ssize_t Moved;
    if (IsWrite)
      Moved = Positioned ? pwrite(Fd, Buffer + *Done, Left, At) : write(Fd, Buffer + *Done, Left);
    else
      Moved = Positioned ? pread(Fd, Buffer + *Done, Left, At) : read(Fd, Buffer + *Done, Left);
    if (Moved < 0) {
      if (IsWrite && errno == EAGAIN) {
        if (StreamCanWait(Fd)) continue;
        return false;
      }
      if (errno == EINTR) continue;
      return false;
    }
    if (Moved == 0) {
      if (!IsWrite && !IsBlockDevice) break;
      // A device that ends early has shrunk; a file that takes nothing more is full.
      errno = IsWrite ? ENOSPC : ENXIO;
      return false;
    }
    *Done += (size_t)Moved;
  }
  return true;
}

}  // namespace

bool ReadAll(int Fd, bool Positioned, bool IsBlockDevice, unsigned char* Buffer, size_t Count,
             uint64_t Offset, size_t* Done) {
  return TransferAll<false>(Fd, Positioned, IsBlockDevice, Buffer, Count, Offset, Done);
}

bool WriteAll(int Fd, bool Positioned, const unsigned char* Buffer, size_t Count,
              uint64_t Offset, size_t* Done) {
  return TransferAll<true>(Fd, Positioned, false, const_cast<unsigned char*>(Buffer), Count,
                           Offset, Done);
}
