// Reading sysfs: paths below a root, attributes, and the facts about a
// block device that the listing, the disk controls and the drive guard use.
#include "platform/posix/sysfs.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

const unsigned kScsiCdromMajor = 11;
const uint64_t kScsiTypeRom = 5;

}  // namespace

std::string JoinPath(const std::string& Dir, const std::string& Name) {
  if (Dir.empty()) return "/" + Name;
  if (Dir.back() == '/') return Dir + Name;
  return Dir + "/" + Name;
}

// With Root "/" and device 8:1 this gives "/sys/dev/block/8:1".
std::string SysfsDeviceDir(const std::string& Root, dev_t Device) {
  return JoinPath(Root, "sys/dev/block/" + std::to_string(major(Device)) + ":" +
                            std::to_string(minor(Device)));
}

std::string SysfsDiskDir(const std::string& Root, const std::string& Name) {
  return JoinPath(Root, "sys/block/" + Name);
}

bool ReadSmallFile(const std::string& Path, std::string* Text) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  // Cleared only once the file is open: a failed open leaves Text as it was, while a failed read
  // can leave part of the content in it.
  Text->clear();
  char Buffer[4096];
  for (;;) {
    ssize_t Got = read(Fd, Buffer, sizeof(Buffer));
    // A signal came before any data did; the read is simply tried again.
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      close(Fd);
      return false;
    }
    if (Got == 0) break;
    Text->append(Buffer, (size_t)Got);
  }
  close(Fd);
  return true;
}

bool SysfsText(const std::string& Dir, const std::string& Attribute, std::string* Value) {
  if (!ReadSmallFile(JoinPath(Dir, Attribute), Value)) return false;
  size_t End = Value->find('\n');
  if (End != std::string::npos) Value->resize(End);
  while (!Value->empty() &&
         (Value->back() == ' ' || Value->back() == '\t' || Value->back() == '\r'))
    Value->pop_back();
  // A value of blanks only is already empty here, and the result is still true: callers that need
  // text must test for empty themselves.
  size_t Start = Value->find_first_not_of(" \t");
  Value->erase(0, Start == std::string::npos ? Value->size() : Start);
  return true;
}

bool ParseUnsigned(const std::string& Text, uint64_t* Value) {
  if (Text.empty()) return false;
  uint64_t Result = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    unsigned Digit = (unsigned)(C - '0');
    // Tests before multiplying, so Result never wraps. With Result at 1844674407370955161 a next
    // digit 5 just fits (UINT64_MAX), while for 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (Result > (UINT64_MAX - Digit) / 10) return false;
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return true;
}

bool SysfsNumber(const std::string& Dir, const std::string& Attribute, uint64_t* Value) {
  std::string Text;
  return SysfsText(Dir, Attribute, &Text) && ParseUnsigned(Text, Value);
}

bool SysfsDeviceNumber(const std::string& Dir, dev_t* Device) {
  std::string Text;
  if (!SysfsText(Dir, "dev", &Text)) return false;
  // Splits at the first colon. "8:" fails on the empty second half and "8:1:2" on the colon left
  // in it; the upper limits keep the casts below from dropping bits.
  size_t Colon = Text.find(':');
  uint64_t Major = 0, Minor = 0;
  if (Colon == std::string::npos || !ParseUnsigned(Text.substr(0, Colon), &Major) ||
      !ParseUnsigned(Text.substr(Colon + 1), &Minor) || Major > 0xFFFFFFFFu ||
      Minor > 0xFFFFFFFFu)
    return false;
  *Device = makedev((unsigned)Major, (unsigned)Minor);
  return true;
}

std::string SysfsDeviceNode(const std::string& Dir, const std::string& Name) {
  std::string Uevent;
  if (ReadSmallFile(JoinPath(Dir, "uevent"), &Uevent)) {
    size_t Pos = 0;
    while (Pos < Uevent.size()) {
      size_t End = Uevent.find('\n', Pos);
      if (End == std::string::npos) End = Uevent.size();
      // Pos is at the start of a line, so the key never matches in the middle of one. "MAJOR=8",
      // then "DEVNAME=sda1" gives "/dev/sda1"; an empty name is passed over and the fallback below
      // is used.
      if (Uevent.compare(Pos, 8, "DEVNAME=") == 0 && End > Pos + 8)
        return "/dev/" + Uevent.substr(Pos + 8, End - Pos - 8);
      Pos = End + 1;
    }
  }
  std::string Node = Name;
  // "cciss!c0d0" becomes "/dev/cciss/c0d0".
  std::replace(Node.begin(), Node.end(), '!', '/');
  return "/dev/" + Node;
}

bool SysfsIsCdrom(const std::string& DiskDir, unsigned Major) {
  uint64_t Type = 0;
  return Major == kScsiCdromMajor || (SysfsNumber(DiskDir, "device/type", &Type) &&
                                      Type == kScsiTypeRom);
}

bool ReadSysfsFacts(const std::string& Root, dev_t Device, SYSFS_FACTS* Facts) {
  const std::string Dir = SysfsDeviceDir(Root, Device);
  std::string Disk = Dir;
  uint64_t Value = 0;
  // The partition fields are written only in this branch, so the caller must pass a fresh
  // SYSFS_FACTS for the defaults to hold for a whole disk.
  if (SysfsNumber(Dir, "partition", &Value) && Value != 0) {
    Facts->IsPartition = true;
    Facts->PartitionNumber = (uint32_t)Value;
    if (!SysfsNumber(Dir, "start", &Facts->Start)) {
      // Set by hand, because a value that does not parse sets no errno of its own.
      errno = EIO;
      return false;
    }
    Disk = Dir + "/..";
  }
  // Value may still hold the partition number here; when the attribute cannot be read, the &&
  // stops before looking at it.
  Facts->Removable = SysfsNumber(Disk, "removable", &Value) && Value == 1;
  Facts->Cdrom = SysfsIsCdrom(Disk, major(Device));
  return true;
}

dev_t WholeDiskOf(const std::string& Root, dev_t Device) {
  const std::string Dir = SysfsDeviceDir(Root, Device);
  uint64_t Number = 0;
  dev_t Disk = 0;
  if (!SysfsNumber(Dir, "partition", &Number) || Number == 0) return Device;
  // If the disk's own number cannot be read, the partition stands for itself.
  return SysfsDeviceNumber(Dir + "/..", &Disk) ? Disk : Device;
}

bool SysfsHasBackingFile(const std::string& Root, dev_t Device) {
  std::string Path;
  return SysfsText(SysfsDeviceDir(Root, Device), "loop/backing_file", &Path) && !Path.empty();
}
