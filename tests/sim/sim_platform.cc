// The simulated platform: the operations of platform/posix/api.h over the
// scripted state of sim.h.
//
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "sim.h"

namespace sim {
namespace {

// The kind decides which operations a handle takes: DeviceIoControl refuses File, SetFilePointer
// refuses Vwin32, and WriteFile, SetEndOfFile and FlushFileBuffers accept File alone.
enum class HandleKind { Drive, Vwin32, File };

// The HANDLE a caller gets is the address of one of these. Closing only clears Open and the object
// stays in State::Handles until Reset, so a later use of the stale handle is recognised and its
// address is not given out again.
struct SimHandle {
  int Id;
  HandleKind Kind;
  std::string Name;  // what CreateFileA was given
  char Letter = 0;   // drives
  DWORD Access = 0;
  DWORD Flags = 0;
  uint64_t Position = 0;
  bool Open = true;
};

// A scripted key press, waiting once State::Reads has reached AfterRead; with 0 it waits from the
// start.
struct Key {
  int AfterRead;
  int Code;
};

// Everything the simulation knows, both what a test scripts and the counters that track progress
// through the script. Reset assigns a fresh State, so the initial values here are the values after
// a reset, and a new member needs a suitable one.
struct State {
  DWORD Version = kVersionNT;
  std::map<char, Drive> Drives;
  // GetDriveTypeA calls answered so far for each drive, used as the index into its KindScript.
  std::map<char, size_t> KindAnswers;
  DWORD Vwin32OpenError = 0;
  std::map<int, DWORD> Vwin32Failures;
  int Vwin32Requests = 0;
  std::map<std::string, FileCues> Cues;
  // Calls so far by file name, not by handle, so the numbering of cues goes on when a file is
  // closed and opened again.
  std::map<std::string, int> Writes;
  std::map<std::string, int> Seeks;
  int64_t Frequency = 1000;
  std::vector<int64_t> Ticks;
  size_t NextTick = 0;
  int64_t Step = 500;
  // One step below zero, so the first unscripted counter value is -500 + 500 = 0.
  int64_t LastTick = -500;
  // Kept sorted by AfterRead, which lets _kbhit and _getch look at the front entry alone.
  std::vector<Key> Keys;
  // Counts ReadDrive calls, which come from ReadFile and from VWIN32 requests alike.
  int Reads = 0;
  std::set<int> FailingAllocs;
  int Allocs = 0;
  std::map<uintptr_t, size_t> Blocks;  // VirtualAlloc: base -> committed bytes
  std::map<DWORD, std::string> Texts;
  std::set<void*> TextBlocks;
  std::map<uintptr_t, size_t> Regions;
  // Held by pointer because callers keep the addresses as handles, and these must not move when
  // the vector grows.
  std::vector<std::unique_ptr<SimHandle>> Handles;
  DWORD LastError = 0;
  Record Rec;
};

// Never destroyed: a child writes its record from an exit handler, which may
// run after static destructors have started.
State* TheState = nullptr;
// Creates the state on first use and runs Reset on it, so a test that never calls Reset still
// begins with the default error texts.
State& S() {
  if (TheState == nullptr) {
    TheState = new State;
    Reset();
  }
  return *TheState;
}

const size_t kPage = 4096;

// Sets the last error without a log entry; the log shows only the SetLastError calls that the code
// under test makes itself.
void SetError(DWORD Code) { S().LastError = Code; }

// Appends a record to the log. The index stays valid as the log grows; a
// reference into it would not.
template <class T>
size_t Log(T Rec) {
  S().Rec.Calls.push_back(std::move(Rec));
  return S().Rec.Calls.size() - 1;
}

template <class T>
T& Logged(size_t Index) {
  // The record at Index must be of type T, otherwise std::get throws. The reference holds only
  // until the next Log call, which may move the records.
  return std::get<T>(S().Rec.Calls[Index]);
}

// Only notes the misuse. Whether the operation then fails or goes on is up to the caller.
void Misuse(const std::string& What) { S().Rec.Misuse.push_back(What); }

bool Given(const void* P) { return P != nullptr; }

HandleRef RefOf(const SimHandle* H) {
  return H ? HandleRef{(uint64_t)H->Id, H->Name} : HandleRef{};
}

// Folds 'c' to 'C' and leaves other characters, the zero character included, as they are. Keys of
// State::Drives must pass through here or lookups will miss them.
char DriveKey(char C) { return (C >= 'a' && C <= 'z') ? (char)(C - 'a' + 'A') : C; }

Drive* FindDrive(char C) {
  auto It = S().Drives.find(DriveKey(C));
  return It == S().Drives.end() ? nullptr : &It->second;
}

bool EqualNoCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++)
    if (tolower((unsigned char)A[I]) != tolower((unsigned char)B[I])) return false;
  return true;
}

// The drive character a path names when it is Prefix + X + Suffix, or
// Prefix alone for the drive at the zero character (whose paths end there).
bool DriveOfPath(const std::string& Path, const std::string& Prefix, const std::string& Suffix,
                 char* Letter) {
  // A path shorter than Prefix compares unequal here, so the substr below never starts past the
  // end.
  if (Path.compare(0, Prefix.size(), Prefix) != 0) return false;
  std::string Rest = Path.substr(Prefix.size());
  // With an empty Prefix, an empty path therefore names the drive at the zero character too.
  if (Rest.empty()) {
    *Letter = 0;
    return true;
  }
  if (Rest.size() == 1 + Suffix.size() && Rest.compare(1, std::string::npos, Suffix) == 0) {
    *Letter = Rest[0];
    return true;
  }
  return false;
}

// Finds the handle by comparing addresses, without looking into H, so a wild value is harmless to
// test. Null and INVALID_HANDLE_VALUE yield null without a misuse entry, since passing on the
// result of a failed open just fails; closed or unknown handles are noted under the name Fn.
SimHandle* Lookup(HANDLE H, const char* Fn) {
  for (auto& P : S().Handles)
    if (P.get() == H) {
      if (!P->Open) {
        Misuse(std::string(Fn) + " on a closed handle (" + P->Name + ")");
        return nullptr;
      }
      return P.get();
    }
  if (H != nullptr && H != INVALID_HANDLE_VALUE)
    Misuse(std::string(Fn) + " on a handle the platform never gave out");
  return nullptr;
}

