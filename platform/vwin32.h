// Records exchanged with the VWIN32 device of Windows 95, 98 and Me. They are
// part of that system's driver kit, not of <windows.h>, so both builds take
// them from here.
#pragma once

#include <cstdint>

// DeviceIoControl code that has VWIN32 run an Int 21h function.
#define VWIN32_DIOC_DOS_DRIVEINFO 6u

// Register block handed to and returned by VWIN32; reg_Flags bit 0 is the
// carry flag of the DOS call on return.
typedef struct _DIOC_REGISTERS {
  uint32_t reg_EBX;
  uint32_t reg_EDX;
  uint32_t reg_ECX;
  uint32_t reg_EAX;
  uint32_t reg_EDI;
  uint32_t reg_ESI;
  uint32_t reg_Flags;
} DIOC_REGISTERS;

// Transfer packet of Int 21h function 7305h; the buffer address follows the
// sector count with no gap.
#pragma pack(push, 1)
typedef struct _DISKIO {
  uint32_t diStartSector;
  uint16_t diSectors;
  uint32_t diBuffer;
} DISKIO;
#pragma pack(pop)

static_assert(sizeof(DIOC_REGISTERS) == 28, "DIOC_REGISTERS is 28 bytes");
static_assert(sizeof(DISKIO) == 10, "DISKIO is 10 bytes");

#define CARRY_FLAG 0x0001u
