// Drive letters of the POSIX layer: one snapshot per process of the block
// devices (sysfs) and network mounts (mountinfo), lettered the way Windows
// letters its drives. Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/api.h"

struct POSIX_DRIVE {
  char Letter;         // 'A' .. 'Z'
  UINT Kind;           // DRIVE_REMOVABLE, DRIVE_FIXED, DRIVE_REMOTE, DRIVE_CDROM, DRIVE_RAMDISK
  std::string Target;  // device node ("/dev/sda1") or, for DRIVE_REMOTE, the mount source
  std::string Name;    // kernel name in sysfs ("sda1"); empty for DRIVE_REMOTE
  // What the device was when the letters were given, so that an open can
  // tell that the node still leads there: its number, and the disk's
  // sequence number (a new one each time a medium or a loop device's file
  // is put in) where the kernel keeps one.
  dev_t Device = 0;
  uint64_t DiskSeq = 0;  // 0: none known
};

// Letters the devices and mounts found below Root ("/" for the real system:
// Root + "sys/block", Root + "proc/self/mountinfo"). Pure: no snapshot kept.
// Drives come in letter order.
std::vector<POSIX_DRIVE> EnumerateDrives(const std::string& Root);

// The drive of a letter (either case) in this process's snapshot of "/",
// taken at the first call; null when the letter has no drive.
const POSIX_DRIVE* FindDrive(char Letter);

// The kind a drive letter would have for the block device Device (a disk
// or a partition) below Root: its disk's group, as the letters are given.
UINT DeviceDriveKind(const std::string& Root, dev_t Device);

// The workings of GetDriveTypeA and QueryDosDeviceA over a given table, so
// that they can be run against tables enumerated from other roots. The API
// functions are these over the process's snapshot.
const POSIX_DRIVE* FindDriveIn(const std::vector<POSIX_DRIVE>& Drives, char Letter);
UINT DriveTypeIn(const std::vector<POSIX_DRIVE>& Drives, LPCSTR lpRootPathName);
DWORD QueryDosDeviceIn(const std::vector<POSIX_DRIVE>& Drives, LPCSTR lpDeviceName,
                       LPSTR lpTargetPath, DWORD ucchMax);

// Orders device names as people read them: runs of digits compare by value,
// so "loop2" comes before "loop10".
bool NaturalLess(const std::string& A, const std::string& B);
