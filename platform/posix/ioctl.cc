// The disk and CD-ROM geometry controls and the partition query, answered
// from the block device's own ioctls and its sysfs entry.
#include "platform/posix/ioctl.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/handle.h"
#include "platform/posix/storage_query.h"
#include "platform/posix/sysfs.h"

namespace {

const uint32_t kCdromSectorSize = 2048;
const uint32_t kCdromSectorsPerTrack = 32;
const uint32_t kCdromTracksPerCylinder = 64;

// The standard floppy formats at 512-byte sectors. Unknown stands for a
// format without a code of its own: the drive's media kind is used then.
struct FLOPPY_FORMAT {
  uint64_t Bytes;
  uint32_t Cylinders;
  uint32_t Heads;
  uint32_t SectorsPerTrack;
  MEDIA_TYPE Media;
};
const FLOPPY_FORMAT kFloppyFormats[] = {
    {163840, 40, 1, 8, F5_160_512},     {184320, 40, 1, 9, F5_180_512},
    {327680, 40, 2, 8, F5_320_512},     {368640, 40, 2, 9, F5_360_512},
    {737280, 80, 2, 9, F3_720_512},     {1228800, 80, 2, 15, F5_1Pt2_512},
    {1474560, 80, 2, 18, F3_1Pt44_512}, {1720320, 80, 2, 21, Unknown},  // DMF
    {2949120, 80, 2, 36, F3_2Pt88_512},
};

bool GetRawSize(int Fd, uint64_t* Size) { return ioctl(Fd, BLKGETSIZE64, Size) == 0; }

bool GetLogicalSectorSize(int Fd, uint32_t* SectorSize) {
  int Value = 0;
  if (ioctl(Fd, BLKSSZGET, &Value) != 0) return false;
  if (Value <= 0) {
    errno = EIO;
    return false;
  }
  *SectorSize = (uint32_t)Value;
  return true;
}

// Heads and sectors per track: a standard floppy format when the size is
// exactly one (whatever a driver guesses, those divide the medium exactly),
// then the driver's own answer, then the customary translations. A geometry
// whose cylinder is larger than the device would make it zero cylinders
// long, so such a driver answer is passed over.
bool FillDiskGeometry(const POSIX_HANDLE* Handle, const SYSFS_FACTS& Facts, DISK_GEOMETRY* Out) {
  uint32_t SectorSize = 0;
  uint64_t RawSize = 0;
  if (!GetLogicalSectorSize(Handle->Fd, &SectorSize) || !GetRawSize(Handle->Fd, &RawSize))
    return false;
  uint64_t Size = RawSize / SectorSize * SectorSize;
  if (Size == 0) {
    errno = ENOMEDIUM;
    return false;
  }

  bool Removable = Facts.Removable || (Handle->IsDrive && Handle->DriveKind == DRIVE_REMOVABLE);
  MEDIA_TYPE Media = Removable ? RemovableMedia : FixedMedia;
  uint64_t Heads = 0;
  uint64_t Sectors = 0;
  if (SectorSize == 512) {
    for (const FLOPPY_FORMAT& Format : kFloppyFormats) {
      if (Format.Bytes != Size) continue;
      Heads = Format.Heads;
      Sectors = Format.SectorsPerTrack;
      if (Format.Media != Unknown) Media = Format.Media;
    }
  }
  if (Heads == 0) {
    hd_geometry Driver;
    memset(&Driver, 0, sizeof(Driver));
    if (ioctl(Handle->Fd, HDIO_GETGEO, &Driver) == 0 && Driver.heads != 0 &&
        Driver.sectors != 0 && (uint64_t)Driver.heads * Driver.sectors * SectorSize <= Size) {
      Heads = Driver.heads;
      Sectors = Driver.sectors;
    } else if (Size >= 255ull * 63 * SectorSize) {
      Heads = 255;
      Sectors = 63;
    } else if (Size >= 64ull * 32 * SectorSize) {
      Heads = 64;
      Sectors = 32;
    } else {
      Heads = 1;
      Sectors = 1;
    }
  }

  // The driver's own cylinder count is 16 bits wide and wraps on large
  // disks; the size is what counts.
  memset(Out, 0, sizeof(*Out));
  Out->Cylinders.QuadPart = (LONGLONG)(Size / (Heads * Sectors * SectorSize));
  Out->MediaType = Media;
  Out->TracksPerCylinder = (DWORD)Heads;
  Out->SectorsPerTrack = (DWORD)Sectors;
  Out->BytesPerSector = SectorSize;
  return true;
}

bool FillCdromGeometry(const POSIX_HANDLE* Handle, DISK_GEOMETRY* Out) {
  uint64_t Size = 0;
  if (!GetRawSize(Handle->Fd, &Size)) return false;
  if (Size == 0) {
    errno = ENOMEDIUM;
    return false;
  }
  memset(Out, 0, sizeof(*Out));
  Out->Cylinders.QuadPart = (LONGLONG)(Size / ((uint64_t)kCdromSectorSize *
                                               kCdromSectorsPerTrack * kCdromTracksPerCylinder));
  Out->MediaType = RemovableMedia;
  Out->TracksPerCylinder = kCdromTracksPerCylinder;
  Out->SectorsPerTrack = kCdromSectorsPerTrack;
  Out->BytesPerSector = kCdromSectorSize;
  return true;
}

bool FillPartitionInfo(const POSIX_HANDLE* Handle, const SYSFS_FACTS& Facts,
                       PARTITION_INFORMATION* Out) {
  uint32_t SectorSize = 0;
  uint64_t RawSize = 0;
  if (!GetLogicalSectorSize(Handle->Fd, &SectorSize) || !GetRawSize(Handle->Fd, &RawSize))
    return false;
  memset(Out, 0, sizeof(*Out));
  Out->StartingOffset.QuadPart = (LONGLONG)(Facts.Start * 512);
  Out->PartitionLength.QuadPart = (LONGLONG)RawSize;
  Out->HiddenSectors = (DWORD)(Facts.Start * 512 / SectorSize);  // wraps past 2^32, as the field
  Out->PartitionNumber = Facts.PartitionNumber;
  Out->PartitionType = 0;
  Out->BootIndicator = FALSE;
  Out->RecognizedPartition = TRUE;
  Out->RewritePartition = FALSE;
  return true;
}

}  // namespace

