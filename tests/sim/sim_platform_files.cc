// Simulated files and handles: opening drives, the VWIN32 device and
// dump files; positioning, reading a drive, writing and sizing a file, with
// failures on cue.
#include <algorithm>
#include <cstring>

#include "sim_platform_state.h"

namespace sim {

using namespace impl;

// Keeps files by name as stored bytes plus a separate length, and handles as objects with a kind,
// access, flags and position. Calls that take a handle look it up first and write a log entry
// before any check, then patch that entry with the outcome, so failed calls show up too. Scripted
// failures are also kept by file name, and can therefore be set before the file exists. Reads,
// writes and seeks share the position held in the handle, and drive reads are passed on to the
// drive model.
File& AddFile(const std::string& Name, std::vector<uint8_t> Contents) {
  File& F = S().Rec.Files[Name];
  F.Length = Contents.size();
  F.Data = std::move(Contents);
  return F;
}

FileCues& CuesFor(const std::string& Name) { return S().Cues[Name]; }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile) {
  std::string Name = lpFileName ? lpFileName : "";
  size_t Entry = Log(CreateFileCall{Name, dwDesiredAccess, dwShareMode,
                                    Given(lpSecurityAttributes), dwCreationDisposition,
                                    dwFlagsAndAttributes, Given(hTemplateFile), 0});
  // The log entry already holds handle 0, so a failed open needs no patch.
  auto Fail = [&](DWORD Error) {
    SetError(Error);
    return INVALID_HANDLE_VALUE;
  };
  auto Opened = [&](HANDLE H) {
    Logged<CreateFileCall>(Entry).Handle = (uint64_t)static_cast<SimHandle*>(H)->Id;
    return H;
  };

  const std::string DevicePrefix = "\\\\.\\";
  // Names with the device prefix never reach the file table: they are the VWIN32 device, a drive
  // letter with a colon, or not found.
  if (Name.compare(0, DevicePrefix.size(), DevicePrefix) == 0) {
    if (EqualNoCase(Name.substr(DevicePrefix.size()), "vwin32")) {
      // A version with the top bit set marks the Windows 9x family; without it the VWIN32 device
      // does not exist.
      if (!(S().Version & 0x80000000u)) return Fail(kErrorFileNotFound);
      if (S().Vwin32OpenError) return Fail(S().Vwin32OpenError);
      return Opened(NewHandle(HandleKind::Vwin32, Name, dwDesiredAccess, dwFlagsAndAttributes, 0));
    }
    char Letter = 0;
    Drive* D = DriveOfPath(Name, DevicePrefix, ":", &Letter) ? FindDrive(Letter) : nullptr;
    if (D == nullptr) return Fail(kErrorFileNotFound);
    if (D->OpenError) return Fail(D->OpenError);
    // A program that only reads drives must not ask for write access, so this counts as misuse
    // even though the call also fails.
    if (dwDesiredAccess & GENERIC_WRITE) {
      Misuse("drive " + Name + " opened for writing");
      return Fail(kErrorAccessDenied);
    }
    if (dwCreationDisposition != OPEN_EXISTING) return Fail(kErrorInvalidParameter);
    return Opened(NewHandle(HandleKind::Drive, Name, dwDesiredAccess, dwFlagsAndAttributes,
                            DriveKey(Letter)));
  }

  if (Name.empty()) return Fail(kErrorPathNotFound);
  FileCues& Cues = S().Cues[Name];
  // A scripted open error comes before the creation switch, so a failing CREATE_ALWAYS leaves an
  // existing file's contents alone.
  if (Cues.OpenError) return Fail(Cues.OpenError);
  auto& Files = S().Rec.Files;
  bool Exists = Files.count(Name) != 0;
  switch (dwCreationDisposition) {
    case OPEN_ALWAYS:
      // Indexing the map creates an empty file when there is none and leaves an existing one
      // unchanged.
      Files[Name];
      break;
    case OPEN_EXISTING:
      if (!Exists) return Fail(kErrorFileNotFound);
      break;
    case CREATE_ALWAYS:
      // Assigning a new File drops the old bytes and length of an existing file.
      Files[Name] = File();
      break;
    default:
      return Fail(kErrorInvalidParameter);
  }
  return Opened(NewHandle(HandleKind::File, Name, dwDesiredAccess, dwFlagsAndAttributes, 0));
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
  // Every exit goes through here, so the log holds the result and the high part as the caller sees
  // them on return.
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
    // Seeks are numbered from 0 by file name, across all handles to it, and failed ones count too.
    // A cue for index 2 hits the third seek.
    int Index = S().Seeks[H->Name]++;
    FileCues& Cues = S().Cues[H->Name];
    if (Cues.FailingSeeks.count(Index)) return Fail(Cues.SeekError);
  }
  // Without a high part the low part is signed, so -512 moves back. With one, the low part is
  // plain bits: high 0 and low 0xFFFFFE00 move forward by 4294966784.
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
  int64_t Target = Base + Distance;
  // A target before the start fails and leaves the position as it was. One past the end is
  // accepted.
  if (Target < 0) return Fail(kErrorNegativeSeek);
  H->Position = (uint64_t)Target;
  // The new position is returned in halves: 0x100000200 gives high part 1 and result 0x200.
  // Without a high pointer only the low half is reported.
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = (LONG)(uint32_t)((uint64_t)Target >> 32);
  return Finish((DWORD)(uint32_t)Target);
}

