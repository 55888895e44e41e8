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
