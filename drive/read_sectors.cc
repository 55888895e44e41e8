#include <cstdint>
#include <cstring>

#include "drive/drive_info.h"

namespace {

int ReadSectorsNT(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer,
                  DWORD* BytesRead) {
  uint64_t ByteCount = (uint64_t)Count * (uint64_t)Drive->BytesPerSector;
  if (ByteCount > 0xFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint64_t Offset = (uint64_t)StartSector * (uint64_t)Drive->BytesPerSector;
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetFilePointer(Drive->hDevice, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  if (!ReadFile(Drive->hDevice, Buffer, (DWORD)ByteCount, BytesRead, NULL)) {
    *BytesRead = 0;
    return 0;
  }
  return 1;
}

// Int 21h function 7305h through VWIN32. The packet carries 32-bit addresses:
// on the systems that have this path every address fits.
int ReadSectors9x(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer) {
  if ((uint64_t)StartSector > 0xFFFFFFFFull || Count > 0xFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DISKIO Packet;
  Packet.diStartSector = (uint32_t)StartSector;
  Packet.diSectors = (uint16_t)Count;
  Packet.diBuffer = (uint32_t)(uintptr_t)Buffer;

  DIOC_REGISTERS Regs;
  Regs.reg_EBX = (uint32_t)(uintptr_t)&Packet;
  Regs.reg_EDX = Drive->DriveNumber;
  Regs.reg_ECX = 0xFFFFFFFFu;
  Regs.reg_EAX = 0x7305u;
  Regs.reg_EDI = 0;
  Regs.reg_ESI = 0;
  Regs.reg_Flags = 0;

  DWORD Returned = 0;
  BOOL Done = DeviceIoControl(Drive->hDevice, VWIN32_DIOC_DOS_DRIVEINFO, &Regs, sizeof(Regs),
                              &Regs, sizeof(Regs), &Returned, NULL);
  return (Done && !(Regs.reg_Flags & CARRY_FLAG)) ? 1 : 0;
}

}  // namespace

int ReadSectorsCounted(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer,
                       DWORD* BytesRead) {
  *BytesRead = 0;
  if (Drive == NULL) return 0;
  if (Drive->bIsNT) return ReadSectorsNT(Drive, StartSector, Count, Buffer, BytesRead);
  // The DOS call moves all the sectors or fails.
  if (!ReadSectors9x(Drive, StartSector, Count, Buffer)) return 0;
  *BytesRead = (DWORD)((uint64_t)Count * Drive->BytesPerSector);
  return 1;
}

// The boot-sector read comes here before the geometry is known, so the 9x
// path must not look at BytesPerSector.
int ReadSectors(DRIVE_INFO* Drive, int64_t StartSector, DWORD Count, void* Buffer) {
  if (Drive == NULL) return 0;
  if (Drive->bIsNT) {
    DWORD BytesRead;
    return ReadSectorsNT(Drive, StartSector, Count, Buffer, &BytesRead);
  }
  return ReadSectors9x(Drive, StartSector, Count, Buffer);
}
