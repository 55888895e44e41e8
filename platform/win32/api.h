// The real Windows API, for builds on Windows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <conio.h>

// The CD-ROM controls live in the driver kit's header, which not every
// toolchain ships; the code is published and fixed.
#ifndef IOCTL_CDROM_GET_DRIVE_GEOMETRY
#define IOCTL_CDROM_GET_DRIVE_GEOMETRY 0x0002404Cu
#endif

// The core is written against these sizes and codes, and the POSIX layer
// copies them; the real headers must agree on every Windows target.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4, "DWORD and LONG are 32 bits");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8 bytes");
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY is 24 bytes");
static_assert(sizeof(PARTITION_INFORMATION) == 32, "PARTITION_INFORMATION is 32 bytes");
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x00070000, "disk geometry control");
static_assert(IOCTL_DISK_GET_PARTITION_INFO == 0x00074004, "partition information control");
static_assert(IOCTL_CDROM_GET_DRIVE_GEOMETRY == 0x0002404C, "CD-ROM geometry control");
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x002D1400, "storage property query");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY is 12 bytes");
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "STORAGE_DEVICE_DESCRIPTOR is 40 bytes");
static_assert(FILE_FLAG_NO_BUFFERING == 0x20000000 && FILE_FLAG_SEQUENTIAL_SCAN == 0x08000000,
              "file flags");

// Drives are named by letter only here: "/dev/sdb" is no drive.
#define PLATFORM_DEVICE_PATHS 0
// What ends the directory part of a file's name ("C:x.img" lies in "C:").
#define PLATFORM_PATH_SEPARATORS "\\/:"
// Only the POSIX layer can tell which disk a file system lies on.
inline BOOL ImageOnDrive(LPCSTR, LPCSTR) { return FALSE; }

// Whether a failed read's last error says the drive itself is gone (pulled
// out, powered off, its medium taken out, its bus or port lost), not that a
// sector cannot be read. Some toolchains' headers lack the newer codes.
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif
#ifndef ERROR_DEVICE_REMOVED
#define ERROR_DEVICE_REMOVED 1617L
#endif
inline BOOL IsDriveGoneError(DWORD Code) {
  return Code == ERROR_NOT_READY || Code == ERROR_BAD_UNIT || Code == ERROR_DEV_NOT_EXIST ||
         Code == ERROR_NO_MEDIA_IN_DRIVE || Code == ERROR_DEVICE_NOT_CONNECTED ||
         Code == ERROR_NO_SUCH_DEVICE || Code == ERROR_DEVICE_REMOVED;
}