HANDLE NewHandle(HandleKind Kind, const std::string& Name, DWORD Access, DWORD Flags,
                 char Letter) {
  auto H = std::make_unique<SimHandle>();
  // Ids are positions in Handles plus one, so they begin at 1 and 0 stays free to mean no handle
  // in the log.
  H->Id = (int)S().Handles.size() + 1;
  H->Kind = Kind;
  H->Name = Name;
  H->Access = Access;
  H->Flags = Flags;
  H->Letter = Letter;
  S().Handles.push_back(std::move(H));
  return S().Handles.back().get();
}

// Bytes from P to the end of the simulated block that holds it (whole pages
// are committed, as on Windows); SIZE_MAX when P is in no such block.
size_t RoomInBlock(const void* P) {
  uintptr_t A = (uintptr_t)P;
  for (auto& B : S().Blocks) {
    // The size is rounded up to whole pages: a block of 5000 bytes has 8192 committed, so 4096
    // bytes in there is still room for 4096.
    size_t Committed = (B.second + kPage - 1) / kPage * kPage;
    if (A >= B.first && A < B.first + Committed) return B.first + Committed - A;
  }
  // Buffers outside the simulated blocks, such as those on the stack, have no known size, and this
  // value lets them pass the callers' length checks.
  return SIZE_MAX;
}

// Chooses the source byte by byte, because a range may begin inside Image and end in the pattern
// after it.
void FillDrive(const Drive& D, uint64_t Offset, uint8_t* Out, size_t Count) {
  for (size_t I = 0; I < Count; I++) {
    uint64_t At = Offset + I;
    Out[I] = At < D.Image.size() ? D.Image[At] : Pattern(At);
  }
}

// The first bad sector in [First, First + Count), or -1.
int64_t FirstBad(const Drive& D, int64_t First, int64_t Count) {
  // The ranges may be in any order or overlap, so all are looked at and the lowest hit is kept.
  // With bad sectors 5 to 9 and a request for 4 sectors from 7, Lo is 7, the first bad sector
  // inside the request.
  int64_t Found = -1;
  for (const SectorRange& R : D.BadSectors) {
    int64_t Lo = std::max(R.First, First);
    if (Lo <= R.Last && Lo < First + Count && (Found < 0 || Lo < Found)) Found = Lo;
  }
  return Found;
}

// A read of Count bytes at Offset from drive D into Out: the bytes that
// arrived, and whether the device reported success.
bool ReadDrive(const Drive& D, uint64_t Offset, uint8_t* Out, uint64_t Count, bool AllOrNothing,
               uint64_t* Arrived, DWORD* Error) {
  // Counted before the outcome is known, so failed reads also bring on the keys scripted for them.
  S().Reads++;
  // The part of the request that lies on the medium: 1024 bytes asked at offset 512 of a 1000-byte
  // medium leave 488. Testing Offset first keeps the subtraction from wrapping.
  uint64_t Available = Offset >= D.MediaBytes ? 0 : std::min(Count, D.MediaBytes - Offset);
  uint64_t Unit = D.SectorSize ? D.SectorSize : 512;
  if (Available > 0) {
    // The sectors touched run from the one holding Offset to the one holding the last available
    // byte. With 512-byte sectors, 1024 bytes at offset 512 give first sector 1 and a count of 3 -
    // 1 = 2.
    int64_t Bad = FirstBad(D, (int64_t)(Offset / Unit),
                           (int64_t)((Offset + Available + Unit - 1) / Unit - Offset / Unit));
    if (Bad >= 0) {
      // The sectors before the bad one do arrive.
      uint64_t Good = (uint64_t)Bad * Unit > Offset ? (uint64_t)Bad * Unit - Offset : 0;
      // With sector 3 bad and a read from offset 512, the good part is 1536 - 512 = 1024 bytes.
      // The rest of Out is left as it was.
      FillDrive(D, Offset, Out, Good);
      *Arrived = Good;
      *Error = D.ReadError;
      return false;
    }
  }
  // Reached only when no bad sector lies in the available part, so a bad sector takes precedence
  // over the end of the medium. VWIN32 requests pass AllOrNothing and fail here, while ReadFile
  // gets a shorter count unless the drive has PastEndFails.
  if (Available < Count && (AllOrNothing || D.PastEndFails)) {
    *Arrived = 0;
    *Error = kErrorSectorNotFound;
    return false;
  }
  FillDrive(D, Offset, Out, Available);
  *Arrived = Available;
  return true;
}

struct Mapping {
  uintptr_t Start;
  uintptr_t End;
};

// The mapping of this process that holds P, from /proc/self/maps.
bool MappingOf(const void* P, Mapping* M) {
  // Each line of this Linux file begins with the range as two hexadecimal numbers, the second one
  // exclusive. It is read afresh for each lookup because mappings, the stack among them, change
  // while the process runs.
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  uintptr_t A = (uintptr_t)P;
  while (std::getline(Maps, Line)) {
    unsigned long long Lo = 0, Hi = 0;
    if (sscanf(Line.c_str(), "%llx-%llx", &Lo, &Hi) != 2) continue;
    if (A >= Lo && A < Hi) {
      M->Start = (uintptr_t)Lo;
      M->End = (uintptr_t)Hi;
      return true;
    }
  }
  return false;
}

// Ends the process, since without a pointer there is no memory for the request to work on and a
// made-up DOS error would hide the cause.
[[noreturn]] void Loudly(const char* What, uint32_t Address) {
  fprintf(stderr,
          "sim: VWIN32 request: %s: no known region holds 32-bit address 0x%08x "
          "(or more than one does)\n",
          What, Address);
  fflush(stderr);
  abort();
}

