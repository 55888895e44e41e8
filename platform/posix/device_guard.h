// The guard that keeps the scanned drive from being written over by this
// process itself. Internal to platform/posix.
#pragma once

#include <sys/types.h>

// Whether writing one device can change what the other holds: the same
// device, or a partition and the disk it lies on.
bool DevicesOverlap(dev_t A, dev_t B);

// Whether this process holds a block device open for writing that overlaps
// Device (a dump file named with the drive's own node, say).
bool HeldForWriting(dev_t Device);
