// What a HANDLE of the POSIX layer stands for. Internal to platform/posix.
#pragma once

#include <cstdint>

#include "platform/posix/api.h"

struct POSIX_WRITE_STATE;  // owned by files.cc: buffering of unbuffered writes

struct POSIX_HANDLE {
  int Fd;
  bool IsBlockDevice;       // st_mode is a block device
  bool IsDrive;             // opened through "\\.\X:"
  UINT DriveKind;           // the drive's kind when IsDrive
  uint64_t DeviceSize;      // block devices: bytes, rounded down to whole logical sectors
  uint32_t LogicalSectorSize;  // block devices: BLKSSZGET
  POSIX_WRITE_STATE* Write;    // null unless files.cc keeps write state
};

// The layer's record behind a handle; null for null or INVALID_HANDLE_VALUE.
inline POSIX_HANDLE* ToPosixHandle(HANDLE Handle) {
  if (Handle == nullptr || Handle == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<POSIX_HANDLE*>(Handle);
}

// Records errno-style Code as the last error; returns it for convenience.
DWORD SetLastErrorFromErrno(int Code);
