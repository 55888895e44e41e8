// The storage property query of the POSIX layer: a block device's serial
// number, from sysfs. Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/posix/api.h"

// What stands for the serial number of Device below Root: the disk's WWID
// (wwid, device/wwid), else its serial (device/serial, serial), else for a
// loop device the file behind it and the offset into it ("FILE+OFFSET").
// A partition answers for its disk. False when sysfs tells none of these.
bool SysfsDriveSerial(const std::string& Root, dev_t Device, std::string* Serial);

// IOCTL_STORAGE_QUERY_PROPERTY with the device's sysfs entry looked up below
// SysRoot: for StorageDeviceProperty with PropertyStandardQuery a
// STORAGE_DEVICE_DESCRIPTOR with the serial number after it (offset 0 when
// there is none), cut to nOutBufferSize (at least its first 8 bytes, which
// give the whole answer's Size); any other query fails.
BOOL StorageQueryBelow(const char* SysRoot, HANDLE hDevice, LPVOID lpInBuffer,
                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                       LPDWORD lpBytesReturned);