// Turns a 32-bit address of a VWIN32 request back into a pointer: the low 32
// bits combined with the high 32 bits of a region that must then hold all
// Need bytes. Stack is the register block's address, whose mapping holds the
// packet and the boot-sector buffer; with Blocks the simulated VirtualAlloc
// blocks count too. Aborts unless exactly one region matches.
uint8_t* Resolve(const char* What, uint32_t Address, size_t Need, const void* Stack,
                 bool Blocks) {
  // The places the address may lie in: the mapping around Stack, the allocated blocks if allowed,
  // and the regions that tests registered.
  std::vector<Mapping> Candidates;
  Mapping M;
  if (MappingOf(Stack, &M)) Candidates.push_back(M);
  if (Blocks)
    for (auto& B : S().Blocks) Candidates.push_back({B.first, B.first + B.second});
  for (auto& R : S().Regions) Candidates.push_back({R.first, R.first + R.second});

  // A set, so that overlapping candidates which lead to the same pointer, such as a registered
  // region inside the stack's mapping, count as one match.
  std::set<uintptr_t> Found;
  for (const Mapping& C : Candidates) {
    // A region may cross a 4 GiB boundary, so the high halves of both its first and its last byte
    // are tried. For 0x1FFFFF000 to 0x200001000, address 0x00000800 gives 0x100000800, which is
    // outside, and 0x200000800, which fits.
    for (uintptr_t High : {C.Start >> 32, (C.End - 1) >> 32}) {
      uintptr_t P = (High << 32) | Address;
      // P <= C.End comes first so that C.End - P cannot wrap, and comparing the remaining room
      // avoids an overflow in P + Need.
      if (P >= C.Start && P <= C.End && Need <= C.End - P) Found.insert(P);
    }
  }
  if (Found.size() != 1) Loudly(What, Address);
  return (uint8_t*)*Found.begin();
}

// Int 21h function 7305h on the registers, as VWIN32 runs it.
void RunDiskFunction(DIOC_REGISTERS* Regs, const void* Stack, uint8_t PacketBytes[10]) {
  // Errors go back in the registers alone. The function returns nothing, and DeviceIoControl
  // reports success even when carry is set.
  auto Fail = [&](uint32_t DosError) {
    Regs->reg_EAX = DosError;
    Regs->reg_Flags |= CARRY_FLAG;
  };
  // Carry is cleared first so that a flag left over from the caller's block is not taken for a
  // failure.
  Regs->reg_Flags &= ~CARRY_FLAG;
  if (Regs->reg_EAX != 0x7305u || Regs->reg_ECX != 0xFFFFFFFFu) return Fail(kDosInvalidFunction);
  // The allocated blocks are left out here: the packet has to lie in the mapping of the register
  // block or in a registered region.
  const uint8_t* Packet = Resolve("DISKIO packet (reg_EBX)", Regs->reg_EBX, 10, Stack, false);
  // Copied for the log before the request is judged, so that a refused one shows its packet as
  // well.
  memcpy(PacketBytes, Packet, 10);
  DISKIO Io;
  memcpy(&Io, Packet, sizeof(Io));
  // Bit 0 of ESI marks a write. It is refused before any buffer is touched, so the simulated
  // drives stay read-only on this path too.
  if (Regs->reg_ESI & 1u) {
    Misuse("VWIN32 asked to write to a drive");
    return Fail(kDosGeneralFailure);
  }
  // EDX numbers drives from 1, so A is 1 and C is 3. Drives at characters other than letters
  // cannot be reached this way.
  Drive* D = nullptr;
  for (auto& Entry : S().Drives)
    if (Entry.first >= 'A' && Entry.first <= 'Z' &&
        (uint32_t)(Entry.first - 'A' + 1) == Regs->reg_EDX)
      D = &Entry.second;
  if (D == nullptr) return Fail(kDosInvalidDrive);

  // Widened before the multiplication so that the byte count is worked out in 64 bits.
  uint64_t Count = (uint64_t)Io.diSectors * D->SectorSize;
  uint8_t* Buffer = Resolve("transfer buffer (diBuffer)", Io.diBuffer, Count, Stack, true);
  uint64_t Arrived = 0;
  DWORD Error = 0;
  // A bad sector, whatever the drive's ReadError, becomes a general failure, and a read past the
  // end becomes sector not found. The number of bytes that arrived is not passed on, since the
  // registers have no place for it here.
  if (!ReadDrive(*D, (uint64_t)Io.diStartSector * D->SectorSize, Buffer, Count, true, &Arrived,
                 &Error))
    Fail(Error == kErrorSectorNotFound ? kDosSectorNotFound : kDosGeneralFailure);
}

BOOL DriveControl(SimHandle* H, DWORD Code, LPVOID Out, DWORD OutSize, LPDWORD Returned) {
  Drive* D = FindDrive(H->Letter);
  if (D == nullptr) {
    SetError(kErrorInvalidHandle);
    return FALSE;
  }
  // Scripted failures come before all checks, so a control can be made to fail whatever the drive
  // kind or the buffer.
  auto Failing = D->FailingControls.find(Code);
  if (Failing != D->FailingControls.end()) {
    SetError(Failing->second);
    return FALSE;
  }
  bool IsCdrom = D->Kind == DRIVE_CDROM;
  if (Code == IOCTL_DISK_GET_DRIVE_GEOMETRY || Code == IOCTL_CDROM_GET_DRIVE_GEOMETRY) {
    // True when control and drive do not belong together: the CD-ROM control on a hard disk
    // compares true with false, the disk control on a CD-ROM false with true.
    if ((Code == IOCTL_CDROM_GET_DRIVE_GEOMETRY) != IsCdrom) {
      SetError(kErrorInvalidFunction);
      return FALSE;
    }
    if (Out == nullptr || OutSize < sizeof(DISK_GEOMETRY)) {
      SetError(kErrorInsufficientBuffer);
      return FALSE;
    }
    DISK_GEOMETRY G;
    // Clears fields and padding so that no stray stack bytes reach the caller's buffer.
    memset(&G, 0, sizeof(G));
    G.Cylinders.QuadPart = D->Cylinders;
    G.MediaType = D->Media;
    G.TracksPerCylinder = D->TracksPerCylinder;
    G.SectorsPerTrack = D->SectorsPerTrack;
    G.BytesPerSector = D->BytesPerSector;
    memcpy(Out, &G, sizeof(G));
    *Returned = sizeof(G);
    return TRUE;
  }
  // A CD-ROM has no partition answer and falls through to the invalid-function error at the end.
  if (Code == IOCTL_DISK_GET_PARTITION_INFO && !IsCdrom) {
    if (Out == nullptr || OutSize < sizeof(PARTITION_INFORMATION)) {
      SetError(kErrorInsufficientBuffer);
      return FALSE;
    }
    PARTITION_INFORMATION P;
    memset(&P, 0, sizeof(P));
    // Only the length comes from the drive. The start is fixed at 63 sectors of 512 bytes, or
    // 32256 bytes, and HiddenSectors below must agree with it.
    P.StartingOffset.QuadPart = 63 * 512;
    P.PartitionLength.QuadPart = D->PartitionLength;
    P.HiddenSectors = 63;
    P.PartitionNumber = 1;
    P.PartitionType = 0x07;
    P.RecognizedPartition = 1;
    memcpy(Out, &P, sizeof(P));
    *Returned = sizeof(P);
    return TRUE;
  }
  SetError(kErrorInvalidFunction);
  return FALSE;
}

