// One opened drive and the three operations on it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

typedef struct _DRIVE_INFO {
  HANDLE hDevice;              // volume device (NT) or VWIN32 device (9x)
  BOOL bIsNT;                  // 1: NT path, 0: 9x path
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
  LONGLONG Cylinders;
  DWORD BytesPerCylinder;      // 32-bit product of the three geometry fields
  DWORD DriveType;             // GetDriveTypeA of the root path
  LONGLONG TotalBytes;         // bytes to test from sector 0, never negative
  uint8_t DriveNumber;         // A = 1 ... Z = 26
} DRIVE_INFO;

// What OpenDrive did.
typedef enum _OPEN_STATUS {
  DRIVE_OPENED = 0,   // *Drive is the new record, its hDevice open
  DRIVE_NO_MEMORY,    // no record could be allocated: nothing opened
  DRIVE_NOT_OPENED,   // the report says why; nothing is left open
} OPEN_STATUS;

// What failed, for the caller to print (drive/ prints nothing).
typedef enum _OPEN_FAILURE {
  OPEN_FAILED_NOTHING = 0,
  OPEN_FAILED_DEVICE,         // the volume's device (NT) or VWIN32 (9x) did not open: see Error
  OPEN_FAILED_GEOMETRY,       // the NT geometry control failed
  OPEN_FAILED_BOOT_SECTOR,    // 9x: the boot sector could not be read
  OPEN_FAILED_ZERO_SIZE,      // 9x: the boot sector gives no sectors
  OPEN_FAILED_CYLINDER_SIZE,  // the geometry gives zero bytes per cylinder (in 32 bits)
} OPEN_FAILURE;

typedef struct _OPEN_REPORT {
  OPEN_FAILURE Failure;
  DWORD Error;                 // the failed call's last error, for OPEN_FAILED_DEVICE and
                               // OPEN_FAILED_GEOMETRY; for the first, the
                               // last error is still this code when OpenDrive returns
  BOOL bPartitionQueryFailed;  // a hard-disk volume opened without its partition's size: it
                               // is sized from the geometry
  const char* DevicePath;      // the drive as the lines name it: LetterPath, or the path
                               // given to OpenDriveAtPath (which must outlive the report)
  char LetterPath[8];          // "\\.\Z:" with the letter
} OPEN_REPORT;

// Opens the drive named by Letter and fills a new record into *Drive (null
// unless DRIVE_OPENED), and *Report with what went wrong, for the caller
// to print: why the open failed, or a failed partition query of a hard-disk
// volume, which is passed over.
OPEN_STATUS OpenDrive(char Letter, DRIVE_INFO** Drive, OPEN_REPORT* Report);

// Opens the drive named by the path of its device (where the platform
// takes such paths: PLATFORM_DEVICE_PATHS), as OpenDrive does a letter's;
// the report names the drive by Path. DriveNumber is 0.
OPEN_STATUS OpenDriveAtPath(const char* Path, DRIVE_INFO** Drive, OPEN_REPORT* Report);

// What CreateFileA gets for the drive at Path: the device namespace's
// "\\.\" and the path.
std::string DrivePathOpenName(const char* Path);

// Closes the record's handle and frees it. Returns 0 for a null pointer,
// else 1; the pointer is invalid afterwards.
int CloseDrive(DRIVE_INFO* Drive);

// Reads Count whole sectors from StartSector into Buffer.
// Returns nonzero when the platform reported the read as done (on the NT path
// also when fewer bytes arrived), 0 on failure, for a null drive, or for a
// request beyond the path's limits (9x: StartSector >= 2^32 or Count > 65535;
// NT: Count x BytesPerSector >= 2^32), which is refused, never truncated.
// Prints nothing; on failure the last error is the failing call's.
int ReadSectors(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer);

// ReadSectors that also says how many bytes arrived: *BytesRead gets the
// transfer's count on the NT path, the whole request on the 9x path when it
// succeeds, and 0 when the read fails or is refused. Needs a complete record
// (the 9x count comes from BytesPerSector).
int ReadSectorsCounted(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer,
                       DWORD* BytesRead);
