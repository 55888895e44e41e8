// What sysfs says about block devices. Every lookup goes below a root ("/"
// for the real system), so that tests can give it fixture trees of kinds of
// device this machine does not have. Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Dir and Name with one "/" between them; an empty Dir stands for "/".
std::string JoinPath(const std::string& Dir, const std::string& Name);

// A device's directory by its number: Root + "sys/dev/block/MAJ:MIN". It is
// a symlink into the device tree, where a partition's directory lies inside
// its disk's, so that "/.." after a partition's reaches the disk.
std::string SysfsDeviceDir(const std::string& Root, dev_t Device);

// A disk's directory by its kernel name: Root + "sys/block/NAME".
std::string SysfsDiskDir(const std::string& Root, const std::string& Name);

// The whole content of a small file; false when it cannot be read. sysfs
// and procfs files report no size, so this reads to the end.
bool ReadSmallFile(const std::string& Path, std::string* Text);

// The first line of an attribute below Dir, without its line end and the
// blanks around it; false when there is no such attribute.
bool SysfsText(const std::string& Dir, const std::string& Attribute, std::string* Value);

// An attribute holding one unsigned decimal number (digits only, as the
// kernel writes them); false when missing or not such a number.
bool SysfsNumber(const std::string& Dir, const std::string& Attribute, uint64_t* Value);

// The "dev" attribute ("MAJ:MIN") as a device number; false when missing or
// malformed.
bool SysfsDeviceNumber(const std::string& Dir, dev_t* Device);

// Digits only, into 64 bits; false for anything else, overflow included.
bool ParseUnsigned(const std::string& Text, uint64_t* Value);

// The device node of a device directory: the kernel's own DEVNAME where its
// uevent gives one, else the sysfs name, whose "!" stands for "/".
std::string SysfsDeviceNode(const std::string& Dir, const std::string& Name);

// Whether the disk of DiskDir, whose device has major number Major, is a
// CD-ROM: the SCSI CD-ROM major, or a SCSI device of the read-only kind.
bool SysfsIsCdrom(const std::string& DiskDir, unsigned Major);

// What sysfs tells about a block device beyond what its ioctls do.
struct SYSFS_FACTS {
  bool IsPartition = false;
  uint64_t Start = 0;  // partitions: first sector, in 512-byte units
  uint32_t PartitionNumber = 0;
  bool Removable = false;  // of the disk the device is or lies on
  bool Cdrom = false;
};

// The facts of Device below Root. A device that sysfs does not know has
// none (all false, true returned). Fails (false, errno EIO) only when the
// entry says it is a partition but not where it starts: a partition query
// must not guess that.
bool ReadSysfsFacts(const std::string& Root, dev_t Device, SYSFS_FACTS* Facts);

// The whole disk that a partition lies on; any other device (or one that
// sysfs does not know) is its own.
dev_t WholeDiskOf(const std::string& Root, dev_t Device);

// Whether Device is a loop device with a file behind it (its
// "loop/backing_file" attribute says which).
bool SysfsHasBackingFile(const std::string& Root, dev_t Device);
