// The Windows rules of an open: a drive by its letter is only ever read; a
// path is opened, created or cut as its creation disposition asks, a block
// device is taken exclusively for writing, and the last error says whether
// an "always" open found the file there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/device_guard.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/file_record.h"

namespace {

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

// A failed open of a device node: without the right to it, the reason
// names the node and the way to that right.
HANDLE FailDeviceOpen(const std::string& Node, int Code) {
  if (Code != EACCES && Code != EPERM) return FailOpen(Code);
  SetLastErrorWithText((DWORD)Code, std::string(strerror(Code)) + " on " + Node +
                                        "; run as root or as a member of the disk group");
  return INVALID_HANDLE_VALUE;
}

// A file opened for writing after the drive is refused (and closed) when
// it would write over that drive, as the drive is refused in the other order.
bool RefusedOverDrive(const char* Name, HANDLE Handle, bool Writing) {
  if (!Writing) return false;
  const FILE_RECORD* Record = LookupRecord(Handle);
  if (!RefuseOverOpenDrive(Name, GUARDED_TARGET{Record->Type, Record->Rdev, Record->Dev,
                                                Record->Ino}))
    return false;
  DWORD Error = GetLastError();
  CloseHandle(Handle);
  SetLastError(Error);
  return true;
}

}  // namespace

int OpenRetrying(const char* Path, int Flags, mode_t Mode) {
  int Fd;
  do {
    Fd = open(Path, Flags, Mode);
  } while (Fd < 0 && errno == EINTR);
  return Fd;
}

// The drive is only ever read, whatever access the caller asks for, and it
// is refused while this process could write over it.
HANDLE OpenDriveByLetter(const char* Name, char Letter, DWORD Share, DWORD Flags) {
  const POSIX_DRIVE* Drive = FindDrive(Letter);
  if (Drive == nullptr) return FailOpen(ENOENT);
  if (Drive->Kind == DRIVE_REMOTE) return FailOpen(ENOTBLK);
  int OpenFlags = O_RDONLY | O_CLOEXEC;
  if (Flags & FILE_FLAG_NO_BUFFERING) OpenFlags |= O_DIRECT;
  int Fd = OpenRetrying(Drive->Target.c_str(), OpenFlags, 0);
  if (Fd < 0) return FailDeviceOpen(Drive->Target, errno);
  if (RefuseDrive(Name, Drive->Target, Fd)) {
    close(Fd);
    return INVALID_HANDLE_VALUE;
  }
  return RegisterRecord(Name, Fd, Share, Flags, false, Drive);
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
    if (Fd < 0) return FailDeviceOpen(Name, errno);
    HANDLE Handle = RegisterRecord(Name, Fd, Share, Flags, Writing, nullptr);
    if (Handle == INVALID_HANDLE_VALUE || RefusedOverDrive(Name, Handle, Writing))
      return INVALID_HANDLE_VALUE;
    SetLastErrorFromErrno(0);
    return Handle;
  }

  bool Existed = false;
  int Fd = OpenForDisposition(Name, Mode, Disposition, &Existed);
  if (Fd < 0) return FailOpen(errno);
  HANDLE Handle = RegisterRecord(Name, Fd, Share, Flags, Writing, nullptr);
  if (Handle == INVALID_HANDLE_VALUE || RefusedOverDrive(Name, Handle, Writing))
    return INVALID_HANDLE_VALUE;
  // Cut only once the lock is held: a refused opener must not cut the file
  // of the one that holds it.
  if (Existed && (Disposition == CREATE_ALWAYS || Disposition == TRUNCATE_EXISTING) &&
      S_ISREG(LookupRecord(Handle)->Type) && TruncateRetrying(Fd, 0) != 0) {
    int Error = errno;
    CloseHandle(Handle);
    return FailOpen(Error);
  }
  // As on Windows: an "always" open of a file that was there says so.
  bool SaysExisted = Existed && (Disposition == OPEN_ALWAYS || Disposition == CREATE_ALWAYS);
  SetLastErrorFromErrno(SaysExisted ? EEXIST : 0);
  return Handle;
}