// Codes not listed here have no text, and FormatMessageA fails for them until SetErrorText adds
// one. The texts end in a carriage return and line feed, as the system's own do, so callers have
// to cope with that ending.
void SetDefaultTexts(State& St) {
  St.Texts = {
      {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
      {kErrorPathNotFound, "The system cannot find the path specified.\r\n"},
      {kErrorAccessDenied, "Access is denied.\r\n"},
      {kErrorInvalidHandle, "The handle is invalid.\r\n"},
      {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
      {kErrorCrc, "Data error (cyclic redundancy check).\r\n"},
      {kErrorSectorNotFound, "The drive cannot find the sector requested.\r\n"},
      {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
      {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
  };
}

}  // namespace

// A pure function of the offset, so expected bytes can be worked out without storing them. Offset
// 0 gives 0x5A, offset 1 gives 0x5D, and sector 1 begins with 0x9D + 0x5A = 0xF7. The term with
// Sector >> 8 sets sectors 256 apart from each other: sector 256 begins with 0x95, where the first
// term alone would repeat sector 0.
uint8_t Pattern(uint64_t Offset) {
  uint64_t Sector = Offset / 512;
  return (uint8_t)(Sector * 0x9Du + (Sector >> 8) * 0x3Bu + (Offset % 512) * 3u + 0x5Au);
}

// Goes through the same FillDrive as the simulated reads but ignores bad sectors and MediaBytes
// and does not count as a read.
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
  // A drive may report zero bytes per sector to test the caller, while the simulation still
  // divides by SectorSize and so needs a usable value.
  D.SectorSize = BytesPerSector ? BytesPerSector : 512;
  // Widened first so that the product does not wrap at 32 bits. An 80 x 2 x 18 x 512 floppy gives
  // 1474560 bytes.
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

// Cylinders are rounded down while the medium keeps its true length. With 255 x 63 x 512 = 8225280
// bytes per cylinder, a partition of 20000000 bytes reports 2 cylinders and has 3549440 bytes
// beyond them. A zero in the geometry gives 0 cylinders instead of a division by zero.
Drive HardDiskVolume(DWORD Heads, DWORD Sectors, DWORD BytesPerSector, int64_t PartitionLength) {
  uint64_t Cylinder = (uint64_t)Heads * Sectors * BytesPerSector;
  Drive D = Disk(DRIVE_FIXED, Cylinder ? PartitionLength / (int64_t)Cylinder : 0, Heads, Sectors,
                 BytesPerSector);
  D.PartitionLength = PartitionLength;
  // Replaces the whole-cylinder size that Disk worked out, so the tail after the last full
  // cylinder can be read.
  D.MediaBytes = (uint64_t)PartitionLength;
  D.DosTarget = "\\Device\\HarddiskVolume1";
  return D;
}

// A cylinder is 2048 x 32 x 64 = 4194304 bytes, so 10000000 bytes report 2 cylinders. MediaBytes
// is then set to the full length, tail included.
Drive Cdrom(int64_t Bytes) {
  Drive D = Disk(DRIVE_CDROM, Bytes / (2048 * 32 * 64), 64, 32, 2048);
  D.Media = RemovableMedia;
  D.MediaBytes = (uint64_t)Bytes;
  D.DosTarget = "\\Device\\CdRom0";
  return D;
}

// Builds the image of sector 0 only; later sectors come from Pattern(). The NT geometry fields
// stay zero, so callers learn the size from the boot sector alone.
Drive BootSectorDrive(UINT Kind, uint16_t BytesPerSector, uint16_t TotalSectors16,
                      uint16_t SectorsPerTrack, uint16_t Heads, uint32_t TotalSectors32,
                      uint64_t MediaBytes) {
  Drive D;
  D.Kind = Kind;
  // At least 512, so that the image reaches the signature at offsets 510 and 511 and the drive
  // stays readable even when the BytesPerSector field under test is zero or too small.
  D.SectorSize = BytesPerSector >= 512 ? BytesPerSector : 512;
  D.MediaBytes = MediaBytes;
  D.Image.assign(D.SectorSize, 0);
  // Boot sector fields are little-endian: 512, or 0x0200, is stored as 0x00 and then 0x02.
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
  // The 32-bit total goes in as two 16-bit halves, the low one first.
  Put16(32, (uint16_t)TotalSectors32);
  Put16(34, (uint16_t)(TotalSectors32 >> 16));
  D.Image[510] = 0x55;
  D.Image[511] = 0xAA;
  return D;
}

// Frees the mapped blocks and message texts before the assignment, which would only forget their
// addresses. Handles, and references got from AddDrive, CuesFor, AddFile or Observed, must not be
// used for the old contents afterwards.
void Reset() {
  if (TheState == nullptr) TheState = new State;
  State& St = *TheState;
  for (auto& B : St.Blocks) munmap((void*)B.first, B.second);
  for (void* T : St.TextBlocks) free(T);
  St = State();
  SetDefaultTexts(St);
}

void SetVersion(DWORD Version) { S().Version = Version; }

// Replaces a drive already at this letter. The result refers into a map, so it stays valid while
// other drives are added and a test can go on changing the drive through it.
Drive& AddDrive(char Letter, Drive D) {
  Drive& Slot = S().Drives[DriveKey(Letter)];
  Slot = std::move(D);
  return Slot;
}

// The drive must have been added, otherwise at() throws std::out_of_range.
Drive& GetDrive(char Letter) { return S().Drives.at(DriveKey(Letter)); }

void FailVwin32Open(DWORD Error) { S().Vwin32OpenError = Error; }
void FailVwin32Request(int Index, DWORD Error) { S().Vwin32Failures[Index] = Error; }

// Puts the file straight into the record's Files, so files that a test sets up also appear among
// those left behind by the run.
File& AddFile(const std::string& Name, std::vector<uint8_t> Contents) {
  File& F = S().Rec.Files[Name];
  F.Length = Contents.size();
  F.Data = std::move(Contents);
  return F;
}

// Creates default cues for a new name. They are kept apart from the file itself, so they can be
// set before the file exists and outlast its truncation.
FileCues& CuesFor(const std::string& Name) { return S().Cues[Name]; }

void SetFrequency(int64_t TicksPerSecond) { S().Frequency = TicksPerSecond; }

void SetTicks(std::vector<int64_t> Values, int64_t Step) {
  S().Ticks = std::move(Values);
  S().NextTick = 0;
  S().Step = Step;
  // With no Values the counter then begins at 0. SetTicks({100, 250}, 10) gives 100, 250, 260,
  // 270, because each value handed out becomes the new LastTick.
  S().LastTick = -Step;
}

void TypeAhead(int Key) { KeyDuringRead(0, Key); }

void KeyDuringRead(int N, int Code) {
  auto& Keys = S().Keys;
  // Inserting after the entries with an equal N keeps the list sorted and leaves keys for the same
  // read in the order they were scripted.
  auto At = std::upper_bound(Keys.begin(), Keys.end(), N,
                             [](int Value, const Key& K) { return Value < K.AfterRead; });
  Keys.insert(At, Key{N, Code});
}

void FailVirtualAlloc(int CallNumber) { S().FailingAllocs.insert(CallNumber); }

void SetErrorText(DWORD Code, const std::string& Text) { S().Texts[Code] = Text; }
void NoErrorText(DWORD Code) { S().Texts.erase(Code); }

void RegisterRegion(const void* Start, size_t Size) { S().Regions[(uintptr_t)Start] = Size; }
void UnregisterRegion(const void* Start) { S().Regions.erase((uintptr_t)Start); }

const Record& Observed() { return S().Rec; }

// The length is explicit, so zero bytes are kept.
void Note(const void* Bytes, size_t Size) { S().Rec.Note.append((const char*)Bytes, Size); }

}  // namespace sim

using namespace sim;

DWORD WINAPI GetVersion(void) {
  Log(GetVersionCall{S().Version});
  return S().Version;
}

UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
  std::string Root = lpRootPathName ? lpRootPathName : "";
  UINT Kind = DRIVE_NO_ROOT_DIR;
  char Letter = 0;
  Drive* D = nullptr;
  // A null or empty root leads to the drive at the zero character, if there is one. Without a
  // matching drive the answer stays DRIVE_NO_ROOT_DIR.
  if (DriveOfPath(Root, "", ":\\", &Letter)) D = FindDrive(Letter);
  if (D != nullptr) {
    size_t& Answers = S().KindAnswers[DriveKey(Letter)];
    // With a script of two kinds, the first two calls get those and the third and later ones get
    // Kind.
    Kind = Answers < D->KindScript.size() ? D->KindScript[Answers] : D->Kind;
    Answers++;
  }
  Log(GetDriveTypeCall{Root, Kind});
  return Kind;
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  std::string Name = lpDeviceName ? lpDeviceName : "";
  // Logged before the outcome is known, with a result of 0 that stands if the query fails.
  size_t Entry = Log(QueryDosDeviceCall{Name, ucchMax, 0});
  char Letter = 0;
  Drive* D = DriveOfPath(Name, "", ":", &Letter) ? FindDrive(Letter) : nullptr;
  DWORD Error = D == nullptr ? kErrorFileNotFound : D->DosQueryError;
  // Room for the text and two zeros, one ending the name and one ending the list of names: the 14
  // characters of \Device\CdRom0 need 16.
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

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  std::string Name = lpFileName ? lpFileName : "";
  // Logged with handle 0, which remains for a failed open; Opened fills in the id on success.
  size_t Entry = Log(CreateFileCall{Name, dwDesiredAccess, dwShareMode,
                                    Given(lpSecurityAttributes), dwCreationDisposition,
                                    dwFlagsAndAttributes, Given(hTemplateFile), 0});
  auto Fail = [&](DWORD Error) {
    SetError(Error);
    return INVALID_HANDLE_VALUE;
  };
  auto Opened = [&](HANDLE H) {
    Logged<CreateFileCall>(Entry).Handle = (uint64_t)static_cast<SimHandle*>(H)->Id;
    return H;
  };

  const std::string DevicePrefix = "\\\\.\\";
  if (Name.compare(0, DevicePrefix.size(), DevicePrefix) == 0) {
    if (EqualNoCase(Name.substr(DevicePrefix.size()), "vwin32")) {
      // The device exists only when the top bit of the version is set, as in kVersion98; on the NT
      // family the open fails as for a missing file.
      if (!(S().Version & 0x80000000u)) return Fail(kErrorFileNotFound);
      if (S().Vwin32OpenError) return Fail(S().Vwin32OpenError);
      return Opened(NewHandle(HandleKind::Vwin32, Name, dwDesiredAccess, dwFlagsAndAttributes, 0));
    }
    char Letter = 0;
    Drive* D = DriveOfPath(Name, DevicePrefix, ":", &Letter) ? FindDrive(Letter) : nullptr;
    if (D == nullptr) return Fail(kErrorFileNotFound);
    if (D->OpenError) return Fail(D->OpenError);
    // The simulated drives are there to be read, so asking for write access counts as misuse as
    // well as failing.
    if (dwDesiredAccess & GENERIC_WRITE) {
      Misuse("drive " + Name + " opened for writing");
      return Fail(kErrorAccessDenied);
    }
    if (dwCreationDisposition != OPEN_EXISTING) return Fail(kErrorInvalidParameter);
    return Opened(NewHandle(HandleKind::Drive, Name, dwDesiredAccess, dwFlagsAndAttributes,
                            DriveKey(Letter)));
  }

  if (Name.empty()) return Fail(kErrorPathNotFound);
  // File names are looked up exactly as given, unlike drive letters, which are matched without
  // case.
  FileCues& Cues = S().Cues[Name];
  if (Cues.OpenError) return Fail(Cues.OpenError);
  auto& Files = S().Rec.Files;
  bool Exists = Files.count(Name) != 0;
  switch (dwCreationDisposition) {
    case OPEN_ALWAYS:
      // The lookup alone creates an empty file when there is none and leaves an existing one's
      // contents in place.
      Files[Name];
      break;
    case OPEN_EXISTING:
      if (!Exists) return Fail(kErrorFileNotFound);
      break;
    case CREATE_ALWAYS:
      // Empties an existing file. Cues and call counts for the name are kept elsewhere and go on.
      Files[Name] = File();
      break;
    default:
      return Fail(kErrorInvalidParameter);
  }
  return Opened(NewHandle(HandleKind::File, Name, dwDesiredAccess, dwFlagsAndAttributes, 0));
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  SimHandle* H = Lookup(hDevice, "DeviceIoControl");
  DeviceIoControlCall Rec;
  Rec.Handle = RefOf(H);
  Rec.Code = dwIoControlCode;
  Rec.InSize = nInBufferSize;
  Rec.OutSize = nOutBufferSize;
  Rec.In = Given(lpInBuffer);
  Rec.Out = Given(lpOutBuffer);
  Rec.InIsOut = lpInBuffer == lpOutBuffer;
  Rec.Returned = Given(lpBytesReturned);
  Rec.Overlapped = Given(lpOverlapped);
  size_t Entry = Log(std::move(Rec));
  // Every return below goes through Done, so that the logged result matches what the caller gets.
  // It finds the record by index because the log may have grown.
  auto Done = [&](BOOL Result) {
    Logged<DeviceIoControlCall>(Entry).Result = Result;
    return Result;
  };
  if (H == nullptr || H->Kind == HandleKind::File) {
    SetError(kErrorInvalidHandle);
    return Done(FALSE);
  }
  if (lpBytesReturned == nullptr && lpOverlapped == nullptr) {
    // Windows faults here: the count is written unconditionally.
    Misuse("DeviceIoControl without a bytes-returned variable");
    SetError(kErrorInvalidParameter);
    return Done(FALSE);
  }
  if (H->Kind == HandleKind::Drive)
    return Done(DriveControl(H, dwIoControlCode, lpOutBuffer, nOutBufferSize, lpBytesReturned));

  // The VWIN32 device.
  int Index = S().Vwin32Requests++;
  // The request has already been counted, so one with an unsupported code also uses up an index of
  // FailVwin32Request.
  if (dwIoControlCode != VWIN32_DIOC_DOS_DRIVEINFO) {
    SetError(kErrorNotSupported);
    return Done(FALSE);
  }
  if (lpInBuffer == nullptr || lpOutBuffer == nullptr || nInBufferSize != sizeof(DIOC_REGISTERS) ||
      nOutBufferSize != sizeof(DIOC_REGISTERS)) {
    Misuse("VWIN32 request without a 28-byte register block in and out");
    SetError(kErrorInvalidParameter);
    return Done(FALSE);
  }
  // Zeroed so that the logged packet is all zeros when the request ends before its packet is read.
  Vwin32Request Seen = {};
  memcpy(&Seen.In, lpInBuffer, sizeof(Seen.In));
  // Completes the log entry of a request that passed the block checks. Only these entries are
  // marked, and Record::Vwin32() returns only those.
  auto Saw = [&](BOOL Result) {
    Seen.Done = Result != FALSE;
    DeviceIoControlCall& C = Logged<DeviceIoControlCall>(Entry);
    C.IsVwin32Request = true;
    C.Request = Seen;
    return Done(Result);
  };
  auto Failure = S().Vwin32Failures.find(Index);
  if (Failure != S().Vwin32Failures.end()) {
    // Logs the caller's output block as it stands, which shows that a failed request left it
    // alone.
    memcpy(&Seen.Out, lpOutBuffer, sizeof(Seen.Out));
    SetError(Failure->second);
    return Saw(FALSE);
  }
  // Works on a copy, since the caller may pass one block as both input and output and the log
  // needs the original registers.
  DIOC_REGISTERS Regs = Seen.In;
  RunDiskFunction(&Regs, lpInBuffer, Seen.Packet);
  memcpy(lpOutBuffer, &Regs, sizeof(Regs));
  *lpBytesReturned = sizeof(Regs);
  Seen.Out = Regs;
  // TRUE means only that the request was carried out; a DOS error shows as carry in the registers.
  return Saw(TRUE);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
  SimHandle* H = Lookup(hFile, "SetFilePointer");
  SetFilePointerCall Rec;
  Rec.Handle = RefOf(H);
  Rec.Low = (uint32_t)lDistanceToMove;
  Rec.HighGiven = Given(lpDistanceToMoveHigh);
  Rec.HighIn = lpDistanceToMoveHigh ? (uint32_t)*lpDistanceToMoveHigh : 0u;
  Rec.Method = dwMoveMethod;
  size_t Entry = Log(std::move(Rec));
  // Reads the high half back from the caller's variable, so after a failure the log shows it
  // unchanged.
  auto Finish = [&](DWORD Result) {
    SetFilePointerCall& C = Logged<SetFilePointerCall>(Entry);
    C.HighOut = lpDistanceToMoveHigh ? (uint32_t)*lpDistanceToMoveHigh : 0u;
    C.Result = Result;
    return Result;
  };
  auto Fail = [&](DWORD Error) {
    SetError(Error);
    return Finish(INVALID_SET_FILE_POINTER);
  };
  if (H == nullptr || H->Kind == HandleKind::Vwin32) return Fail(kErrorInvalidHandle);
  if (H->Kind == HandleKind::File) {
    // Counted for file handles only, before the move is checked, so a seek that fails for another
    // reason uses up an index as well.
    int Index = S().Seeks[H->Name]++;
    FileCues& Cues = S().Cues[H->Name];
    if (Cues.FailingSeeks.count(Index)) return Fail(Cues.SeekError);
  }
  // With a high half, the low half is taken as unsigned: high 1 and low 0x80000000 make
  // 0x180000000. Without one, the low half is a signed 32-bit distance, and -1 moves back by one
  // byte.
  int64_t Distance = lpDistanceToMoveHigh
                         ? (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) |
                                     (uint32_t)lDistanceToMove)
                         : (int64_t)lDistanceToMove;
  int64_t Base = 0;
  if (dwMoveMethod == FILE_CURRENT) {
    Base = (int64_t)H->Position;
  } else if (dwMoveMethod == FILE_END) {
    Base = H->Kind == HandleKind::File ? (int64_t)S().Rec.Files[H->Name].Length
                                       : (int64_t)FindDrive(H->Letter)->MediaBytes;
  } else if (dwMoveMethod != FILE_BEGIN) {
    return Fail(kErrorInvalidParameter);
  }
  // A target beyond the end is accepted and leaves the file's length alone; only a negative one
  // fails, with the position unmoved.
  int64_t Target = Base + Distance;
  if (Target < 0) return Fail(kErrorNegativeSeek);
  H->Position = (uint64_t)Target;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = (LONG)(uint32_t)((uint64_t)Target >> 32);
  return Finish((DWORD)(uint32_t)Target);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  SimHandle* H = Lookup(hFile, "ReadFile");
  uint64_t Position = H ? H->Position : 0;
  size_t Entry = Log(ReadFileCall{RefOf(H), nNumberOfBytesToRead, 0, Position,
                                  Given(lpNumberOfBytesRead), Given(lpOverlapped), FALSE});
  // Sets the count on failure too, so the caller can see how many bytes arrived ahead of a bad
  // sector.
  auto Finish = [&](BOOL Result, uint64_t Arrived, DWORD Error) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = (DWORD)Arrived;
    if (!Result) SetError(Error);
    ReadFileCall& C = Logged<ReadFileCall>(Entry);
    C.Read = Arrived;
    C.Result = Result;
    return Result;
  };
  if (H == nullptr || H->Kind != HandleKind::Drive) return Finish(FALSE, 0, kErrorInvalidHandle);
  if (lpNumberOfBytesRead == nullptr && lpOverlapped == nullptr) {
    Misuse("ReadFile without a count variable");
    return Finish(FALSE, 0, kErrorInvalidParameter);
  }
  if (lpOverlapped != nullptr) Misuse("ReadFile with an overlapped structure");
  Drive* D = FindDrive(H->Letter);
  uint64_t Unit = D->SectorSize ? D->SectorSize : 1;
  // Unbuffered handles need position, length and buffer address all in multiples of the sector
  // size: a 512-byte read from a drive with 2048-byte sectors is refused.
  if ((H->Flags & FILE_FLAG_NO_BUFFERING) &&
      (Position % Unit || nNumberOfBytesToRead % Unit || (uintptr_t)lpBuffer % Unit))
    return Finish(FALSE, 0, kErrorInvalidParameter);
  // Checked before the transfer, so an overrun by the code under test ends as a misuse entry and
  // not as damaged memory.
  if (nNumberOfBytesToRead > RoomInBlock(lpBuffer)) {
    Misuse("ReadFile into more bytes than its VirtualAlloc block holds");
    return Finish(FALSE, 0, kErrorNoAccess);
  }
  uint64_t Arrived = 0;
  DWORD Error = 0;
  bool Ok = ReadDrive(*D, Position, (uint8_t*)lpBuffer, nNumberOfBytesToRead, false, &Arrived,
                      &Error);
  // Moves on by what arrived, even when the read failed: after 1024 good bytes before a bad
  // sector, the handle stands at that sector.
  H->Position += Arrived;
  return Finish(Ok ? TRUE : FALSE, Arrived, Error);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  SimHandle* H = Lookup(hFile, "WriteFile");
  uint64_t Position = H ? H->Position : 0;
  size_t Entry = Log(WriteFileCall{RefOf(H), nNumberOfBytesToWrite, 0, Position,
                                   Given(lpNumberOfBytesWritten), Given(lpOverlapped), FALSE});
  auto Finish = [&](BOOL Result, uint64_t Written, DWORD Error) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = (DWORD)Written;
    if (!Result) SetError(Error);
    WriteFileCall& C = Logged<WriteFileCall>(Entry);
    C.Written = Written;
    C.Result = Result;
    return Result;
  };
  if (H == nullptr) return Finish(FALSE, 0, kErrorInvalidHandle);
  if (H->Kind != HandleKind::File) {
    Misuse("WriteFile on " + H->Name);
    return Finish(FALSE, 0, kErrorAccessDenied);
  }
  if (!(H->Access & GENERIC_WRITE)) return Finish(FALSE, 0, kErrorAccessDenied);
  if (lpNumberOfBytesWritten == nullptr && lpOverlapped == nullptr) {
    Misuse("WriteFile without a count variable");
    return Finish(FALSE, 0, kErrorInvalidParameter);
  }
  FileCues& Cues = S().Cues[H->Name];
  // Counted once handle, access and count variable are accepted but before the alignment check, so
  // a misaligned write uses up a cue index and an earlier refusal does not.
  int Index = S().Writes[H->Name]++;
  uint64_t Unit = Cues.Alignment;
  if ((H->Flags & FILE_FLAG_NO_BUFFERING) && Unit &&
      (Position % Unit || nNumberOfBytesToWrite % Unit || (uintptr_t)lpBuffer % Unit))
    return Finish(FALSE, 0, kErrorInvalidParameter);
  if (nNumberOfBytesToWrite > RoomInBlock(lpBuffer)) {
    Misuse("WriteFile from more bytes than its VirtualAlloc block holds");
    return Finish(FALSE, 0, kErrorNoAccess);
  }
  uint64_t Count = nNumberOfBytesToWrite;
  auto Cue = Cues.Writes.find(Index);
  if (Cue != Cues.Writes.end()) {
    if (Cue->second.Error) return Finish(FALSE, 0, Cue->second.Error);
    // A cue can only shorten the write: 512 bytes asked with a cue of 1000 still write 512. A cue
    // left at its defaults writes nothing and reports success.
    Count = std::min<uint64_t>(Count, Cue->second.Bytes);
  }
  File& F = S().Rec.Files[H->Name];
  // A write beyond the stored bytes fills the gap with zeros: 512 bytes at position 1024 of an
  // empty file leave 1536 bytes, the first 1024 of them zero.
  if (F.Data.size() < Position + Count) F.Data.resize(Position + Count, 0);
  memcpy(F.Data.data() + Position, lpBuffer, Count);
  // The file may already be longer than its stored data after SetEndOfFile, so a write must never
  // shorten it.
  F.Length = std::max<uint64_t>(F.Length, Position + Count);
  H->Position += Count;
  return Finish(TRUE, Count, 0);
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  SimHandle* H = Lookup(hFile, "SetEndOfFile");
  size_t Entry = Log(SetEndOfFileCall{RefOf(H), H ? H->Position : 0, FALSE});
  if (H == nullptr || H->Kind != HandleKind::File) {
    SetError(kErrorInvalidHandle);
    return FALSE;
  }
  FileCues& Cues = S().Cues[H->Name];
  if (Cues.SetEndError) {
    SetError(Cues.SetEndError);
    return FALSE;
  }
  File& F = S().Rec.Files[H->Name];
  // Growing a file changes only its length, so even a very large image takes no memory until it is
  // written. Shrinking also cuts the stored bytes, or old data would come back when the file grew
  // again.
  F.Length = H->Position;
  if (F.Data.size() > F.Length) F.Data.resize(F.Length);
  Logged<SetEndOfFileCall>(Entry).Result = TRUE;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  SimHandle* H = Lookup(hFile, "FlushFileBuffers");
  size_t Entry = Log(FlushFileBuffersCall{RefOf(H), FALSE});
  if (H == nullptr || H->Kind != HandleKind::File) {
    SetError(kErrorInvalidHandle);
    return FALSE;
  }
  // Nothing is buffered in the simulation, so a flush only reports the scripted outcome.
  FileCues& Cues = S().Cues[H->Name];
  if (Cues.FlushError) {
    SetError(Cues.FlushError);
    return FALSE;
  }
  Logged<FlushFileBuffersCall>(Entry).Result = TRUE;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  SimHandle* H = Lookup(hObject, "CloseHandle");
  size_t Entry = Log(CloseHandleCall{RefOf(H), FALSE});
  if (H == nullptr) {
    SetError(kErrorInvalidHandle);
    return FALSE;
  }
  // The entry is kept and only marked, which lets Lookup name the handle if it is used again.
  H->Open = false;
  Logged<CloseHandleCall>(Entry).Result = TRUE;
  return TRUE;
}

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
  size_t Entry =
      Log(VirtualAllocCall{Given(lpAddress), dwSize, flAllocationType, flProtect, false});
  // Counts from 1 and includes calls that are refused below for their arguments.
  int Number = ++S().Allocs;
  if (S().FailingAllocs.count(Number)) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Only one form is supported: reserve and commit together, at an address the system picks,
  // readable and writable.
  if (lpAddress != nullptr || dwSize == 0 || !(flAllocationType & MEM_COMMIT) ||
      !(flAllocationType & MEM_RESERVE) || flProtect != PAGE_READWRITE) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  // Rounded up to whole pages, so 5000 bytes map 8192.
  size_t Size = (dwSize + kPage - 1) / kPage * kPage;
  void* P = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (P == MAP_FAILED) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Keeps the size asked for, not the rounded one: Resolve holds VWIN32 transfers to exactly that
  // size, while RoomInBlock rounds up to pages by itself.
  S().Blocks[(uintptr_t)P] = dwSize;
  Logged<VirtualAllocCall>(Entry).Result = true;
  return P;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  auto It = S().Blocks.find((uintptr_t)lpAddress);
  bool Known = It != S().Blocks.end();
  size_t Entry = Log(VirtualFreeCall{Known, dwSize, dwFreeType, FALSE});
  if (!Known) {
    Misuse("VirtualFree of a block VirtualAlloc never gave out");
    SetError(kErrorInvalidParameter);
    return FALSE;
  }
  // As on Windows, a release must give size 0 and frees the whole block.
  if (dwFreeType != MEM_RELEASE || dwSize != 0) {
    SetError(kErrorInvalidParameter);
    return FALSE;
  }
  // Unmapped before the entry is erased, because the size comes from that entry.
  munmap(lpAddress, (It->second + kPage - 1) / kPage * kPage);
  S().Blocks.erase(It);
  Logged<VirtualFreeCall>(Entry).Result = TRUE;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  Log(QueryPerformanceFrequencyCall{S().Frequency});
  lpFrequency->QuadPart = S().Frequency;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  State& St = S();
  // Scripted values come first; after them, each call adds Step to the value last given.
  // Unscripted, the counter runs 0, 500, 1000.
  int64_t Value = St.NextTick < St.Ticks.size() ? St.Ticks[St.NextTick++] : St.LastTick + St.Step;
  St.LastTick = Value;
  Log(QueryPerformanceCounterCall{Value});
  lpPerformanceCount->QuadPart = Value;
  return TRUE;
}

