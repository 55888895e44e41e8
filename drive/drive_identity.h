// Which drive this is, as far as the drive says: what tells one drive (and
// one partition of it) from another of the same size, so that an image
// begun from one is never finished from another.
#pragma once

#include <cstddef>

#include "drive/drive_info.h"

// Room for an identity and its terminating zero.
const size_t kDriveIdentitySize = 256;

// Fills Identity (kDriveIdentitySize bytes) with the drive's serial number
// from the storage device descriptor (IOCTL_STORAGE_QUERY_PROPERTY) and,
// where the partition query answers, the volume's first byte on its disk:
// "SERIAL, from byte N". Returns 1, or 0 with Identity empty when the drive
// gives no serial number (the 9x path never does). Prints nothing; the
// last error is kept.
int QueryDriveIdentity(const DRIVE_INFO* Drive, char* Identity);
