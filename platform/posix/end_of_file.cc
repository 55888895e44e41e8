// The end of a file or device: SetEndOfFile with the Windows rules (a
// device's end is fixed; a file that grows has its space reserved first, so
// that a full disk shows here and not in the middle of the writes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/file_record.h"

int TruncateRetrying(int Fd, uint64_t Size) {
  int Result;
  do {
    Result = ftruncate(Fd, (off_t)Size);
  } while (Result != 0 && errno == EINTR);
  return Result;
}

uint64_t EndOf(const FILE_RECORD* Record, bool* Ok) {
  *Ok = true;
  if (Record->Handle.IsBlockDevice) return Record->Handle.DeviceSize;
  struct stat Status;
  if (fstat(Record->Handle.Fd, &Status) != 0) {
    *Ok = false;
    return 0;
  }
  return (uint64_t)Status.st_size;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  FILE_RECORD* Record = LookupRecord(hFile);
  if (Record == nullptr) return Fail(EBADF);
  if (!Record->Handle.Writable) return Fail(EACCES);
  const int Fd = Record->Handle.Fd;
  const uint64_t Target = Record->Position;
  // A device's size is fixed: an end inside it needs nothing, one past it
  // cannot be had.
  if (Record->Handle.IsBlockDevice)
    return Target <= Record->Handle.DeviceSize ? TRUE : Fail(ENOSPC);
  if (!S_ISREG(Record->Type)) return TRUE;

  bool Ok;
  uint64_t Size = EndOf(Record, &Ok);
  if (!Ok) return Fail(errno);
  if (Target < Size) return TruncateRetrying(Fd, Target) == 0 ? TRUE : Fail(errno);
  if (Target == 0) return TRUE;
  // Extending reserves the space; a file system that cannot reserve only grows.
  int Result;
  do {
    Result = fallocate(Fd, 0, 0, (off_t)Target);
  } while (Result != 0 && errno == EINTR);
  if (Result == 0) return TRUE;
  int Error = errno;
  if (Error == EOPNOTSUPP || Error == ENOSYS)
    return TruncateRetrying(Fd, Target) == 0 ? TRUE : Fail(errno);
  // A failed reservation leaves the file as long as it was.
  uint64_t Now = EndOf(Record, &Ok);
  if (Ok && Now != Size) TruncateRetrying(Fd, Size);
  return Fail(Error);
}