BOOL DeviceIoControlBelow(const char* SysRoot, HANDLE hDevice, DWORD dwIoControlCode,
                          LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                          LPOVERLAPPED lpOverlapped) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  POSIX_HANDLE* Handle = ToPosixHandle(hDevice);
  if (Handle == nullptr) return Fail(EBADF);
  // Handles of this layer are synchronous, and without an overlapped
  // record the count has to go somewhere.
  if (lpOverlapped != nullptr || lpBytesReturned == nullptr) return Fail(EINVAL);

  struct stat Status;
  if (fstat(Handle->Fd, &Status) != 0) return Fail(errno);
  if (!S_ISBLK(Status.st_mode)) return Fail(ENOTTY);

  DWORD Needed = 0;
  switch (dwIoControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
      Needed = sizeof(DISK_GEOMETRY);
      break;
    case IOCTL_DISK_GET_PARTITION_INFO:
      Needed = sizeof(PARTITION_INFORMATION);
      break;
    default:
      return Fail(ENOTTY);
  }
  if (lpOutBuffer == nullptr || nOutBufferSize < Needed) return Fail(EINVAL);

  SYSFS_FACTS Facts;
  if (!ReadSysfsFacts(SysRoot, Status.st_rdev, &Facts)) return Fail(errno);

  // Filled in a record of our own: the caller's buffer need not be aligned.
  bool Done = false;
  if (dwIoControlCode == IOCTL_DISK_GET_PARTITION_INFO) {
    PARTITION_INFORMATION Partition;
    Done = FillPartitionInfo(Handle, Facts, &Partition);
    if (Done) memcpy(lpOutBuffer, &Partition, sizeof(Partition));
  } else {
    if (dwIoControlCode == IOCTL_CDROM_GET_DRIVE_GEOMETRY && !Facts.Cdrom) return Fail(ENOTTY);
    DISK_GEOMETRY Geometry;
    Done = dwIoControlCode == IOCTL_CDROM_GET_DRIVE_GEOMETRY
               ? FillCdromGeometry(Handle, &Geometry)
               : FillDiskGeometry(Handle, Facts, &Geometry);
    if (Done) memcpy(lpOutBuffer, &Geometry, sizeof(Geometry));
  }
  if (!Done) return Fail(errno);
  *lpBytesReturned = Needed;
  return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  if (dwIoControlCode == IOCTL_STORAGE_QUERY_PROPERTY) {
    if (lpOverlapped != nullptr) return Fail(EINVAL);
    return StorageQueryBelow("/", hDevice, lpInBuffer, nInBufferSize, lpOutBuffer,
                             nOutBufferSize, lpBytesReturned);
  }
  // None of the other controls takes input.
  return DeviceIoControlBelow("/", hDevice, dwIoControlCode, lpOutBuffer, nOutBufferSize,
                              lpBytesReturned, lpOverlapped);
}