namespace {

// A read of a file: its bytes from the position on, fewer at its end, with
// the alignment of an unbuffered handle. Returns 0 or the error.
DWORD ReadFromFile(SimHandle* H, void* Buffer, DWORD Count, uint64_t* Arrived) {
  FileCues& Cues = S().Cues[H->Name];
  if (!(H->Access & GENERIC_READ)) return kErrorAccessDenied;
  uint64_t Unit = Cues.Alignment;
  // An Alignment of 0 turns the check off. Otherwise position, count and buffer address must all
  // be multiples of it: with 512, a read of 1000 bytes fails.
  if ((H->Flags & FILE_FLAG_NO_BUFFERING) && Unit &&
      (H->Position % Unit || Count % Unit || (uintptr_t)Buffer % Unit))
    return kErrorInvalidParameter;
  if (Count > RoomInBlock(Buffer)) {
    Misuse("ReadFile into more bytes than its VirtualAlloc block holds");
    return kErrorNoAccess;
  }
  // Comes after the checks of the request itself, so a malformed read reports its own error and
  // not the scripted one.
  if (Cues.ReadError) return Cues.ReadError;
  const File& F = S().Rec.Files[H->Name];
  // A position past the end leaves 0 bytes, and the read then succeeds with nothing, as at the end
  // of a file.
  uint64_t Left = F.Length > H->Position ? F.Length - H->Position : 0;
  *Arrived = std::min<uint64_t>(Count, Left);
  for (uint64_t I = 0; I < *Arrived; I++) {
    // The length can exceed the stored bytes after SetEndOfFile has extended the file; that part
    // reads as zeros.
    uint64_t At = H->Position + I;
    ((uint8_t*)Buffer)[I] = At < F.Data.size() ? F.Data[At] : 0;
  }
  H->Position += *Arrived;
  return 0;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  SimHandle* H = Lookup(hFile, "ReadFile");
  // Taken before the read moves it, since both the log and the drive read need the starting
  // position.
  uint64_t Position = H ? H->Position : 0;
  size_t Entry = Log(ReadFileCall{RefOf(H), nNumberOfBytesToRead, 0, Position,
                                  Given(lpNumberOfBytesRead), Given(lpOverlapped), FALSE});
  auto Finish = [&](BOOL Result, uint64_t Arrived, DWORD Error) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = (DWORD)Arrived;
    if (!Result) SetError(Error);
    ReadFileCall& C = Logged<ReadFileCall>(Entry);
    C.Read = Arrived;
    C.Result = Result;
    return Result;
  };
  if (H == nullptr || H->Kind == HandleKind::Vwin32)
    return Finish(FALSE, 0, kErrorInvalidHandle);
  if (lpNumberOfBytesRead == nullptr && lpOverlapped == nullptr) {
    Misuse("ReadFile without a count variable");
    return Finish(FALSE, 0, kErrorInvalidParameter);
  }
  // Only reported: the read goes on from the handle's own position.
  if (lpOverlapped != nullptr) Misuse("ReadFile with an overlapped structure");
  if (H->Kind == HandleKind::File) {
    uint64_t Arrived = 0;
    DWORD Error = ReadFromFile(H, lpBuffer, nNumberOfBytesToRead, &Arrived);
    return Finish(Error ? FALSE : TRUE, Arrived, Error);
  }
  Drive* D = FindDrive(H->Letter);
  // A sector size of 0 becomes 1, which makes every remainder 0 and so accepts any alignment.
  uint64_t Unit = D->SectorSize ? D->SectorSize : 1;
  if ((H->Flags & FILE_FLAG_NO_BUFFERING) &&
      (Position % Unit || nNumberOfBytesToRead % Unit || (uintptr_t)lpBuffer % Unit))
    return Finish(FALSE, 0, kErrorInvalidParameter);
  if (nNumberOfBytesToRead > RoomInBlock(lpBuffer)) {
    Misuse("ReadFile into more bytes than its VirtualAlloc block holds");
    return Finish(FALSE, 0, kErrorNoAccess);
  }
  uint64_t Arrived = 0;
  DWORD Error = 0;
  bool Ok = ReadDrive(*D, Position, (uint8_t*)lpBuffer, nNumberOfBytesToRead, false, &Arrived,
                      &Error);
  // Advances even when the read fails. Four 512-byte sectors read from 0 with sector 2 bad return
  // FALSE, a count of 1024 and a position of 1024.
  H->Position += Arrived;
  return Finish(Ok ? TRUE : FALSE, Arrived, Error);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  SimHandle* H = Lookup(hFile, "WriteFile");
  uint64_t Position = H ? H->Position : 0;
  size_t Entry = Log(WriteFileCall{RefOf(H), nNumberOfBytesToWrite, 0, Position,
                                   Given(lpNumberOfBytesWritten), Given(lpOverlapped), FALSE});
  // Sets the count variable on failure too, to 0, so the caller finds no stale value there.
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
  // Writes are numbered from 0 by file name. Calls rejected above do not use up a number, but
  // those rejected for alignment or block size below do.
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
    // A cue without an error makes a short write that still succeeds: 4096 bytes with a cue of
    // 1000 return TRUE and a count of 1000. Callers must compare the count.
    Count = std::min<uint64_t>(Count, Cue->second.Bytes);
  }
  File& F = S().Rec.Files[H->Name];
  // A write past the stored bytes fills the gap with zeros first, and the copy below relies on
  // this room.
  if (F.Data.size() < Position + Count) F.Data.resize(Position + Count, 0);
  memcpy(F.Data.data() + Position, lpBuffer, Count);
  // Overwriting inside the file must not shorten it.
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
  // Extending changes the length only and stores no bytes, so a huge file can be sized cheaply.
  F.Length = H->Position;
  // Bytes beyond the new end are dropped, so growing the file again shows zeros there and not old
  // data.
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
  FileCues& Cues = S().Cues[H->Name];
  // The flush changes no contents; its only effects are the log entry and a scripted failure.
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
  // The handle is marked closed here and its object is not freed.
  H->Open = false;
  Logged<CloseHandleCall>(Entry).Result = TRUE;
  return TRUE;
}

// The simulated drives have no file systems: no image lies on one.
BOOL WINAPI ImageOnDrive(LPCSTR lpDriveName, LPCSTR lpImageName) {
  (void)lpDriveName;
  (void)lpImageName;
  return FALSE;
}
