// The guard that keeps the image file off the drive being read: a file
// system that lies on the drive, or on a device over or under it, is no
// place for the image (on a failing disk the worst place to write).
// Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <string>

// Whether the block devices FileSystem (what a file system is mounted from)
// and Drive (the drive being read) share storage, as sysfs below Root tells
// it: the same device, a partition and its disk (overlapping sectors only:
// two partitions of one disk side by side do not), or through the devices
// stacked on one another (device-mapper and md members, loop devices over a
// device; and on FileSystem's side, loop devices over a file, down to the
// file system that holds the file). On a match *Through gets the device of
// FileSystem's side where they meet.
bool SharesStorage(const std::string& Root, dev_t FileSystem, dev_t Drive, dev_t* Through);
