// The Windows rules of an open: a drive by its letter is only ever read; a
// path is opened, created or cut as its creation disposition asks, a block
// device is taken exclusively for writing, and the last error says whether
// an "always" open found the file there.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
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

// A drive path that names something else than a block device is refused
// before it is opened (opening a tape or a FIFO is not harmless).
HANDLE FailNotBlockDevice(const char* Path, mode_t Mode) {
  const char* What = S_ISREG(Mode)    ? "a regular file"
                     : S_ISDIR(Mode)  ? "a directory"
                     : S_ISCHR(Mode)  ? "a character device"
                     : S_ISFIFO(Mode) ? "a FIFO"
                     : S_ISSOCK(Mode) ? "a socket"
                                      : "no device";
  SetLastErrorWithText((DWORD)ENOTBLK,
                       std::string(Path) + " is " + What + ", not a block device");
  return INVALID_HANDLE_VALUE;
}

// Whether the device open as Fd is still the one the drive table recorded
// for its letter: the same device number, and the same disk sequence number
// where the kernel gives one (a loop device detached and attached to another
// file, or a medium changed, gets a new one). A letter must not lead a run
// to another device than the one it stood for when the letters were given.
bool StillTheDrive(const POSIX_DRIVE* Drive, int Fd) {
  struct stat Status;
  if (fstat(Fd, &Status) != 0 || !S_ISBLK(Status.st_mode)) return false;
  if (Drive->Device != 0 && Status.st_rdev != Drive->Device) return false;
  uint64_t DiskSeq = 0;
  if (Drive->DiskSeq != 0 && ioctl(Fd, BLKGETDISKSEQ, &DiskSeq) == 0 && DiskSeq != Drive->DiskSeq)
    return false;
  return true;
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
  if (!StillTheDrive(Drive, Fd)) {
    close(Fd);
    SetLastErrorWithText((DWORD)ENODEV, Drive->Target + " is no longer the device that " +
                                            std::string(Name) +
                                            " stood for when the drives were lettered");
    return INVALID_HANDLE_VALUE;
  }
  if (RefuseDrive(Name, Drive->Target, Fd)) {
    close(Fd);
    return INVALID_HANDLE_VALUE;
  }
  return RegisterRecord(Name, Fd, Share, Flags, false, Drive);
}

// A drive named by its device path: a block device and nothing else, only
// ever read, refused as a letter's drive is while this process could write
// over it.
HANDLE OpenDriveByPath(const char* Path, DWORD Share, DWORD Flags) {
  struct stat Status;
  if (stat(Path, &Status) != 0) return FailDeviceOpen(Path, errno);
  if (!S_ISBLK(Status.st_mode)) return FailNotBlockDevice(Path, Status.st_mode);
  int OpenFlags = O_RDONLY | O_CLOEXEC;
  if (Flags & FILE_FLAG_NO_BUFFERING) OpenFlags |= O_DIRECT;
  int Fd = OpenRetrying(Path, OpenFlags, 0);
  if (Fd < 0) return FailDeviceOpen(Path, errno);
  // The name may have been pointed elsewhere between the look and the open.
  if (fstat(Fd, &Status) != 0 || !S_ISBLK(Status.st_mode)) {
    close(Fd);
    return FailNotBlockDevice(Path, Status.st_mode);
  }
  if (RefuseDrive(Path, Path, Fd)) {
    close(Fd);
    return INVALID_HANDLE_VALUE;
  }
  POSIX_DRIVE Drive;
  Drive.Letter = '\0';
  Drive.Kind = DeviceDriveKind("/", Status.st_rdev);
  Drive.Target = Path;
  Drive.Device = Status.st_rdev;
  return RegisterRecord(Path, Fd, Share, Flags, false, &Drive);
}

