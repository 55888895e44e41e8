// A simulated Windows platform for the core's tests.
//
// It defines every operation that platform/posix/api.h declares, so a test
// binary links it in place of the POSIX layer, and it lets a test script what
// those operations see and do: drives by letter, the platform family, an
// in-memory file system for the dump image, the performance counter, key
// presses, memory allocations and system error texts, with failures on cue.
// Everything the core asks of the platform is written to a call log
// (sim_log.h).
//
// The state is per process. Tests that reach exit() run the core in a forked
// child (RunChild, RunMain); the child's log and files come back in the Run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim_log.h"

namespace sim {

// Windows error codes the simulation raises.
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorCrc = 23;
constexpr DWORD kErrorSharingViolation = 32;
constexpr DWORD kErrorSectorNotFound = 27;
constexpr DWORD kErrorNotSupported = 50;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr DWORD kErrorNegativeSeek = 131;
constexpr DWORD kErrorMessageNotFound = 317;
constexpr DWORD kErrorNoAccess = 998;

// GetVersion values: Windows XP (NT family) and Windows 98 (top bit set).
constexpr DWORD kVersionNT = 0x0A280105u;
constexpr DWORD kVersion98 = 0xC0000A04u;

// DOS error codes that function 7305h leaves in reg_EAX with carry set.
constexpr uint32_t kDosInvalidFunction = 0x01;
constexpr uint32_t kDosInvalidDrive = 0x0F;
constexpr uint32_t kDosSectorNotFound = 0x1B;
constexpr uint32_t kDosGeneralFailure = 0x1F;

struct SectorRange {
  int64_t First;  // in units of Drive::SectorSize
  int64_t Last;   // inclusive
};

// One drive. Its bytes: Image for the first Image.size() bytes, Pattern()
// after that, up to MediaBytes; nothing is stored for the pattern part, so a
// drive may be terabytes long.
struct Drive {
  UINT Kind = DRIVE_FIXED;
  std::vector<UINT> KindScript;  // answers of the first GetDriveTypeA calls, then Kind
  std::string DosTarget;         // first target name QueryDosDeviceA gives
  DWORD DosQueryError = 0;       // nonzero: QueryDosDeviceA fails with it

  // What the NT geometry controls report. A CD-ROM (Kind DRIVE_CDROM)
  // answers only the CD-ROM control, every other drive only the disk one.
  int64_t Cylinders = 0;
  DWORD TracksPerCylinder = 0;
  DWORD SectorsPerTrack = 0;
  DWORD BytesPerSector = 0;
  MEDIA_TYPE Media = FixedMedia;
  int64_t PartitionLength = 0;
  std::map<DWORD, DWORD> FailingControls;  // control code -> last error
  std::string Serial;  // the storage descriptor's serial number; empty: the query fails

  DWORD OpenError = 0;  // nonzero: CreateFileA of the device fails with it

