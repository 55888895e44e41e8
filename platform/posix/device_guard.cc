// The drive is refused while this process could write over it: a handle
// open for writing on its device, its disk or one of its partitions, or on
// the file behind its loop device. And a file to be written after the drive
// was opened is refused on the same grounds.
#include "platform/posix/device_guard.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>

#include "platform/posix/drive_table.h"
#include "platform/posix/file_record.h"
#include "platform/posix/sysfs.h"

namespace {

// The file behind a loop device, as the loop device itself tells it.
struct BACKING {
  dev_t Dev;
  ino_t Ino;
};

// A drive as the guard sees it: its device, the disk it lies on and the
// file behind it, if any.
struct GUARDED_DRIVE {
  dev_t Drive;
  dev_t Disk;
  bool HasBacking;
  BACKING Backing;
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

// The drive open as Fd; false when Fd is no block device.
bool GuardedDriveOf(int Fd, GUARDED_DRIVE* Out) {
  struct stat Status;
  if (fstat(Fd, &Status) != 0 || !S_ISBLK(Status.st_mode)) return false;
  Out->Drive = Status.st_rdev;
  Out->Disk = WholeDiskOf("/", Out->Drive);
  Out->Backing = BACKING{};
  Out->HasBacking = BackingFileOf(Fd, Out->Disk, &Out->Backing);
  return true;
}

// How writing Target would reach the drive, as the words between the two
// names; null when it would not.
const char* OverlapOf(const GUARDED_DRIVE& D, const GUARDED_TARGET& Target) {
  const bool Device = S_ISBLK(Target.Type);
  if (Device && Target.Rdev == D.Drive) return " is the device of ";
  if (Device && Target.Rdev == D.Disk) return " is the disk under ";
  if (Device && WholeDiskOf("/", Target.Rdev) == D.Drive) return " is a partition of ";
  if (S_ISREG(Target.Type) && D.HasBacking && Target.Dev == D.Backing.Dev &&
      Target.Ino == D.Backing.Ino)
    return " is the file behind ";
  return nullptr;
}

void Refuse(const std::string& What, const char* Words, const char* Drive,
            const std::string& Node) {
  // A drive named by its device path needs no node in parentheses.
  const std::string Shown = Node == Drive ? std::string(Drive) : std::string(Drive) + " (" + Node + ")";
  SetLastErrorWithText(ERROR_IMAGE_OVER_DRIVE,
                       What + Words + Shown + "; writing it would destroy the drive's data");
}

}  // namespace

bool RefuseDrive(const char* Name, const std::string& Node, int Fd) {
  GUARDED_DRIVE Drive;
  if (!GuardedDriveOf(Fd, &Drive)) return false;
  for (const FILE_RECORD* Record = FirstRecord(); Record != nullptr; Record = Record->Next) {
    if (!Record->Handle.Writable) continue;
    const char* Words =
        OverlapOf(Drive, GUARDED_TARGET{Record->Type, Record->Rdev, Record->Dev, Record->Ino});
    if (Words == nullptr) continue;
    Refuse(Record->Name, Words, Name, Node);
    return true;
  }
  return false;
}

bool RefuseOverOpenDrive(const char* Name, const GUARDED_TARGET& Target) {
  for (const FILE_RECORD* Record = FirstRecord(); Record != nullptr; Record = Record->Next) {
    if (!Record->Handle.IsDrive) continue;
    GUARDED_DRIVE Drive;
    if (!GuardedDriveOf(Record->Handle.Fd, &Drive)) continue;
    const char* Words = OverlapOf(Drive, Target);
    if (Words == nullptr) continue;
    // A drive opened by its device path is named by that path alone.
    const std::string Opened = Record->Name;
    if (Opened.size() > 4 && Opened[4] == '/') {
      Refuse(Name, Words, Opened.c_str() + 4, Opened.substr(4));
    } else {
      const char Letter = Opened.size() > 4 ? Opened[4] : '?';
      const POSIX_DRIVE* Known = FindDrive(Letter);
      Refuse(Name, Words, Opened.c_str(), Known != nullptr ? Known->Target : "?");
    }
    return true;
  }
  return false;
}

bool RefuseDeviceOverDrive(const char* Name, dev_t Image, const char* DriveName,
                           const std::string& Node, dev_t Drive) {
  GUARDED_DRIVE Guarded;
  Guarded.Drive = Drive;
  Guarded.Disk = WholeDiskOf("/", Drive);
  Guarded.HasBacking = false;
  Guarded.Backing = BACKING{};
  const char* Words = OverlapOf(Guarded, GUARDED_TARGET{S_IFBLK, Image, 0, 0});
  if (Words == nullptr) return false;
  Refuse(Name, Words, DriveName, Node);
  return true;
}
