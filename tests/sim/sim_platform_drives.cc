// Simulated drives: their bytes, the ready-made ones, the platform family,
// and the drive kinds and DOS device targets by letter.
#include <algorithm>
#include <cstring>

#include "sim_platform_state.h"

namespace sim {
namespace {

using namespace impl;

// Models drives as sparse media: stored image bytes where a drive has them, a computed pattern
// everywhere else, so a large drive costs no memory. The builder functions fill in a geometry and
// size, and the drive is then stored in the shared state under its letter. Reads of simulated
// drives go through one routine that applies bad sectors and the end of the medium, while the API
// functions below look drives up by path and answer from their fields or scripts.
void FillDrive(const Drive& D, uint64_t Offset, uint8_t* Out, size_t Count) {
  for (size_t I = 0; I < Count; I++) {
    uint64_t At = Offset + I;
    Out[I] = At < D.Image.size() ? D.Image[At] : Pattern(At);
  }
}

// The first bad sector in [First, First + Count), or -1.
int64_t FirstBad(const Drive& D, int64_t First, int64_t Count) {
  int64_t Found = -1;
  for (const SectorRange& R : D.BadSectors) {
    int64_t Lo = std::max(R.First, First);
    // Ranges may come in any order, so the lowest overlap wins. A range 5 to 9 checked against
    // sectors 7 to 10 gives 7, since the search starts inside it.
    if (Lo <= R.Last && Lo < First + Count && (Found < 0 || Lo < Found)) Found = Lo;
  }
  return Found;
}

}  // namespace

namespace impl {

bool ReadDrive(const Drive& D, uint64_t Offset, uint8_t* Out, uint64_t Count, bool AllOrNothing,
               uint64_t* Arrived, DWORD* Error) {
  S().Reads++;
  // An offset at or past the end gives 0 instead of letting the subtraction wrap.
  uint64_t Available = Offset >= D.MediaBytes ? 0 : std::min(Count, D.MediaBytes - Offset);
  uint64_t Unit = D.SectorSize ? D.SectorSize : 512;
  if (Available > 0) {
    // The count covers partly touched sectors. With 512-byte sectors, offset 700 and 400 bytes
    // give first sector 1 and (700 + 400 + 511) / 512 - 1 = 2 sectors.
    int64_t Bad = FirstBad(D, (int64_t)(Offset / Unit),
                           (int64_t)((Offset + Available + Unit - 1) / Unit - Offset / Unit));
    if (Bad >= 0) {
      // The sectors before the bad one do arrive.
      uint64_t Good = (uint64_t)Bad * Unit > Offset ? (uint64_t)Bad * Unit - Offset : 0;
      FillDrive(D, Offset, Out, Good);
      *Arrived = Good;
      *Error = D.ReadError;
      return false;
    }
  }
  // A read that runs past the end either fails with nothing delivered or, by default for a caller
  // that accepts partial data, succeeds with the bytes that exist, possibly none.
  if (Available < Count && (AllOrNothing || D.PastEndFails)) {
    *Arrived = 0;
    *Error = kErrorSectorNotFound;
    return false;
  }
  FillDrive(D, Offset, Out, Available);
  *Arrived = Available;
  return true;
}

}  // namespace impl

// Depends on the offset alone, so expected bytes can be computed without a drive. Offset 0 gives
// 0x5A, offset 1 gives 0x5D and offset 512 gives 0xF7. The 512 is fixed, whatever the drive's
// sector size.
uint8_t Pattern(uint64_t Offset) {
  uint64_t Sector = Offset / 512;
  return (uint8_t)(Sector * 0x9Du + (Sector >> 8) * 0x3Bu + (Offset % 512) * 3u + 0x5Au);
}

std::vector<uint8_t> DriveBytes(const Drive& D, uint64_t Offset, size_t Count) {
  std::vector<uint8_t> Out(Count);
  FillDrive(D, Offset, Out.data(), Count);
  return Out;
}

Drive Disk(UINT Kind, int64_t Cylinders, DWORD Tracks, DWORD Sectors, DWORD BytesPerSector) {
  Drive D;
  D.Kind = Kind;
  D.Cylinders = Cylinders;
  D.TracksPerCylinder = Tracks;
  D.SectorsPerTrack = Sectors;
  D.BytesPerSector = BytesPerSector;
  D.Media = Kind == DRIVE_REMOVABLE ? RemovableMedia : FixedMedia;
  // The reported BytesPerSector may be 0, but the size used for reading falls back to 512.
  // MediaBytes below still uses the reported value and becomes 0 then.
  D.SectorSize = BytesPerSector ? BytesPerSector : 512;
  D.MediaBytes = (uint64_t)Cylinders * Tracks * Sectors * BytesPerSector;
  D.PartitionLength = (int64_t)D.MediaBytes;
  return D;
}

Drive Floppy144() {
  Drive D = Disk(DRIVE_REMOVABLE, 80, 2, 18, 512);
  D.Media = F3_1Pt44_512;
  D.DosTarget = "\\Device\\Floppy0";
  return D;
}

Drive HardDiskVolume(DWORD Heads, DWORD Sectors, DWORD BytesPerSector, int64_t PartitionLength) {
  uint64_t Cylinder = (uint64_t)Heads * Sectors * BytesPerSector;
  // The division drops a partial last cylinder, so the exact length is put back into
  // PartitionLength and MediaBytes afterwards. A zero in the geometry gives 0 cylinders instead of
  // a division by zero.
  Drive D = Disk(DRIVE_FIXED, Cylinder ? PartitionLength / (int64_t)Cylinder : 0, Heads, Sectors,
                 BytesPerSector);
  D.PartitionLength = PartitionLength;
  D.MediaBytes = (uint64_t)PartitionLength;
  D.DosTarget = "\\Device\\HarddiskVolume1";
  return D;
}

Drive Cdrom(int64_t Bytes) {
  // One cylinder is 2048 * 32 * 64 = 4194304 bytes. The remainder is lost here, which is why
  // MediaBytes is set from Bytes below.
  Drive D = Disk(DRIVE_CDROM, Bytes / (2048 * 32 * 64), 64, 32, 2048);
  D.Media = RemovableMedia;
  D.MediaBytes = (uint64_t)Bytes;
  D.DosTarget = "\\Device\\CdRom0";
  return D;
}

Drive BootSectorDrive(UINT Kind, uint16_t BytesPerSector, uint16_t TotalSectors16,
                      uint16_t SectorsPerTrack, uint16_t Heads, uint32_t TotalSectors32,
                      uint64_t MediaBytes) {
  Drive D;
  D.Kind = Kind;
  // The image needs at least 512 bytes, because offsets 510 and 511 are written below. The boot
  // sector itself still carries BytesPerSector as given, even an odd or zero one.
  D.SectorSize = BytesPerSector >= 512 ? BytesPerSector : 512;
  D.MediaBytes = MediaBytes;
  D.Image.assign(D.SectorSize, 0);
  // Stores the low byte first: 512 becomes 00 02.
  auto Put16 = [&](size_t At, uint16_t V) {
    D.Image[At] = (uint8_t)V;
    D.Image[At + 1] = (uint8_t)(V >> 8);
  };
  D.Image[0] = 0xEB;
  D.Image[1] = 0x3C;
  D.Image[2] = 0x90;
  memcpy(&D.Image[3], "MSWIN4.1", 8);
  Put16(11, BytesPerSector);
  D.Image[13] = 1;
  Put16(14, 1);
  D.Image[16] = 2;
  Put16(17, 224);
  Put16(19, TotalSectors16);
  D.Image[21] = 0xF0;
  Put16(22, 9);
  Put16(24, SectorsPerTrack);
  Put16(26, Heads);
  Put16(32, (uint16_t)TotalSectors32);
  Put16(34, (uint16_t)(TotalSectors32 >> 16));
  D.Image[510] = 0x55;
  D.Image[511] = 0xAA;
  return D;
}

void SetVersion(DWORD Version) { S().Version = Version; }

// Replaces a drive already under this letter. The result refers to the stored drive, so changes
// made through it affect later calls.
Drive& AddDrive(char Letter, Drive D) {
  Drive& Slot = S().Drives[DriveKey(Letter)];
  Slot = std::move(D);
  return Slot;
}

// Throws std::out_of_range when no drive was added under the letter.
Drive& GetDrive(char Letter) { return S().Drives.at(DriveKey(Letter)); }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

DWORD WINAPI GetVersion(void) {
  Log(GetVersionCall{S().Version});
  return S().Version;
}

UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
  std::string Root = lpRootPathName ? lpRootPathName : "";
  UINT Kind = DRIVE_NO_ROOT_DIR;
  char Letter = 0;
  Drive* D = nullptr;
  if (DriveOfPath(Root, "", ":\\", &Letter)) D = FindDrive(Letter);
  if (D != nullptr) {
    // Each query uses up one scripted answer; after the last one the drive's plain Kind is
    // reported. The position is kept by letter, outside the drive.
    size_t& Answers = S().KindAnswers[DriveKey(Letter)];
    Kind = Answers < D->KindScript.size() ? D->KindScript[Answers] : D->Kind;
    Answers++;
  }
  Log(GetDriveTypeCall{Root, Kind});
  return Kind;
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  std::string Name = lpDeviceName ? lpDeviceName : "";
  size_t Entry = Log(QueryDosDeviceCall{Name, ucchMax, 0});
  char Letter = 0;
  Drive* D = DriveOfPath(Name, "", ":", &Letter) ? FindDrive(Letter) : nullptr;
  DWORD Error = D == nullptr ? kErrorFileNotFound : D->DosQueryError;
  // The answer ends in two terminators, and both count. "\Device\Floppy0" has 15 characters, so 17
  // are needed and a buffer of 16 fails.
  size_t Needed = D ? D->DosTarget.size() + 2 : 0;
  if (Error == 0 && Needed > ucchMax) Error = kErrorInsufficientBuffer;
  if (Error != 0) {
    // What a failed query leaves in the buffer is not to be relied on.
    if (lpTargetPath != nullptr) memset(lpTargetPath, '?', ucchMax);
    SetError(Error);
    return 0;
  }
  memcpy(lpTargetPath, D->DosTarget.c_str(), D->DosTarget.size());
  lpTargetPath[D->DosTarget.size()] = '\0';
  lpTargetPath[D->DosTarget.size() + 1] = '\0';
  Logged<QueryDosDeviceCall>(Entry).Result = (DWORD)Needed;
  return (DWORD)Needed;
}
