// Simulated fresh files and the checks around them. The real layers pick an
// unpredictable name; the simulation always the destination's name with
// ".tmp" after it, so that cues and checks can name it, and, like the real
// ones, it never opens a file that is already there.
#include <cstring>

#include "sim_platform_state.h"

using namespace sim;
using namespace sim::impl;

HANDLE WINAPI CreateFreshFileA(LPCSTR lpDestination, LPSTR lpFreshName, DWORD nSize) {
  std::string Destination = lpDestination ? lpDestination : "";
  size_t Entry = Log(CreateFreshFileCall{Destination, nSize, "", 0});
  std::string Name = Destination + ".tmp";
  auto Fail = [&](DWORD Error) {
    SetError(Error);
    return INVALID_HANDLE_VALUE;
  };
  if (lpFreshName == nullptr || Destination.empty()) return Fail(kErrorInvalidParameter);
  if (Name.size() + 1 > nSize) return Fail(kErrorInvalidParameter);
  FileCues& Cues = S().Cues[Name];
  if (Cues.OpenError) return Fail(Cues.OpenError);
  auto& Files = S().Rec.Files;
  if (Files.count(Name)) return Fail(kErrorAlreadyExists);
  Files[Name] = File();
  memcpy(lpFreshName, Name.c_str(), Name.size() + 1);
  HANDLE H = NewHandle(HandleKind::File, Name, GENERIC_WRITE, 0, 0);
  CreateFreshFileCall& C = Logged<CreateFreshFileCall>(Entry);
  C.Name = Name;
  C.Handle = (uint64_t)static_cast<SimHandle*>(H)->Id;
  return H;
}

BOOL WINAPI CheckReplaceableA(LPCSTR lpDestination) {
  std::string Destination = lpDestination ? lpDestination : "";
  size_t Entry = Log(CheckReplaceableCall{Destination, FALSE});
  DWORD Error = S().Cues[Destination].ReplaceError;
  if (Error) {
    SetError(Error);
    return FALSE;
  }
  Logged<CheckReplaceableCall>(Entry).Result = TRUE;
  return TRUE;
}

DWORD WINAPI GetImageKind(HANDLE hFile) {
  SimHandle* H = Lookup(hFile, "GetImageKind");
  size_t Entry = Log(GetImageKindCall{RefOf(H), 0});
  if (H == nullptr) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  DWORD Kind = H->Kind == HandleKind::File ? S().Cues[H->Name].Kind : IMAGE_KIND_DEVICE;
  Logged<GetImageKindCall>(Entry).Result = Kind;
  return Kind;
}
