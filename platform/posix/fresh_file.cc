// Fresh files of the POSIX layer: created with O_CREAT | O_EXCL | O_NOFOLLOW
// under a name with random bytes from the kernel, mode 0600 until closed;
// and the checks before one is renamed over its destination.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/api.h"
// after the Windows types it uses
#include "platform/fresh_file.h"
#include "platform/posix/device_guard.h"
#include "platform/posix/errors.h"
#include "platform/posix/file_names.h"
#include "platform/posix/file_record.h"

namespace {

// Names tried before giving up: each clash with an existing entry (left
// over, or planted) costs one.
const int kTries = 8;
const size_t kRandomBytes = 8;

bool RandomHex(char* Out) {
  unsigned char Bytes[kRandomBytes];
  size_t Got = 0;
  while (Got < sizeof(Bytes)) {
    ssize_t N = getrandom(Bytes + Got, sizeof(Bytes) - Got, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Got += (size_t)N;
  }
  for (size_t I = 0; I < sizeof(Bytes); I++) snprintf(Out + 2 * I, 3, "%02x", Bytes[I]);
  return true;
}

// Whether the file open as Fd is on the file system of /dev, where only
// device nodes belong (where /dev has a file system of its own).
bool OnDeviceFileSystem(int Fd) {
  struct stat File, Dev, Root;
  if (fstat(Fd, &File) != 0 || stat("/dev", &Dev) != 0 || stat("/", &Root) != 0) return false;
  return Dev.st_dev != Root.st_dev && File.st_dev == Dev.st_dev;
}

mode_t OrdinaryMode() {
  mode_t Mask = umask(0);
  umask(Mask);
  return 0666 & ~Mask;
}

// What a destination of another type than a regular file or a link is.
const char* KindName(mode_t Type) {
  if (S_ISDIR(Type)) return "a directory";
  if (S_ISBLK(Type)) return "a block device";
  if (S_ISCHR(Type)) return "a character device";
  if (S_ISFIFO(Type)) return "a FIFO";
  if (S_ISSOCK(Type)) return "a socket";
  return "not a regular file";
}

}  // namespace

HANDLE WINAPI CreateFreshFileA(LPCSTR lpDestination, LPSTR lpFreshName, DWORD nSize) {
  if (lpDestination == nullptr || lpFreshName == nullptr) return FailOpen(EINVAL);
  if (strncmp(lpDestination, "\\\\.\\", 4) == 0) return FailOpen(ENOENT);
  const size_t Length = strlen(lpDestination);
  const size_t Needed = Length + 1 + 2 * kRandomBytes + 4 + 1;
  if (Length == 0 || Needed > nSize || Needed > FRESH_NAME_MAX) return FailOpen(ENAMETOOLONG);
  for (int Try = 0; Try < kTries; Try++) {
    char Hex[2 * kRandomBytes + 1];
    if (!RandomHex(Hex)) return FailOpen(errno != 0 ? errno : EIO);
    snprintf(lpFreshName, nSize, "%s.%s.tmp", lpDestination, Hex);
    int Fd = OpenRetrying(lpFreshName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (Fd < 0 && errno == EEXIST) continue;
    if (Fd < 0) return FailOpen(errno);
    if (OnDeviceFileSystem(Fd)) {
      close(Fd);
      unlink(lpFreshName);
      SetLastErrorWithText(EPERM, DirectoryOf(lpDestination) +
                                      " is on the file system of /dev, which holds devices only");
      return INVALID_HANDLE_VALUE;
    }
    HANDLE Handle = RegisterRecord(lpFreshName, Fd, 0, 0, true, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
      DWORD Error = GetLastError();
      unlink(lpFreshName);
      SetLastError(Error);
      return Handle;
    }
    FILE_RECORD* Record = LookupRecord(Handle);
    Record->FinalMode = OrdinaryMode();
    // A new file is no drive's device nor the file behind it; the check
    // costs nothing and keeps the rule in one place.
    if (RefuseOverOpenDrive(lpFreshName,
                            GUARDED_TARGET{Record->Type, Record->Rdev, Record->Dev, Record->Ino})) {
      DWORD Error = GetLastError();
      CloseHandle(Handle);
      unlink(lpFreshName);
      SetLastError(Error);
      return INVALID_HANDLE_VALUE;
    }
    SetLastErrorFromErrno(0);
    return Handle;
  }
  return FailOpen(EEXIST);
}

BOOL WINAPI CheckReplaceableA(LPCSTR lpDestination) {
  if (lpDestination == nullptr) return Fail(EINVAL);
  if (strncmp(lpDestination, "\\\\.\\", 4) == 0) return Fail(ENOENT);
  struct stat Status;
  if (lstat(lpDestination, &Status) != 0) {
    if (errno == ENOENT) return TRUE;
    return Fail(errno);
  }
  if (S_ISLNK(Status.st_mode)) return TRUE;  // the move replaces the link itself
  if (!S_ISREG(Status.st_mode)) {
    SetLastErrorWithText(EEXIST, std::string(lpDestination) + " is " +
                                     KindName(Status.st_mode) + ", not a regular file; left as it is");
    return FALSE;
  }
  GUARDED_TARGET Target{Status.st_mode & S_IFMT, Status.st_rdev, Status.st_dev, Status.st_ino};
  if (RefuseOverOpenDrive(lpDestination, Target)) return FALSE;
  return TRUE;
}

LPCSTR WINAPI GetDestinationKindA(LPCSTR lpDestination) {
  struct stat Status;
  if (lpDestination == nullptr || lstat(lpDestination, &Status) != 0) return nullptr;
  if (S_ISREG(Status.st_mode) || S_ISLNK(Status.st_mode)) return nullptr;
  return KindName(Status.st_mode);
}

DWORD WINAPI GetImageKind(HANDLE hFile) {
  FILE_RECORD* Record = LookupRecord(hFile);
  if (Record == nullptr) {
    SetLastErrorFromErrno(EBADF);
    return 0;
  }
  if (S_ISREG(Record->Type)) return IMAGE_KIND_FILE;
  if (S_ISBLK(Record->Type)) return IMAGE_KIND_DEVICE;
  return IMAGE_KIND_STREAM;
}
