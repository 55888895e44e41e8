// Simulated device controls: the NT geometry and partition controls of a
// drive, and the VWIN32 device running function 7305h on 32-bit addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim_platform_state.h"

namespace sim {
namespace {

using namespace impl;

// Answers device controls for two kinds of handle: drives, from their stored geometry, partition
// and serial fields, and the VWIN32 device, by running a disk read described by a register block.
// That block holds 32-bit addresses, so each one is matched against memory regions known to the
// process to rebuild a full pointer, and the process aborts if the match is not unique. A VWIN32
// request has two levels of failure: the call itself can fail, or it succeeds and the registers
// carry a DOS error. The log keeps the registers before and after, and the packet.
struct Mapping {
  uintptr_t Start;
  uintptr_t End;
};

// The mapping of this process that holds P, from /proc/self/maps.
bool MappingOf(const void* P, Mapping* M) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  uintptr_t A = (uintptr_t)P;
  while (std::getline(Maps, Line)) {
    unsigned long long Lo = 0, Hi = 0;
    // Lines that do not begin with an address range are skipped.
    if (sscanf(Line.c_str(), "%llx-%llx", &Lo, &Hi) != 2) continue;
    if (A >= Lo && A < Hi) {
      M->Start = (uintptr_t)Lo;
      M->End = (uintptr_t)Hi;
      return true;
    }
  }
  return false;
}

// Stops the process, because going on with a guessed pointer would read or overwrite unrelated
// memory.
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
  std::vector<Mapping> Candidates;
  Mapping M;
  if (MappingOf(Stack, &M)) Candidates.push_back(M);
  if (Blocks)
    for (auto& B : S().Blocks) Candidates.push_back({B.first, B.first + B.second});
  for (auto& R : S().Regions) Candidates.push_back({R.first, R.first + R.second});

  // A set, so one pointer reached through overlapping regions counts once and is not taken for an
  // ambiguity.
  std::set<uintptr_t> Found;
  for (const Mapping& C : Candidates) {
    // A region may cross a 4 GiB boundary, so the high halves of its first and last byte are both
    // tried. End is exclusive, hence the - 1. A region starting at 0x7FFF00001000 turns 0x00001800
    // into 0x7FFF00001800.
    for (uintptr_t High : {C.Start >> 32, (C.End - 1) >> 32}) {
      uintptr_t P = (High << 32) | Address;
      // P is checked against End before the subtraction, which would wrap otherwise. P may equal
      // End only when Need is 0.
      if (P >= C.Start && P <= C.End && Need <= C.End - P) Found.insert(P);
    }
  }
  if (Found.size() != 1) Loudly(What, Address);
  return (uint8_t*)*Found.begin();
}

// Int 21h function 7305h on the registers, as VWIN32 runs it.
void RunDiskFunction(DIOC_REGISTERS* Regs, const void* Stack, uint8_t PacketBytes[10]) {
  // DOS errors travel in the registers: the code in EAX and the carry flag set. DeviceIoControl
  // still returns TRUE for them.
  auto Fail = [&](uint32_t DosError) {
    Regs->reg_EAX = DosError;
    Regs->reg_Flags |= CARRY_FLAG;
  };
  // Cleared first, so a carry flag left set by the caller is not read as a failure.
  Regs->reg_Flags &= ~CARRY_FLAG;
  if (Regs->reg_EAX != 0x7305u || Regs->reg_ECX != 0xFFFFFFFFu) return Fail(kDosInvalidFunction);
  const uint8_t* Packet = Resolve("DISKIO packet (reg_EBX)", Regs->reg_EBX, 10, Stack, false);
  // Kept for the log before the request is checked further, so rejected requests show their packet
  // too.
  memcpy(PacketBytes, Packet, 10);
  DISKIO Io;
  memcpy(&Io, Packet, sizeof(Io));
  if (Regs->reg_ESI & 1u) {
    Misuse("VWIN32 asked to write to a drive");
    return Fail(kDosGeneralFailure);
  }
  Drive* D = nullptr;
  // Drives are numbered from 1 for A, so EDX 3 means C. The default drive, 0, matches none.
  for (auto& Entry : S().Drives)
    if (Entry.first >= 'A' && Entry.first <= 'Z' &&
        (uint32_t)(Entry.first - 'A' + 1) == Regs->reg_EDX)
      D = &Entry.second;
  if (D == nullptr) return Fail(kDosInvalidDrive);

  // Widened before multiplying, so a large sector count cannot overflow 32 bits.
  uint64_t Count = (uint64_t)Io.diSectors * D->SectorSize;
  uint8_t* Buffer = Resolve("transfer buffer (diBuffer)", Io.diBuffer, Count, Stack, true);
  uint64_t Arrived = 0;
  DWORD Error = 0;
  // Asks for all or nothing, so a request reaching past the end delivers no bytes and reports
  // sector not found. Other read errors become a general failure.
  if (!ReadDrive(*D, (uint64_t)Io.diStartSector * D->SectorSize, Buffer, Count, true, &Arrived,
                 &Error))
    Fail(Error == kErrorSectorNotFound ? kDosSectorNotFound : kDosGeneralFailure);
}

