// Whole transfers on a descriptor. Every positioned transfer names its
// offset (pread, pwrite), so nothing else that uses the descriptor can move
// the position that the layer keeps.
#include "platform/posix/transfer.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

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