  DWORD SectorSize = 512;  // unbuffered alignment, 9x addressing, BadSectors
  uint64_t MediaBytes = 0;
  std::vector<uint8_t> Image;
  std::vector<SectorRange> BadSectors;
  DWORD ReadError = kErrorCrc;  // NT: last error of a read that meets a bad sector
  bool PastEndFails = false;    // NT: a read reaching past MediaBytes fails instead of
                                // returning fewer bytes (9x always fails there)
};

// The byte that a drive without an image holds at Offset. Each sector's bytes
// depend on its number, so a cylinder in the wrong place shows.
uint8_t Pattern(uint64_t Offset);
// The bytes of Count bytes of D from Offset, as a read would deliver them.
std::vector<uint8_t> DriveBytes(const Drive& D, uint64_t Offset, size_t Count);

// Ready-made drives.
Drive Floppy144();  // removable, 80 x 2 x 18 x 512
Drive Disk(UINT Kind, int64_t Cylinders, DWORD Tracks, DWORD Sectors, DWORD BytesPerSector);
// A hard-disk volume: DRIVE_FIXED, the geometry of Heads x Sectors x
// BytesPerSector, PartitionLength bytes long (not necessarily whole
// cylinders); the geometry's cylinders are those of the partition, rounded down.
Drive HardDiskVolume(DWORD Heads, DWORD Sectors, DWORD BytesPerSector, int64_t PartitionLength);
Drive Cdrom(int64_t Bytes);  // 2048-byte sectors, 32 x 64
// A 9x drive whose sector 0 is a FAT boot sector with these fields.
Drive BootSectorDrive(UINT Kind, uint16_t BytesPerSector, uint16_t TotalSectors16,
                      uint16_t SectorsPerTrack, uint16_t Heads, uint32_t TotalSectors32,
                      uint64_t MediaBytes);

// Write cue of one WriteFile call on a file.
struct WriteCue {
  DWORD Error = 0;  // nonzero: the write fails with it and writes nothing
  DWORD Bytes = 0;  // with Error 0: a short write of this many bytes, reported as success
};

struct FileCues {
  DWORD OpenError = 0;
  std::map<int, WriteCue> Writes;  // by WriteFile call on this file, counted from 0
  std::set<int> FailingSeeks;      // SetFilePointer calls (from 0) that fail
  DWORD SeekError = kErrorInvalidParameter;
  DWORD SetEndError = 0;           // nonzero: SetEndOfFile fails with it
  DWORD FlushError = 0;            // nonzero: FlushFileBuffers fails with it
  DWORD ReadError = 0;             // nonzero: every ReadFile of the file fails with it
  DWORD MoveError = 0;             // nonzero: a move onto this name fails with it
  DWORD Alignment = 512;           // unbuffered handles: position, length, address
  DWORD Kind = IMAGE_KIND_FILE;    // what GetImageKind says of a handle on it
  DWORD ReplaceError = 0;          // nonzero: CheckReplaceableA of this name fails with it
};

// Back to the start: NT family, no drives, no files, frequency 1000, a
// counter going up by 500 per call, no keys, empty log.
void Reset();
void SetVersion(DWORD Version);
// A drive at character Letter (letters are matched without case). A drive
// at a non-letter character, the zero character included, is reached by the
// paths built from that character.
Drive& AddDrive(char Letter, Drive D);
Drive& GetDrive(char Letter);
// The VWIN32 device opens on the 9x family unless its open fails on cue.
void FailVwin32Open(DWORD Error);
// DeviceIoControl on VWIN32 fails (returning zero, registers untouched) for
// these requests, counted from 0.
void FailVwin32Request(int Index, DWORD Error);

File& AddFile(const std::string& Name, std::vector<uint8_t> Contents);
FileCues& CuesFor(const std::string& Name);

void SetFrequency(int64_t TicksPerSecond);
// The counter's next values; once used up, it goes on by Step per call.
void SetTicks(std::vector<int64_t> Values, int64_t Step = 500);
// What GetLocalTime gives; 2001-02-03 04:05:06 after Reset.
void SetWallClock(const SYSTEMTIME& Time);

// A key press waiting from the start.
void TypeAhead(int Key);
// A key press that arrives during the Nth sector read (counted from 1, both
// paths and every caller), so the first key test after that read sees it.
void KeyDuringRead(int N, int Key);

// An ending signal (its number) that arrives during the Nth sector read (0:
// before the first), taken as a stop request once the run holds them
// (platform/stop_signals.h); the run then ends by it. Not logged.
void SignalDuringRead(int N, int Signal);

// VirtualAlloc fails for these calls, counted from 1.
void FailVirtualAlloc(int Call);

// FormatMessageA's text for Code; NoErrorText makes it have none.
void SetErrorText(DWORD Code, const std::string& Text);
void NoErrorText(DWORD Code);

// Memory the simulated VWIN32 device may find behind a 32-bit address,
// besides the caller's stack and the simulated VirtualAlloc blocks.
void RegisterRegion(const void* Start, size_t Size);
void UnregisterRegion(const void* Start);

// The live record of this process.
const Record& Observed();
// Adds bytes to the record's Note (in a child: handed back to the parent).
void Note(const void* Bytes, size_t Size);

// The result of code run in a forked child.
struct Run {
  int ExitStatus = -1;  // -1 when the child did not exit normally
  int Signal = 0;
  std::string Out;      // standard output, byte for byte
  std::string Err;      // standard error
  Record Sim;
};

// Runs Body in a forked child with standard output and error captured and
// standard input at /dev/null; Body's result is the exit status. The child
// gets the simulation as scripted in the parent and is killed after 60 s.
Run RunChild(const std::function<int()>& Body);
// The tool's run (what its main does) with these arguments (argv[0] is
// "spinchk").
Run RunMain(const std::vector<std::string>& Args);

}  // namespace sim
