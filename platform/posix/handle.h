// What a HANDLE of the POSIX layer stands for. Internal to platform/posix.
#pragma once

#include <cstdint>

#include "platform/posix/api.h"
#include "platform/posix/errors.h"

struct POSIX_HANDLE {
  int Fd;
  bool IsBlockDevice;       // st_mode is a block device
  bool IsDrive;             // opened through "\\.\X:"
  UINT DriveKind;           // the drive's kind when IsDrive
  uint64_t DeviceSize;      // block devices: bytes, rounded down to whole logical sectors
  uint32_t LogicalSectorSize;  // block devices: BLKSSZGET
  bool Writable;               // opened for writing (files and devices; a drive never is)
};

// The layer's record behind a handle; null for null or INVALID_HANDLE_VALUE.
inline POSIX_HANDLE* ToPosixHandle(HANDLE Handle) {
  if (Handle == nullptr || Handle == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<POSIX_HANDLE*>(Handle);
}
