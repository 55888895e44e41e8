// Handles of the POSIX layer: drives, files and block devices, and the
// transfers on them.
//
// A handle points at a FILE_RECORD whose first member is the POSIX_HANDLE
// that the rest of the layer reads. The file position lives in the record and
// every transfer names its offset (pread, pwrite), so nothing else that uses
// the descriptor can move it.
//
// Unbuffered writes (FILE_FLAG_NO_BUFFERING) go O_DIRECT only when offset,
// length and memory all suit the file system's direct I/O; any other write
// goes through the page cache and is pushed out behind the caller: writeback
// of each unit starts at once, and the unit before is waited for and dropped
// from the cache. The cache thus holds about two units of the file, and the
// disk writes while the caller reads its next cylinder. Measured on ext4,
// this beat O_DIRECT writes that carry the unaligned tail of each write into
// the next, for hard-disk and floppy cylinder sizes alike.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/drive_table.h"
#include "platform/posix/handle.h"
#include "platform/posix/ioctl.h"

struct POSIX_WRITE_STATE {
  bool Unbuffered;     // FILE_FLAG_NO_BUFFERING: written data must not pile up in the cache
  bool PushOut;        // push cache-written data out as it goes (regular files, block devices)
  bool DirectCapable;  // the file system takes O_DIRECT writes
  bool DirectOn;       // O_DIRECT is set on the descriptor right now
  uint32_t Block;      // direct writes start and end on multiples of this
  uint32_t MemAlign;   // and come from memory aligned to this
  // Bytes written through the cache whose writeback has not been started yet,
  // and the unit whose writeback has been started but not yet waited for.
  uint64_t OpenStart, OpenEnd;
  uint64_t StartedStart, StartedEnd;
  // A writeback failure seen after the write it belongs to had returned;
  // the next FlushFileBuffers reports it.
  int DeferredError;
};

namespace {

struct FILE_RECORD {
  POSIX_HANDLE Handle;  // first, so that a HANDLE points at both
  uint64_t Position;
  mode_t Type;          // S_IFREG, S_IFBLK, ...
  dev_t Rdev;           // the device number, for block devices
  POSIX_WRITE_STATE WriteState;
  FILE_RECORD* Next;
};

// Cache-written data is pushed out in units of at least this much.
const uint64_t kPushOutUnit = 1u << 20;

// Every open handle. Also keeps a handle that is never closed reachable
// until the process ends, as the system would close it then.
FILE_RECORD* OpenRecords = nullptr;

FILE_RECORD* Lookup(HANDLE Handle) {
  POSIX_HANDLE* Posix = ToPosixHandle(Handle);
  if (Posix == nullptr) return nullptr;
  for (FILE_RECORD* Record = OpenRecords; Record != nullptr; Record = Record->Next)
    if (&Record->Handle == Posix) return Record;
  return nullptr;
}

BOOL Fail(int Code) {
  SetLastErrorFromErrno(Code);
  return FALSE;
}

HANDLE FailOpen(int Code) {
  SetLastErrorFromErrno(Code);
  return INVALID_HANDLE_VALUE;
}

int OpenRetrying(const char* Path, int Flags, mode_t Mode) {
  int Fd;
  do {
    Fd = open(Path, Flags, Mode);
  } while (Fd < 0 && errno == EINTR);
  return Fd;
}

bool Seekable(const FILE_RECORD* Record) {
  return S_ISREG(Record->Type) || S_ISBLK(Record->Type) || S_ISCHR(Record->Type);
}

// Moves Count bytes at Offset; a partial transfer or a signal goes on with
// the rest. A read of a file stops early only at the end of the data. A
// block device's reads are clipped to its size beforehand, so one that comes
// up short there means the device shrank under us: a failure, lest missing
// data pass for read. On failure errno says why and *Done holds what was
// moved before it.
template <bool IsWrite>
bool TransferAll(const FILE_RECORD* Record, unsigned char* Buffer, size_t Count, uint64_t Offset,
                 size_t* Done) {
  const int Fd = Record->Handle.Fd;
  const bool Positioned = Seekable(Record);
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
      if (!IsWrite && !Record->Handle.IsBlockDevice) break;
      // A device that ends early has shrunk; a file that takes nothing more is full.
      errno = IsWrite ? ENOSPC : ENXIO;
      return false;
    }
    *Done += (size_t)Moved;
  }
  return true;
}

