// Handles of the POSIX layer: the table of open files and devices, the
// dispatch of a name to its kind of open, and the transfers and positions
// on an open handle.
//
// A handle points at a FILE_RECORD whose first member is the POSIX_HANDLE
// that the rest of the layer reads. The file position lives in the record and
// every transfer names its offset, so nothing else that uses the descriptor
// can move it. The opens themselves follow the Windows rules of each kind of
// name (open_rules.cc); writes of a handle opened for writing are paced by
// its write-back (writeback.cc).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/posix/drive_table.h"
#include "platform/posix/file_record.h"
#include "platform/posix/threads.h"
#include "platform/posix/transfer.h"

namespace {

// Every open handle. Also keeps a handle that is never closed reachable
// until the process ends, as the system would close it then.
FILE_RECORD* OpenRecords = nullptr;
// The list is changed by whichever thread opens or closes a file (the
// rescue's writer saves the mapfile while the reader reads the drive).
std::mutex RecordsLock;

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

// "\\.\X:" exactly; the letter is left to the drive table.
bool IsDriveName(const char* Name, char* Letter) {
  if (strncmp(Name, "\\\\.\\", 4) != 0 || Name[4] == '\0' || Name[5] != ':' || Name[6] != '\0')
    return false;
  *Letter = Name[4];
  return true;
}

}  // namespace

FILE_RECORD* LookupRecord(HANDLE Handle) {
  POSIX_HANDLE* Posix = ToPosixHandle(Handle);
  if (Posix == nullptr) return nullptr;
  std::lock_guard<std::mutex> Guard(RecordsLock);
  for (FILE_RECORD* Record = OpenRecords; Record != nullptr; Record = Record->Next)
    if (&Record->Handle == Posix) return Record;
  return nullptr;
}

const FILE_RECORD* FirstRecord() { return OpenRecords; }

HANDLE FailOpen(int Code) {
  SetLastErrorFromErrno(Code);
  return INVALID_HANDLE_VALUE;
}

bool Seekable(const FILE_RECORD* Record) {
  return S_ISREG(Record->Type) || S_ISBLK(Record->Type) || S_ISCHR(Record->Type);
}

