// The guard that keeps the scanned drive from being written over by this
// process itself. Internal to platform/posix.
#pragma once

#include <string>

// Whether the drive opened as Fd (by Name, "\\.\X:", at its device node
// Node) must be refused because this process holds something open for
// writing that would write over it: the drive's own device, the disk it
// lies on or a partition of it, or the file behind it when the drive is or
// lies on a loop device (compared by device and inode, so that every name
// and link of that file counts). When refused, the last error is
// ERROR_IMAGE_OVER_DRIVE with a text that names what was refused and why.
bool RefuseDrive(const char* Name, const std::string& Node, int Fd);
