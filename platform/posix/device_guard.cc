// The drive is refused while this process could write over it: a handle
// open for writing on its device, its disk or one of its partitions, or on
// the file behind its loop device.
#include "platform/posix/device_guard.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "platform/posix/file_record.h"
#include "platform/posix/sysfs.h"

namespace {

// The file behind a loop device, as the loop device itself tells it.
struct BACKING {
  dev_t Dev;
  ino_t Ino;
};

// The kernel hands device numbers out of the loop device in its own 32-bit
// encoding (12 bits of major, 20 of minor, interleaved).
dev_t DecodeKernelDevice(uint64_t Encoded) {
  unsigned Major = (unsigned)((Encoded & 0xfff00u) >> 8);
  unsigned Minor = (unsigned)((Encoded & 0xffu) | ((Encoded >> 12) & 0xfff00u));
  return makedev(Major, Minor);
}

// The file behind the loop device that Fd is (or is a partition of: the
// loop device answers for its partitions too). False for any other device.
bool BackingFileOf(int Fd, dev_t Disk, BACKING* Backing) {
  if (!SysfsHasBackingFile("/", Disk)) return false;
  struct loop_info64 Info;
  if (ioctl(Fd, LOOP_GET_STATUS64, &Info) != 0) return false;
  Backing->Dev = DecodeKernelDevice(Info.lo_device);
  Backing->Ino = (ino_t)Info.lo_inode;
  return true;
}

}  // namespace

bool RefuseDrive(const char* Name, const std::string& Node, int Fd) {
  struct stat Status;
  if (fstat(Fd, &Status) != 0 || !S_ISBLK(Status.st_mode)) return false;
  const dev_t Drive = Status.st_rdev;
  const dev_t Disk = WholeDiskOf("/", Drive);
  BACKING Backing = {};
  const bool HasBacking = BackingFileOf(Fd, Disk, &Backing);

  for (const FILE_RECORD* Record = FirstRecord(); Record != nullptr; Record = Record->Next) {
    if (!Record->Handle.Writable) continue;
    const bool Device = S_ISBLK(Record->Type);
    const char* What = nullptr;
    if (Device && Record->Rdev == Drive)
      What = " is the device of ";
    else if (Device && Record->Rdev == Disk)
      What = " is the disk under ";
    else if (Device && WholeDiskOf("/", Record->Rdev) == Drive)
      What = " is a partition of ";
    else if (HasBacking && Record->Dev == Backing.Dev && Record->Ino == Backing.Ino)
      What = " is the file behind ";
    if (What == nullptr) continue;
    // A drive named by its device path needs no node in parentheses.
    const std::string Shown = Node == Name ? std::string(Name) : std::string(Name) + " (" + Node + ")";
    SetLastErrorWithText(ERROR_IMAGE_OVER_DRIVE,
                         Record->Name + What + Shown + "; writing it would destroy the drive's data");
    return true;
  }
  return false;
}
