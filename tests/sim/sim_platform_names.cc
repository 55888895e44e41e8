// Simulated operations on files by name (moving one over another, deleting
// one) and the wall clock. A file that a handle holds open cannot be moved
// or deleted, as on Windows without FILE_SHARE_DELETE; the 9x family has no
// MoveFileExA.
#include "sim_platform_state.h"

namespace sim {

using namespace impl;

void SetWallClock(const SYSTEMTIME& Time) { S().WallClock = Time; }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

namespace {

bool HeldOpen(const std::string& Name) {
  for (const auto& H : S().Handles)
    if (H->Open && H->Kind == HandleKind::File && H->Name == Name) return true;
  return false;
}

BOOL Fail(DWORD Error) {
  SetError(Error);
  return FALSE;
}

// Moves From to To; Replace lets it take the place of an existing file.
BOOL Move(const std::string& From, const std::string& To, bool Replace) {
  auto& Files = S().Rec.Files;
  if (!Files.count(From)) return Fail(kErrorFileNotFound);
  if (S().Cues[To].MoveError) return Fail(S().Cues[To].MoveError);
  if (HeldOpen(From) || HeldOpen(To)) return Fail(kErrorSharingViolation);
  if (Files.count(To) && !Replace) return Fail(kErrorAlreadyExists);
  File Moved = Files[From];
  Files.erase(From);
  Files[To] = Moved;
  return TRUE;
}

}  // namespace

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  std::string From = lpExistingFileName ? lpExistingFileName : "";
  std::string To = lpNewFileName ? lpNewFileName : "";
  size_t Entry = Log(MoveFileExCall{From, To, dwFlags, FALSE});
  if (S().Version & 0x80000000u) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(kErrorInvalidParameter);
  BOOL Result = Move(From, To, (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0);
  Logged<MoveFileExCall>(Entry).Result = Result;
  return Result;
}

BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  std::string From = lpExistingFileName ? lpExistingFileName : "";
  std::string To = lpNewFileName ? lpNewFileName : "";
  size_t Entry = Log(MoveFileCall{From, To, FALSE});
  BOOL Result = Move(From, To, false);
  Logged<MoveFileCall>(Entry).Result = Result;
  return Result;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  std::string Name = lpFileName ? lpFileName : "";
  size_t Entry = Log(DeleteFileCall{Name, FALSE});
  auto& Files = S().Rec.Files;
  if (!Files.count(Name)) return Fail(kErrorFileNotFound);
  if (HeldOpen(Name)) return Fail(kErrorSharingViolation);
  Files.erase(Name);
  Logged<DeleteFileCall>(Entry).Result = TRUE;
  return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  std::string Name = lpFileName ? lpFileName : "";
  size_t Entry = Log(GetFileAttributesCall{Name, INVALID_FILE_ATTRIBUTES});
  if (!S().Rec.Files.count(Name)) {
    SetError(kErrorFileNotFound);
    return INVALID_FILE_ATTRIBUTES;
  }
  Logged<GetFileAttributesCall>(Entry).Result = FILE_ATTRIBUTE_NORMAL;
  return FILE_ATTRIBUTE_NORMAL;
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  Log(GetLocalTimeCall{});
  *lpSystemTime = S().WallClock;
}