BOOL WINAPI SetConsoleTitleA(LPCSTR lpConsoleTitle) {
  Log(SetConsoleTitleCall{lpConsoleTitle ? lpConsoleTitle : ""});
  return TRUE;
}

DWORD WINAPI GetLastError(void) {
  Log(GetLastErrorCall{S().LastError});
  return S().LastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
  Log(SetLastErrorCall{dwErrCode});
  S().LastError = dwErrCode;
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                            va_list* Arguments) {
  size_t Entry = Log(FormatMessageCall{dwFlags, Given(lpSource), dwMessageId, dwLanguageId, nSize,
                                       Given(Arguments), 0});
  // With the allocate flag, lpBuffer is really the address of a pointer that receives the text, so
  // null is refused.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
      lpBuffer == nullptr) {
    Misuse("FormatMessageA in a form the program does not use");
    SetError(kErrorInvalidParameter);
    return 0;
  }
  auto It = S().Texts.find(dwMessageId);
  if (It == S().Texts.end()) {
    SetError(kErrorMessageNotFound);
    return 0;
  }
  // The caller owns this copy and must hand it to LocalFree, which recognises it through
  // TextBlocks.
  char* Text = (char*)malloc(It->second.size() + 1);
  memcpy(Text, It->second.c_str(), It->second.size() + 1);
  S().TextBlocks.insert(Text);
  *(char**)lpBuffer = Text;
  Logged<FormatMessageCall>(Entry).Result = (DWORD)It->second.size();
  // The length leaves out the ending zero, as the real function's does.
  return (DWORD)It->second.size();
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  // Checked against the blocks given out before freeing, so a second LocalFree of the same text is
  // noted as misuse and does not reach free().
  bool Known = S().TextBlocks.count(hMem) != 0;
  Log(LocalFreeCall{Known});
  if (!Known) {
    Misuse("LocalFree of memory the platform did not allocate");
    SetError(kErrorInvalidHandle);
    return hMem;
  }
  S().TextBlocks.erase(hMem);
  free(hMem);
  return nullptr;
}

int _kbhit(void) {
  State& St = S();
  // A key scripted for read 2 stays unseen until ReadDrive has run twice. The key is not taken
  // here, so repeated calls give the same answer until _getch removes it.
  int Waiting = !St.Keys.empty() && St.Keys.front().AfterRead <= St.Reads;
  Log(KbhitCall{Waiting});
  return Waiting;
}

int _getch(void) {
  State& St = S();
  // Worked out before the key is removed, since the erase below puts another key at the front.
  bool Waiting = !St.Keys.empty() && St.Keys.front().AfterRead <= St.Reads;
  int Code = 0;
  // With no key waiting, the console would block until one comes; the
  // simulation hands over the next scripted key at once, or none.
  if (!St.Keys.empty()) {
    Code = St.Keys.front().Code;
    St.Keys.erase(St.Keys.begin());
  }
  // Waited tells a test that the real console would have blocked here. Code 0 with Waited set can
  // mean that no key was left in the script.
  Log(GetchCall{!Waiting, Code});
  return Code;
}