// The storage property query: the descriptor with the drive's serial number
// after it, cut to the buffer as Windows does.
BOOL StorageQuery(const Drive* D, LPVOID In, DWORD InSize, LPVOID Out, DWORD OutSize,
                  LPDWORD Returned) {
  STORAGE_PROPERTY_QUERY Query;
  // Eight bytes are the least accepted: they hold the Version and Size fields at the start of the
  // descriptor.
  if (In == nullptr || InSize < sizeof(Query) || Out == nullptr || OutSize < 8) {
    SetError(kErrorInvalidParameter);
    return FALSE;
  }
  memcpy(&Query, In, sizeof(Query));
  if (Query.PropertyId != StorageDeviceProperty || Query.QueryType != PropertyStandardQuery ||
      D->Serial.empty()) {
    SetError(kErrorInvalidFunction);
    return FALSE;
  }
  STORAGE_DEVICE_DESCRIPTOR Descriptor;
  memset(&Descriptor, 0, sizeof(Descriptor));
  Descriptor.Version = sizeof(Descriptor);
  Descriptor.SerialNumberOffset = sizeof(Descriptor);
  std::vector<uint8_t> Answer(sizeof(Descriptor));
  // The serial number follows the descriptor directly, with its terminator, where
  // SerialNumberOffset points.
  Answer.insert(Answer.end(), D->Serial.c_str(), D->Serial.c_str() + D->Serial.size() + 1);
  // Size is the full length even when the copy below is cut, so a caller with a short buffer
  // learns how much to ask for.
  Descriptor.Size = (DWORD)Answer.size();
  memcpy(Answer.data(), &Descriptor, sizeof(Descriptor));
  DWORD Given = Answer.size() < OutSize ? (DWORD)Answer.size() : OutSize;
  memcpy(Out, Answer.data(), Given);
  *Returned = Given;
  return TRUE;
}

BOOL DriveControl(SimHandle* H, DWORD Code, LPVOID In, DWORD InSize, LPVOID Out, DWORD OutSize,
                  LPDWORD Returned) {
  Drive* D = FindDrive(H->Letter);
  if (D == nullptr) {
    SetError(kErrorInvalidHandle);
    return FALSE;
  }
  // A scripted failure applies before the code is examined, so it works for any control, supported
  // or not.
  auto Failing = D->FailingControls.find(Code);
  if (Failing != D->FailingControls.end()) {
    SetError(Failing->second);
    return FALSE;
  }
  if (Code == IOCTL_STORAGE_QUERY_PROPERTY) return StorageQuery(D, In, InSize, Out, OutSize, Returned);
  bool IsCdrom = D->Kind == DRIVE_CDROM;
  if (Code == IOCTL_DISK_GET_DRIVE_GEOMETRY || Code == IOCTL_CDROM_GET_DRIVE_GEOMETRY) {
    // CD drives answer only the CD-ROM code and other drives only the disk code.
    if ((Code == IOCTL_CDROM_GET_DRIVE_GEOMETRY) != IsCdrom) {
      SetError(kErrorInvalidFunction);
      return FALSE;
    }
    if (Out == nullptr || OutSize < sizeof(DISK_GEOMETRY)) {
      SetError(kErrorInsufficientBuffer);
      return FALSE;
    }
    DISK_GEOMETRY G;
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
  if (Code == IOCTL_DISK_GET_PARTITION_INFO && !IsCdrom) {
    if (Out == nullptr || OutSize < sizeof(PARTITION_INFORMATION)) {
      SetError(kErrorInsufficientBuffer);
      return FALSE;
    }
    PARTITION_INFORMATION P;
    memset(&P, 0, sizeof(P));
    // Agrees with HiddenSectors: 63 sectors of 512 bytes are 32256 bytes.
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

}  // namespace

// An Error of 0 lets the device open again.
void FailVwin32Open(DWORD Error) { S().Vwin32OpenError = Error; }

// Index counts VWIN32 requests from 0, including those with an unsupported control code.
void FailVwin32Request(int Index, DWORD Error) { S().Vwin32Failures[Index] = Error; }

// Makes a buffer outside the stack and the VirtualAlloc blocks known to the address search.
// Regions are keyed by their start, so registering one again replaces its size.
void RegisterRegion(const void* Start, size_t Size) { S().Regions[(uintptr_t)Start] = Size; }

// Needed once the memory is released, or its stale range could still match an address.
void UnregisterRegion(const void* Start) { S().Regions.erase((uintptr_t)Start); }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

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
    return Done(DriveControl(H, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                             nOutBufferSize, lpBytesReturned));

  // The VWIN32 device.
  int Index = S().Vwin32Requests++;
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
  Vwin32Request Seen = {};
  // Copied before anything is written, since the input and output blocks may be the same memory.
  memcpy(&Seen.In, lpInBuffer, sizeof(Seen.In));
  auto Saw = [&](BOOL Result) {
    Seen.Done = Result != FALSE;
    DeviceIoControlCall& C = Logged<DeviceIoControlCall>(Entry);
    C.IsVwin32Request = true;
    C.Request = Seen;
    return Done(Result);
  };
  auto Failure = S().Vwin32Failures.find(Index);
  if (Failure != S().Vwin32Failures.end()) {
    // On a scripted failure the caller's output block is left untouched, and the log records what
    // it held.
    memcpy(&Seen.Out, lpOutBuffer, sizeof(Seen.Out));
    SetError(Failure->second);
    return Saw(FALSE);
  }
  DIOC_REGISTERS Regs = Seen.In;
  // Works on a copy of the registers. The caller's own block address is passed along because its
  // mapping is where the packet is looked for.
  RunDiskFunction(&Regs, lpInBuffer, Seen.Packet);
  memcpy(lpOutBuffer, &Regs, sizeof(Regs));
  *lpBytesReturned = sizeof(Regs);
  Seen.Out = Regs;
  return Saw(TRUE);
}