namespace {

const char* NotFileWords(mode_t Mode) {
  return S_ISFIFO(Mode)  ? "a FIFO"
         : S_ISCHR(Mode) ? "a character device"
         : S_ISBLK(Mode) ? "a block device"
         : S_ISSOCK(Mode) ? "a socket"
                          : "no file";
}

// A name opened only to read is a file to read back (a mapfile): what is
// not one, by its name or by any link on the way, is refused before it is
// opened, as opening a FIFO waits for a writer, opening a tape rewinds it
// and a device would be read (the drive itself, through a link planted at a
// mapfile's name). The open itself cannot wait, and what it opened must be
// what was looked at: a name pointed elsewhere in between is refused too.
HANDLE OpenToRead(const char* Name, int Mode, DWORD Share, DWORD Disposition, DWORD Flags) {
  struct stat Status, Entry;
  bool Looked = stat(Name, &Status) == 0;
  if (Looked && !S_ISREG(Status.st_mode) && !S_ISDIR(Status.st_mode)) {
    bool Link = lstat(Name, &Entry) == 0 && S_ISLNK(Entry.st_mode);
    SetLastErrorWithText((DWORD)EINVAL, std::string(Name) + (Link ? " leads to " : " is ") +
                                            NotFileWords(Status.st_mode) + ", not a file");
    return INVALID_HANDLE_VALUE;
  }
  bool Existed = false;
  int Fd = Looked ? OpenRetrying(Name, Mode | O_NONBLOCK | O_NOCTTY, 0)
                  : OpenForDisposition(Name, Mode | O_NONBLOCK | O_NOCTTY, Disposition, &Existed);
  if (Fd < 0) return FailOpen(errno);
  struct stat Opened;
  if (fstat(Fd, &Opened) == 0 && Looked &&
      (Opened.st_dev != Status.st_dev || Opened.st_ino != Status.st_ino)) {
    close(Fd);
    SetLastErrorWithText((DWORD)EINVAL, std::string(Name) + " changed while it was opened");
    return INVALID_HANDLE_VALUE;
  }
  int FdFlags = fcntl(Fd, F_GETFL);
  if (FdFlags != -1) fcntl(Fd, F_SETFL, FdFlags & ~O_NONBLOCK);
  HANDLE Handle = RegisterRecord(Name, Fd, Share, Flags, false, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SetLastErrorFromErrno(Looked && (Disposition == OPEN_ALWAYS || Disposition == CREATE_ALWAYS)
                            ? EEXIST
                            : 0);
  return Handle;
}

}  // namespace

HANDLE OpenPath(const char* Name, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags) {
  if (Disposition < CREATE_NEW || Disposition > TRUNCATE_EXISTING) return FailOpen(EINVAL);
  const bool Writing = (Access & GENERIC_WRITE) != 0;
  if (Writing) IgnoreFileSizeSignal();
  const bool Reading = (Access & GENERIC_READ) != 0;
  int Mode = (Writing ? (Reading ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;

  struct stat Status;
  if (Writing && stat(Name, &Status) == 0 && S_ISBLK(Status.st_mode)) {
    if (Disposition == CREATE_NEW) return FailOpen(EEXIST);
    // A device that is mounted or held open exclusively by anyone else is
    // refused rather than written over.
    if (Writing) Mode |= O_EXCL;
    int Fd = OpenRetrying(Name, Mode, 0);
    if (Fd < 0) return FailDeviceOpen(Name, errno);
    HANDLE Handle = RegisterRecord(Name, Fd, Share, Flags, Writing, nullptr);
    if (Handle == INVALID_HANDLE_VALUE || RefusedOverDrive(Name, Handle, Writing))
      return INVALID_HANDLE_VALUE;
    SetLastErrorFromErrno(0);
    return Handle;
  }

  if (!Writing) return OpenToRead(Name, Mode, Share, Disposition, Flags);
  // A stream is only written: opened for reading too, a FIFO would have
  // this process as its own reader and take writes for ever. Nobody reading
  // a FIFO fails the open at once; the writes do not wait for ever either
  // (transfer.cc).
  if (stat(Name, &Status) == 0 && (S_ISFIFO(Status.st_mode) || S_ISCHR(Status.st_mode))) {
    if (Disposition == CREATE_NEW) return FailOpen(EEXIST);
    int Fd = OpenRetrying(Name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (Fd < 0 && errno == ENXIO && S_ISFIFO(Status.st_mode)) {
      SetLastErrorWithText((DWORD)ENXIO, std::string(Name) +
                                             " is a FIFO that nobody reads; start its reader first");
      return INVALID_HANDLE_VALUE;
    }
    if (Fd < 0) return FailOpen(errno);
    HANDLE Handle = RegisterRecord(Name, Fd, Share, Flags, Writing, nullptr);
    if (Handle == INVALID_HANDLE_VALUE || RefusedOverDrive(Name, Handle, Writing))
      return INVALID_HANDLE_VALUE;
    SetLastErrorFromErrno(Disposition == OPEN_ALWAYS || Disposition == CREATE_ALWAYS ? EEXIST : 0);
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
