// The disk controls of the POSIX layer. Internal to platform/posix.
#pragma once

#include "platform/posix/api.h"

// DeviceIoControl with the device's sysfs entry looked up below SysRoot
// ("/" for the real system: SysRoot + "sys/dev/block/MAJ:MIN"). The device
// itself is always the handle's real one; only what sysfs says about it
// (CD-ROM, removable, partition start and number) comes from below SysRoot,
// so that tests can show kinds of device this machine does not have.
BOOL DeviceIoControlBelow(const char* SysRoot, HANDLE hDevice, DWORD dwIoControlCode,
                          LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                          LPOVERLAPPED lpOverlapped);
