#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drive/drive_info.h"

namespace {

// Large enough for any sector size a drive reports; the fields used lie in
// the first 36 bytes.
const size_t kBootSectorBufferSize = 4096;

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Notes what failed; returns 0 for the caller to pass on.
int Fail(OPEN_REPORT* Report, OPEN_FAILURE Failure) {
  Report->Failure = Failure;
  return 0;
}

// The drive's device (or VWIN32) did not open: the system's reason goes
// with it. Nothing after this may set the last error before the caller
// prints it: the platform may keep a text for this very failure.
int FailOpen(OPEN_REPORT* Report) {
  Report->Error = GetLastError();
  return Fail(Report, OPEN_FAILED_DEVICE);
}

// A zero cylinder size would make every later division and read meaningless.
int HasCylinderSize(const DRIVE_INFO* Drive, OPEN_REPORT* Report) {
  if (Drive->BytesPerCylinder != 0) return 1;
  return Fail(Report, OPEN_FAILED_CYLINDER_SIZE);
}

// Both paths return 1 with the record filled, or 0 with the report saying why not.
// OpenName is what CreateFileA gets (a letter's device path itself, or the
// device namespace's form of a path).
int OpenNT(DRIVE_INFO* Drive, const char* OpenName, OPEN_REPORT* Report) {
  Drive->hDevice = CreateFileA(OpenName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
  if (Drive->hDevice == INVALID_HANDLE_VALUE) return FailOpen(Report);

  DISK_GEOMETRY Geometry;
  DWORD Returned = 0;
  DWORD Code = Drive->DriveType == DRIVE_CDROM ? IOCTL_CDROM_GET_DRIVE_GEOMETRY
                                               : IOCTL_DISK_GET_DRIVE_GEOMETRY;
  if (!DeviceIoControl(Drive->hDevice, Code, NULL, 0, &Geometry, sizeof(Geometry), &Returned,
                       NULL)) {
    Report->Error = GetLastError();
    return Fail(Report, OPEN_FAILED_GEOMETRY);
  }

  Drive->BytesPerCylinder = (DWORD)((uint32_t)Geometry.BytesPerSector *
                                    (uint32_t)Geometry.SectorsPerTrack *
                                    (uint32_t)Geometry.TracksPerCylinder);
  Drive->Cylinders = Geometry.Cylinders.QuadPart;
  Drive->TotalBytes = (LONGLONG)((uint64_t)Drive->Cylinders * (uint64_t)Drive->BytesPerCylinder);
  Drive->TracksPerCylinder = Geometry.TracksPerCylinder;
  Drive->SectorsPerTrack = Geometry.SectorsPerTrack;
  Drive->BytesPerSector = Geometry.BytesPerSector;
  if (!HasCylinderSize(Drive, Report)) return 0;

  if (Drive->DriveType != DRIVE_FIXED) return 1;

  PARTITION_INFORMATION Partition;
  if (!DeviceIoControl(Drive->hDevice, IOCTL_DISK_GET_PARTITION_INFO, NULL, 0, &Partition,
                       sizeof(Partition), &Returned, NULL)) {
    Report->bPartitionQueryFailed = 1;
    return 1;
  }
  Drive->Cylinders = Partition.PartitionLength.QuadPart / (LONGLONG)Drive->BytesPerCylinder;
  Drive->TotalBytes = Partition.PartitionLength.QuadPart;
  return 1;
}

int Open9x(DRIVE_INFO* Drive, OPEN_REPORT* Report) {
  Drive->hDevice = CreateFileA("\\\\.\\vwin32", 0, 0, NULL, 0, FILE_FLAG_DELETE_ON_CLOSE, NULL);
  if (Drive->hDevice == INVALID_HANDLE_VALUE) return FailOpen(Report);

  uint8_t BootSector[kBootSectorBufferSize];
  memset(BootSector, 0, sizeof(BootSector));
  if (!ReadSectors(Drive, 0, 1, BootSector)) return Fail(Report, OPEN_FAILED_BOOT_SECTOR);

  Drive->TracksPerCylinder = Le16(BootSector + 26);
  Drive->SectorsPerTrack = Le16(BootSector + 24);
  Drive->BytesPerSector = Le16(BootSector + 11);
  Drive->TotalBytes = (LONGLONG)Le16(BootSector + 19) * (LONGLONG)Drive->BytesPerSector;
  if (Drive->TotalBytes == 0)
    Drive->TotalBytes = (LONGLONG)Le32(BootSector + 32) * (LONGLONG)Drive->BytesPerSector;
  if (Drive->TotalBytes == 0) return Fail(Report, OPEN_FAILED_ZERO_SIZE);

  Drive->BytesPerCylinder = (DWORD)((uint32_t)Drive->TracksPerCylinder *
                                    (uint32_t)Drive->SectorsPerTrack *
                                    (uint32_t)Drive->BytesPerSector);
  if (!HasCylinderSize(Drive, Report)) return 0;
  Drive->Cylinders = Drive->TotalBytes / (LONGLONG)Drive->BytesPerCylinder;
  return 1;
}

// A new record, its kind asked for at RootPath; null when none could be had.
DRIVE_INFO* NewDrive(const char* RootPath, uint8_t DriveNumber) {
  DRIVE_INFO* Drive = (DRIVE_INFO*)malloc(sizeof(DRIVE_INFO));
  if (Drive == NULL) return NULL;
  Drive->bIsNT = (GetVersion() & 0x80000000u) ? 0 : 1;
  Drive->DriveType = GetDriveTypeA(RootPath);
  Drive->DriveNumber = DriveNumber;
  Drive->hDevice = INVALID_HANDLE_VALUE;
  return Drive;
}

OPEN_STATUS Finish(DRIVE_INFO* Drive, int bOpened, DRIVE_INFO** Opened) {
  if (!bOpened) {
    CloseDrive(Drive);
    return DRIVE_NOT_OPENED;
  }
  *Opened = Drive;
  return DRIVE_OPENED;
}

}  // namespace

OPEN_STATUS OpenDrive(char Letter, DRIVE_INFO** Opened, OPEN_REPORT* Report) {
  *Opened = NULL;
  memset(Report, 0, sizeof(*Report));
  memcpy(Report->LetterPath, "\\\\.\\Z:", sizeof("\\\\.\\Z:"));
  Report->LetterPath[4] = Letter;
  Report->DevicePath = Report->LetterPath;
  char RootPath[] = "Z:\\";
  RootPath[0] = Letter;
  DRIVE_INFO* Drive = NewDrive(RootPath, (uint8_t)(toupper((unsigned char)Letter) - 0x40));
  if (Drive == NULL) return DRIVE_NO_MEMORY;
  int bOpened = Drive->bIsNT ? OpenNT(Drive, Report->LetterPath, Report) : Open9x(Drive, Report);
  return Finish(Drive, bOpened, Opened);
}

OPEN_STATUS OpenDriveAtPath(const char* Path, DRIVE_INFO** Opened, OPEN_REPORT* Report) {
  *Opened = NULL;
  memset(Report, 0, sizeof(*Report));
  Report->DevicePath = Path;
  std::string OpenName = DrivePathOpenName(Path);
  DRIVE_INFO* Drive = NewDrive(Path, 0);
  if (Drive == NULL) return DRIVE_NO_MEMORY;
  // Device paths are a matter of the NT path alone.
  int bOpened = OpenNT(Drive, OpenName.c_str(), Report);
  return Finish(Drive, bOpened, Opened);
}

std::string DrivePathOpenName(const char* Path) { return std::string("\\\\.\\") + Path; }

int CloseDrive(DRIVE_INFO* Drive) {
  if (Drive == NULL) return 0;
  if (Drive->hDevice != INVALID_HANDLE_VALUE) CloseHandle(Drive->hDevice);
  free(Drive);
  return 1;
}
