// The guard that keeps the scanned drive from being written over by this
// process itself. Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <string>

// Whether the drive opened as Fd (by Name, "\\.\X:", at its device node
// Node) must be refused because this process holds something open for
// writing that would write over it: the drive's own device, the disk it
// lies on or a partition of it, or the file behind it when the drive is or
// lies on a loop device (compared by device and inode, so that every name
// and link of that file counts). When refused, the last error is
// ERROR_IMAGE_OVER_DRIVE with a text that names what was refused and why.
bool RefuseDrive(const char* Name, const std::string& Node, int Fd);

// What a file to be written is, for the guard: its type (S_IFREG, S_IFBLK,
// ...), the device number of a device, and the device and inode it is on.
struct GUARDED_TARGET {
  mode_t Type;
  dev_t Rdev;
  dev_t Dev;
  ino_t Ino;
};

// The same guard the other way round, for a file opened (or about to be
// replaced) after the drive: whether writing Target, known as Name, would
// write over a drive that this process has open. When it would, the last
// error is ERROR_IMAGE_OVER_DRIVE with a text that names both.
bool RefuseOverOpenDrive(const char* Name, const GUARDED_TARGET& Target);

// The same guard before anything is opened: whether the block device
// Image (by its device number), known as Name, is the device Drive (as
// dev_t), the disk under it or a partition of it. DriveName and Node name
// the drive as the other refusals do. A device held by others (a mounted
// partition) cannot be opened to be refused then, so it is refused by its
// number here. When it is, the last error is ERROR_IMAGE_OVER_DRIVE with a
// text that names both.
bool RefuseDeviceOverDrive(const char* Name, dev_t Image, const char* DriveName,
                           const std::string& Node, dev_t Drive);