// Errors of writeback that mean data did not reach the file (not those that
// only say the call does not apply to this kind of file).
void NoteWritebackError(POSIX_WRITE_STATE* State, int Code) {
  if (Code == EINVAL || Code == ESPIPE || Code == ENOSYS || Code == EOPNOTSUPP) return;
  if (State->DeferredError == 0) State->DeferredError = Code;
}

uint64_t PageSize() {
  static const uint64_t Size = (uint64_t)sysconf(_SC_PAGESIZE);
  return Size;
}

// Drops [Start, End) from the cache, rounded out to whole pages: a page
// that later data shares is dirty again by then and stays.
void DropFromCache(int Fd, uint64_t Start, uint64_t End) {
  if (End <= Start) return;
  uint64_t First = Start - Start % PageSize();
  uint64_t Last = End + (PageSize() - End % PageSize()) % PageSize();
  posix_fadvise(Fd, (off_t)First, (off_t)(Last - First), POSIX_FADV_DONTNEED);
}

// Waits for the writeback of [Start, End), then drops it from the cache.
void Retire(FILE_RECORD* Record, uint64_t Start, uint64_t End) {
  if (sync_file_range(Record->Handle.Fd, (off_t)Start, (off_t)(End - Start),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    NoteWritebackError(&Record->WriteState, errno);
  DropFromCache(Record->Handle.Fd, Start, End);
}

// Starts the writeback of the open unit and retires the one before it.
void PushOutOpenUnit(FILE_RECORD* Record) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  if (State->OpenEnd == State->OpenStart) return;
  if (sync_file_range(Record->Handle.Fd, (off_t)State->OpenStart,
                      (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE) != 0)
    NoteWritebackError(State, errno);
  if (State->StartedEnd != State->StartedStart)
    Retire(Record, State->StartedStart, State->StartedEnd);
  State->StartedStart = State->OpenStart;
  State->StartedEnd = State->OpenEnd;
  State->OpenStart = State->OpenEnd;
}

void AfterCacheWrite(FILE_RECORD* Record, uint64_t Start, uint64_t End) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  if (!State->PushOut || End == Start) return;
  if (State->OpenEnd != Start || State->OpenEnd == State->OpenStart) {
    PushOutOpenUnit(Record);
    State->OpenStart = Start;
  }
  State->OpenEnd = End;
  if (State->OpenEnd - State->OpenStart >= kPushOutUnit) PushOutOpenUnit(Record);
}

// After an fsync every pushed range is clean: drop it all.
void DropPushedRanges(FILE_RECORD* Record) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  DropFromCache(Record->Handle.Fd, State->StartedStart, State->StartedEnd);
  DropFromCache(Record->Handle.Fd, State->OpenStart, State->OpenEnd);
  State->StartedStart = State->StartedEnd = State->OpenStart = State->OpenEnd = 0;
}

bool SetDirect(FILE_RECORD* Record, bool On) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  if (State->DirectOn == On) return true;
  int Flags = fcntl(Record->Handle.Fd, F_GETFL);
  if (Flags < 0 ||
      fcntl(Record->Handle.Fd, F_SETFL, On ? (Flags | O_DIRECT) : (Flags & ~O_DIRECT)) != 0) {
    if (On) State->DirectCapable = false;
    return false;
  }
  State->DirectOn = On;
  return true;
}

bool WriteAt(FILE_RECORD* Record, const unsigned char* Data, size_t Count, uint64_t Offset,
             size_t* Done) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  unsigned char* Bytes = const_cast<unsigned char*>(Data);
  *Done = 0;
  if (Count == 0) return true;
  if (State->DirectCapable && Offset % State->Block == 0 && Count % State->Block == 0 &&
      (uintptr_t)Data % State->MemAlign == 0 && SetDirect(Record, true)) {
    if (TransferAll<true>(Record, Bytes, Count, Offset, Done)) return true;
    // Refused after all for its alignment: never again on this handle.
    if (errno == EINVAL) State->DirectCapable = false;
    // Whatever is left goes through the cache, which reports its own outcome.
  }
  if (State->DirectOn && !SetDirect(Record, false)) return false;
  size_t More = 0;
  bool Ok = TransferAll<true>(Record, Bytes + *Done, Count - *Done, Offset + *Done, &More);
  int Error = errno;
  AfterCacheWrite(Record, Offset + *Done, Offset + *Done + More);
  *Done += More;
  errno = Error;
  return Ok;
}

