// The pieces go through the kernel's own asynchronous interface (io_setup,
// io_submit, io_getevents), called directly: it needs no library, and with
// O_DIRECT on a block device a submitted read is truly in flight, which is
// what fio's libaio engine measures. One context serves the process; the
// drive is read by one thread at a time.
#include "platform/posix/read_pieces.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/transfer.h"

namespace {

// The size of each piece (the last one takes what is left): large enough
// that a piece is one request of most devices, small enough that a cylinder
// makes several.
const size_t kPiece = 1u << 20;
const unsigned kMostPieces = 64;  // a read of 64 MiB; more waits its turn

aio_context_t Context = 0;
bool ContextTried = false;

bool HaveContext() {
  if (!ContextTried) {
    ContextTried = true;
    if (syscall(SYS_io_setup, kMostPieces, &Context) != 0) Context = 0;
  }
  return Context != 0;
}

// Submits Count pieces and waits for them all; false with errno when the
// submission itself failed (none of them is then in flight).
bool SubmitAndWait(iocb* Pieces, unsigned Count, long* Results) {
  iocb* List[kMostPieces];
  for (unsigned I = 0; I < Count; I++) List[I] = &Pieces[I];
  unsigned Submitted = 0;
  int SubmitError = 0;
  while (Submitted < Count) {
    long Got = syscall(SYS_io_submit, Context, (long)(Count - Submitted), List + Submitted);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) {
      SubmitError = Got < 0 ? errno : EAGAIN;
      break;
    }
    Submitted += (unsigned)Got;
  }
  io_event Events[kMostPieces];
  for (unsigned Finished = 0; Finished < Submitted;) {
    long Got = syscall(SYS_io_getevents, Context, 1L, (long)(Submitted - Finished), Events,
                       nullptr);
    if (Got < 0) {
      if (errno == EINTR) continue;
      // Pieces still in flight may yet write into the buffer; a context that
      // cannot be waited on is given up, and later reads are ordinary ones.
      Context = 0;
      return false;
    }
    for (long I = 0; I < Got; I++) {
      unsigned Index = (unsigned)(reinterpret_cast<iocb*>(Events[I].obj) - Pieces);
      if (Index < Count) Results[Index] = (long)Events[I].res;
    }
    Finished += (unsigned)Got;
  }
  if (SubmitError != 0) {
    errno = SubmitError;
    return false;
  }
  return true;
}

}  // namespace

bool ReadsInPieces(int Fd, size_t Count) {
  if (Count < kPiecedReadAtLeast) return false;
  int Flags = fcntl(Fd, F_GETFL);
  return Flags != -1 && (Flags & O_DIRECT) != 0;
}

bool ReadInPieces(int Fd, unsigned char* Buffer, size_t Count, uint64_t Offset, size_t* Done) {
  *Done = 0;
  if (!HaveContext()) return ReadAll(Fd, true, true, Buffer, Count, Offset, Done);
  for (size_t Start = 0; Start < Count;) {
    iocb Pieces[kMostPieces];
    long Results[kMostPieces];
    unsigned N = 0;
    size_t At = Start;
    for (; N < kMostPieces && At < Count; N++) {
      size_t Size = Count - At < kPiece ? Count - At : kPiece;
      memset(&Pieces[N], 0, sizeof(Pieces[N]));
      Pieces[N].aio_fildes = (uint32_t)Fd;
      Pieces[N].aio_lio_opcode = IOCB_CMD_PREAD;
      Pieces[N].aio_buf = (uint64_t)(uintptr_t)(Buffer + At);
      Pieces[N].aio_nbytes = Size;
      Pieces[N].aio_offset = (int64_t)(Offset + At);
      Results[N] = -EIO;  // a piece the kernel never answered did not arrive
      At += Size;
    }
    if (!SubmitAndWait(Pieces, N, Results)) {
      *Done = 0;
      return false;
    }
    for (unsigned I = 0; I < N; I++) {
      size_t Size = (size_t)Pieces[I].aio_nbytes;
      if (Results[I] < 0) {
        // The whole read fails, with the error of its first failed piece.
        *Done = 0;
        errno = (int)-Results[I];
        return false;
      }
      if ((size_t)Results[I] < Size) {
        // Short (a device that shrank, say): the rest as an ordinary read says why.
        size_t Rest = 0;
        size_t Got = (size_t)Results[I];
        uint64_t From = (uint64_t)Pieces[I].aio_offset + Got;
        if (!ReadAll(Fd, true, true, Buffer + (size_t)(From - Offset), Size - Got, From, &Rest)) {
          *Done = 0;
          return false;
        }
      }
    }
    Start = At;
  }
  *Done = Count;
  return true;
}