HANDLE RegisterRecord(const char* Name, int Fd, DWORD Share, DWORD Flags, bool Writing,
                      const POSIX_DRIVE* Drive) {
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
  if (Record != nullptr) {
    try {
      Record->Name = Name;
    } catch (...) {
      delete Record;
      Record = nullptr;
    }
  }
  if (Record == nullptr) {
    close(Fd);
    return FailOpen(ENOMEM);
  }
  Record->Handle.Fd = Fd;
  Record->Type = Status.st_mode & S_IFMT;
  Record->Rdev = Status.st_rdev;
  Record->Dev = Status.st_dev;
  Record->Ino = Status.st_ino;
  if (Drive != nullptr) {
    Record->Handle.IsDrive = true;
    Record->Handle.DriveKind = Drive->Kind;
  }
  FillDeviceFacts(Record);
  if (Writing) {
    Record->Handle.Writable = true;
    bool Storage = S_ISREG(Record->Type) || S_ISBLK(Record->Type);
    WritebackInit(&Record->Writeback, Fd, Seekable(Record), Storage,
                  (Flags & FILE_FLAG_NO_BUFFERING) != 0);
  }
  if (Flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::lock_guard<std::mutex> Guard(RecordsLock);
  Record->Next = OpenRecords;
  OpenRecords = Record;
  return &Record->Handle;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  (void)lpSecurityAttributes;
  (void)hTemplateFile;
  if (lpFileName == nullptr) return FailOpen(EINVAL);
  char Letter;
  if (IsDriveName(lpFileName, &Letter))
    return OpenDriveByLetter(lpFileName, Letter, dwShareMode, dwFlagsAndAttributes);
  // A drive by the path of its device: "\\.\" and the path ("\\.\/dev/sdb").
  if (strncmp(lpFileName, "\\\\.\\/", 5) == 0)
    return OpenDriveByPath(lpFileName + 4, dwShareMode, dwFlagsAndAttributes);
  // The rest of the device namespace ("\\.\vwin32" among it) has nothing
  // behind it here; such a name is never a file.
  if (strncmp(lpFileName, "\\\\.\\", 4) == 0) return FailOpen(ENOENT);
  return OpenPath(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                  dwFlagsAndAttributes);
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  struct stat Status;
  if (lpFileName == nullptr || strncmp(lpFileName, "\\\\.\\", 4) == 0) {
    SetLastErrorFromErrno(lpFileName == nullptr ? EINVAL : ENOENT);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (lstat(lpFileName, &Status) != 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(Status.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  return S_ISDIR(Status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  FILE_RECORD* Record = LookupRecord(hFile);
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
  if (Record->Handle.Writable && !WritebackSettle(&Record->Writeback)) return Fail(errno);
  size_t Done = 0;
  // One read of the whole range: on a block device opened for direct
  // transfers the kernel splits it into requests of the device's largest
  // size and puts them all in flight at once. Pieces of 1 MiB of our own in
  // flight at once (native asynchronous reads) measured no faster in the
  // benchmark, at 1.2 times the CPU, so the read stays one.
  bool Ok = ReadAll(Record->Handle.Fd, Seekable(Record), Record->Handle.IsBlockDevice,
                    static_cast<unsigned char*>(lpBuffer), (size_t)Want, Record->Position, &Done);
  int Error = errno;
  Record->Position += Done;
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = (DWORD)Done;
  return Ok ? TRUE : Fail(Error);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  FILE_RECORD* Record = LookupRecord(hFile);
  if (Record == nullptr) return Fail(EBADF);
  if (lpOverlapped != nullptr) return Fail(EINVAL);
  if (!Record->Handle.Writable) return Fail(EBADF);

  size_t Done = 0;
  bool Ok = WritebackWrite(&Record->Writeback, lpBuffer, (size_t)nNumberOfBytesToWrite,
                           Record->Position, &Done);
  int Error = errno;
  Record->Position += Done;
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = (DWORD)Done;
  return Ok ? TRUE : Fail(Error);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
  FILE_RECORD* Record = LookupRecord(hFile);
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

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  FILE_RECORD* Record = LookupRecord(hFile);
  if (Record == nullptr) return Fail(EBADF);
  int Error = 0;
  // Every accepted write in the file first; a failure found so far is reported below.
  if (Record->Handle.Writable) WritebackSettle(&Record->Writeback);
  if (fsync(Record->Handle.Fd) != 0) Error = errno;
  // Devices like /dev/null have nothing to make stable.
  if (Error == EINVAL && !S_ISREG(Record->Type) && !S_ISBLK(Record->Type)) Error = 0;
  if (Record->Handle.Writable) Error = WritebackAfterSync(&Record->Writeback, Error);
  return Error == 0 ? TRUE : Fail(Error);
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  FILE_RECORD* Record = LookupRecord(hObject);
  if (Record == nullptr) return CloseThreadObject(hObject) ? TRUE : Fail(EBADF);
  {
    std::lock_guard<std::mutex> Guard(RecordsLock);
    for (FILE_RECORD** Link = &OpenRecords; *Link != nullptr; Link = &(*Link)->Next) {
      if (*Link == Record) {
        *Link = Record->Next;
        break;
      }
    }
  }
  if (Record->Handle.Writable) WritebackBeforeClose(&Record->Writeback);
  // A fresh file is complete once closed: it gets an ordinary file's mode.
  int ModeError = 0;
  if (Record->FinalMode != 0 && fchmod(Record->Handle.Fd, Record->FinalMode) != 0) ModeError = errno;
  int Result = close(Record->Handle.Fd);
  int Error = errno;
  if (ModeError != 0) {
    delete Record;
    return Fail(ModeError);
  }
  delete Record;
  // After EINTR the descriptor is gone all the same on Linux.
  if (Result != 0 && Error != EINTR) return Fail(Error);
  return TRUE;
}