void InitWriteState(FILE_RECORD* Record, DWORD Flags) {
  POSIX_WRITE_STATE* State = &Record->WriteState;
  bool Storage = S_ISREG(Record->Type) || S_ISBLK(Record->Type);
  State->Unbuffered = (Flags & FILE_FLAG_NO_BUFFERING) != 0;
  State->PushOut = State->Unbuffered && Storage;
  Record->Handle.Write = State;
  if (!State->PushOut) return;

  // What the file system takes for direct I/O; one that does not say (tmpfs)
  // gets only cache writes.
  struct statx Facts;
  if (statx(Record->Handle.Fd, "", AT_EMPTY_PATH, STATX_BLOCKS | STATX_DIOALIGN, &Facts) != 0 ||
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

void FillDeviceFacts(FILE_RECORD* Record) {
  POSIX_HANDLE* Handle = &Record->Handle;
  Handle->IsBlockDevice = S_ISBLK(Record->Type);
  if (!Handle->IsBlockDevice) return;
  uint64_t Bytes = 0;
  int SectorSize = 0;
  if (ioctl(Handle->Fd, BLKGETSIZE64, &Bytes) != 0) Bytes = 0;
  if (ioctl(Handle->Fd, BLKSSZGET, &SectorSize) != 0 || SectorSize <= 0) SectorSize = 512;
  Handle->LogicalSectorSize = (uint32_t)SectorSize;
  // A last partial sector cannot be read whole; it is not part of the device.
  Handle->DeviceSize = Bytes - Bytes % (uint64_t)SectorSize;
}

// Makes the record of an open descriptor. Share mode 0 keeps every other
// opener out: an exclusive lock that a second such opener cannot get.
HANDLE Register(int Fd, DWORD Share, DWORD Flags, bool Writing, const POSIX_DRIVE* Drive) {
  struct stat Status;
  int Error = fstat(Fd, &Status) != 0 ? errno : S_ISDIR(Status.st_mode) ? EISDIR : 0;
  if (Error != 0) {
    close(Fd);
    return FailOpen(Error);
  }
  if (Share == 0 && flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    Error = errno;
    close(Fd);
    return FailOpen(Error);
  }
  FILE_RECORD* Record = new (std::nothrow) FILE_RECORD();
  if (Record == nullptr) {
    close(Fd);
    return FailOpen(ENOMEM);
  }
  Record->Handle.Fd = Fd;
  Record->Type = Status.st_mode & S_IFMT;
  Record->Rdev = Status.st_rdev;
  if (Drive != nullptr) {
    Record->Handle.IsDrive = true;
    Record->Handle.DriveKind = Drive->Kind;
  }
  FillDeviceFacts(Record);
  if (Writing) InitWriteState(Record, Flags);
  if (Flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Record->Next = OpenRecords;
  OpenRecords = Record;
  return &Record->Handle;
}

// "\\.\X:" exactly; the letter is left to the drive table.
bool IsDriveName(const char* Name, char* Letter) {
  if (strncmp(Name, "\\\\.\\", 4) != 0 || Name[4] == '\0' || Name[5] != ':' || Name[6] != '\0')
    return false;
  *Letter = Name[4];
  return true;
}

// Whether writing one device can change what the other holds: the same
// device, or a partition and the disk it lies on.
bool Overlap(dev_t A, dev_t B) {
  return A == B || WholeDiskOf(A) == B || WholeDiskOf(B) == A;
}

// Whether this process holds a block device open for writing that overlaps
// Device (a dump file named with the drive's own node, say).
bool HeldForWriting(dev_t Device) {
  for (const FILE_RECORD* Record = OpenRecords; Record != nullptr; Record = Record->Next)
    if (Record->Handle.Write != nullptr && S_ISBLK(Record->Type) && Overlap(Record->Rdev, Device))
      return true;
  return false;
}

// The drive is only ever read, whatever access the caller asks for, and it
// is refused while this process could write over it.
HANDLE OpenDriveByLetter(char Letter, DWORD Share, DWORD Flags) {
  const POSIX_DRIVE* Drive = FindDrive(Letter);
  if (Drive == nullptr) return FailOpen(ENOENT);
  if (Drive->Kind == DRIVE_REMOTE) return FailOpen(ENOTBLK);
  int OpenFlags = O_RDONLY | O_CLOEXEC;
  if (Flags & FILE_FLAG_NO_BUFFERING) OpenFlags |= O_DIRECT;
  int Fd = OpenRetrying(Drive->Target.c_str(), OpenFlags, 0);
  if (Fd < 0) return FailOpen(errno);
  struct stat Status;
  if (fstat(Fd, &Status) == 0 && S_ISBLK(Status.st_mode) && HeldForWriting(Status.st_rdev)) {
    close(Fd);
    return FailOpen(EBUSY);
  }
  return Register(Fd, Share, Flags, false, Drive);
}

// Opens or creates a file as the creation disposition asks; *Existed tells
// whether it was there before.
int OpenForDisposition(const char* Name, int Mode, DWORD Disposition, bool* Existed) {
  *Existed = Disposition == OPEN_EXISTING || Disposition == TRUNCATE_EXISTING;
  if (Disposition == CREATE_NEW) return OpenRetrying(Name, Mode | O_CREAT | O_EXCL, 0666);
  if (*Existed) return OpenRetrying(Name, Mode, 0);
  // OPEN_ALWAYS, CREATE_ALWAYS: create it unless it is there, and know which.
  for (int Try = 0; Try < 16; ++Try) {
    int Fd = OpenRetrying(Name, Mode | O_CREAT | O_EXCL, 0666);
    if (Fd >= 0 || errno != EEXIST) return Fd;
    Fd = OpenRetrying(Name, Mode, 0);
    if (Fd >= 0 || errno != ENOENT) {
      *Existed = Fd >= 0;
      return Fd;
    }
  }
  // Still neither (a link to nowhere): create through it.
  return OpenRetrying(Name, Mode | O_CREAT, 0666);
}

// A write past the file size limit (ulimit -f) would kill the process with
// SIGXFSZ; ignored, the write fails with EFBIG and the caller reports it.
void IgnoreFileSizeSignal() {
  static const bool Ignored = [] {
    struct sigaction Action;
    memset(&Action, 0, sizeof(Action));
    Action.sa_handler = SIG_IGN;
    sigemptyset(&Action.sa_mask);
    return sigaction(SIGXFSZ, &Action, nullptr) == 0;
  }();
  (void)Ignored;
}

HANDLE OpenPath(const char* Name, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags) {
  if (Disposition < CREATE_NEW || Disposition > TRUNCATE_EXISTING) return FailOpen(EINVAL);
  const bool Writing = (Access & GENERIC_WRITE) != 0;
  if (Writing) IgnoreFileSizeSignal();
  const bool Reading = (Access & GENERIC_READ) != 0;
  int Mode = (Writing ? (Reading ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;

  struct stat Status;
  if (stat(Name, &Status) == 0 && S_ISBLK(Status.st_mode)) {
    if (Disposition == CREATE_NEW) return FailOpen(EEXIST);
    // A device that is mounted or held open exclusively by anyone else is
    // refused rather than written over.
    if (Writing) Mode |= O_EXCL;
    if (!Writing && (Flags & FILE_FLAG_NO_BUFFERING)) Mode |= O_DIRECT;
    int Fd = OpenRetrying(Name, Mode, 0);
    if (Fd < 0) return FailOpen(errno);
    HANDLE Handle = Register(Fd, Share, Flags, Writing, nullptr);
    if (Handle != INVALID_HANDLE_VALUE) SetLastErrorFromErrno(0);
    return Handle;
  }

  bool Existed = false;
  int Fd = OpenForDisposition(Name, Mode, Disposition, &Existed);
  if (Fd < 0) return FailOpen(errno);
  HANDLE Handle = Register(Fd, Share, Flags, Writing, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) return Handle;
  // Cut only once the lock is held: a refused opener must not cut the file
  // of the one that holds it.
  if (Existed && (Disposition == CREATE_ALWAYS || Disposition == TRUNCATE_EXISTING) &&
      S_ISREG(Lookup(Handle)->Type)) {
    int Result;
    do {
      Result = ftruncate(Fd, 0);
    } while (Result != 0 && errno == EINTR);
    if (Result != 0) {
      int Error = errno;
      CloseHandle(Handle);
      return FailOpen(Error);
    }
  }
  // As on Windows: an "always" open of a file that was there says so.
  bool SaysExisted = Existed && (Disposition == OPEN_ALWAYS || Disposition == CREATE_ALWAYS);
  SetLastErrorFromErrno(SaysExisted ? EEXIST : 0);
  return Handle;
}

uint64_t EndOf(FILE_RECORD* Record, bool* Ok) {
  *Ok = true;
  if (Record->Handle.IsBlockDevice) return Record->Handle.DeviceSize;
  struct stat Status;
  if (fstat(Record->Handle.Fd, &Status) != 0) {
    *Ok = false;
    return 0;
  }
  return (uint64_t)Status.st_size;
}

}  // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (lpFileName == nullptr) return FailOpen(EINVAL);
  char Letter;
  if (IsDriveName(lpFileName, &Letter))
    return OpenDriveByLetter(Letter, dwShareMode, dwFlagsAndAttributes);
  // The rest of the device namespace ("\\.\vwin32" among it) has nothing
  // behind it here; such a name is never a file.
  if (strncmp(lpFileName, "\\\\.\\", 4) == 0) return FailOpen(ENOENT);
  return OpenPath(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                  dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  FILE_RECORD* Record = Lookup(hFile);
  if (Record == nullptr) return Fail(EBADF);
  if (lpOverlapped != nullptr) return Fail(EINVAL);  // synchronous handles only

  uint64_t Want = nNumberOfBytesToRead;
  // As on Windows, a read that would run past the end of a device reads up
  // to the end and succeeds; one that starts at the end gives nothing. The
  // end is the size seen at open: a device that shrank since fails instead.
  if (Record->Handle.IsBlockDevice) {
    uint64_t Size = Record->Handle.DeviceSize;
    uint64_t Left = Record->Position >= Size ? 0 : Size - Record->Position;
    if (Want > Left) Want = Left;
  }
  // Reads on a handle that also writes go by the cache, whatever the buffer.
  if (Record->Handle.Write != nullptr && Record->WriteState.DirectOn &&
      !SetDirect(Record, false))
    return Fail(errno);
  size_t Done = 0;
  bool Ok = TransferAll<false>(Record, static_cast<unsigned char*>(lpBuffer), (size_t)Want,
                               Record->Position, &Done);
  int Error = errno;
  Record->Position += Done;
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = (DWORD)Done;
  return Ok ? TRUE : Fail(Error);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  FILE_RECORD* Record = Lookup(hFile);
  if (Record == nullptr) return Fail(EBADF);
  if (lpOverlapped != nullptr) return Fail(EINVAL);
  if (Record->Handle.Write == nullptr) return Fail(EBADF);  // not opened for writing

  size_t Done = 0;
  bool Ok = WriteAt(Record, static_cast<const unsigned char*>(lpBuffer),
                    (size_t)nNumberOfBytesToWrite, Record->Position, &Done);
  int Error = errno;
  Record->Position += Done;
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = (DWORD)Done;
  return Ok ? TRUE : Fail(Error);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
  FILE_RECORD* Record = Lookup(hFile);
  if (Record == nullptr) {
    SetLastErrorFromErrno(EBADF);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part the distance is 64 bits; without, a signed 32-bit one.
  int64_t Distance =
      lpDistanceToMoveHigh != nullptr
          ? (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) | (uint32_t)lDistanceToMove)
          : (int64_t)lDistanceToMove;
  int64_t Base = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      Base = (int64_t)Record->Position;
      break;
    case FILE_END: {
      bool Ok;
      Base = (int64_t)EndOf(Record, &Ok);
      if (!Ok) {
        SetLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
      }
      break;
    }
    default:
      SetLastErrorFromErrno(EINVAL);
      return INVALID_SET_FILE_POINTER;
  }
  int64_t Target;
  // Before the start, past what 64 bits hold, or (without a high part to
  // receive it) past what 32 bits hold: the position stays where it was.
  if (__builtin_add_overflow(Base, Distance, &Target) || Target < 0 ||
      (lpDistanceToMoveHigh == nullptr && Target > (int64_t)0xFFFFFFFFll)) {
    SetLastErrorFromErrno(EINVAL);
    return INVALID_SET_FILE_POINTER;
  }
  Record->Position = (uint64_t)Target;
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = (LONG)(uint32_t)(Target >> 32);
  DWORD Low = (DWORD)(uint32_t)Target;
  // A low part that looks like the failure value is told apart by the last error.
  if (Low == INVALID_SET_FILE_POINTER) SetLastErrorFromErrno(0);
  return Low;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  FILE_RECORD* Record = Lookup(hFile);
  if (Record == nullptr) return Fail(EBADF);
  if (Record->Handle.Write == nullptr) return Fail(EACCES);
  const int Fd = Record->Handle.Fd;
  const uint64_t Target = Record->Position;
  // A device's size is fixed: an end inside it needs nothing, one past it
  // cannot be had.
  if (Record->Handle.IsBlockDevice) return Target <= Record->Handle.DeviceSize ? TRUE : Fail(ENOSPC);
  if (!S_ISREG(Record->Type)) return TRUE;

  bool Ok;
  uint64_t Size = EndOf(Record, &Ok);
  if (!Ok) return Fail(errno);
  int Result;
  if (Target < Size) {
    do {
      Result = ftruncate(Fd, (off_t)Target);
    } while (Result != 0 && errno == EINTR);
    return Result == 0 ? TRUE : Fail(errno);
  }
  if (Target == 0) return TRUE;
  // Extending reserves the space, so that a full disk shows here and not in
  // the middle of the writes; a file system that cannot reserve only grows.
  do {
    Result = fallocate(Fd, 0, 0, (off_t)Target);
  } while (Result != 0 && errno == EINTR);
  if (Result == 0) return TRUE;
  int Error = errno;
  if (Error == EOPNOTSUPP || Error == ENOSYS) {
    do {
      Result = ftruncate(Fd, (off_t)Target);
    } while (Result != 0 && errno == EINTR);
    return Result == 0 ? TRUE : Fail(errno);
  }
  // A failed reservation leaves the file as long as it was.
  uint64_t Now = EndOf(Record, &Ok);
  if (Ok && Now != Size) {
    do {
      Result = ftruncate(Fd, (off_t)Size);
    } while (Result != 0 && errno == EINTR);
  }
  return Fail(Error);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  FILE_RECORD* Record = Lookup(hFile);
  if (Record == nullptr) return Fail(EBADF);
  int Error = 0;
  if (fsync(Record->Handle.Fd) != 0) Error = errno;
  // Devices like /dev/null have nothing to make stable.
  if (Error == EINVAL && !S_ISREG(Record->Type) && !S_ISBLK(Record->Type)) Error = 0;
  if (Record->Handle.Write != nullptr) {
    POSIX_WRITE_STATE* State = &Record->WriteState;
    if (Error == 0) Error = State->DeferredError;
    State->DeferredError = 0;
    DropPushedRanges(Record);
  }
  return Error == 0 ? TRUE : Fail(Error);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  FILE_RECORD* Record = Lookup(hObject);
  if (Record == nullptr) return Fail(EBADF);
  for (FILE_RECORD** Link = &OpenRecords; *Link != nullptr; Link = &(*Link)->Next) {
    if (*Link == Record) {
      *Link = Record->Next;
      break;
    }
  }
  // What was written but not pushed yet starts on its way to the disk.
  if (Record->Handle.Write != nullptr) {
    POSIX_WRITE_STATE* State = &Record->WriteState;
    if (State->OpenEnd != State->OpenStart)
      sync_file_range(Record->Handle.Fd, (off_t)State->OpenStart,
                      (off_t)(State->OpenEnd - State->OpenStart), SYNC_FILE_RANGE_WRITE);
  }
  int Result = close(Record->Handle.Fd);
  int Error = errno;
  delete Record;
  // After EINTR the descriptor is gone all the same on Linux.
  if (Result != 0 && Error != EINTR) return Fail(Error);
  return TRUE;
}
