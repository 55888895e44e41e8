#include "map/files.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace {

// Pieces of the picture per write: a 32-bit count takes any, and so does
// every Windows.
const size_t kPiece = 1u << 20;

// Sets *Error to What and the text of the last error; returns 0. Taken
// before anything that may set the last error again (a delete).
int Failed(std::string* Error, const std::string& What) {
  char Text[2 * FRESH_NAME_MAX];
  GetErrorTextA(GetLastError(), Text, sizeof(Text));
  *Error = What + ": " + Text;
  return 0;
}

// A destination that CheckReplaceableA refused.
int Refused(const std::string& Name, std::string* Error) {
  LPCSTR Kind = GetDestinationKindA(Name.c_str());
  if (Kind == NULL) return Failed(Error, "cannot look at " + Name);
  *Error = Name + " is " + Kind + ", not a regular file; name a file to write the picture to";
  return 0;
}

}  // namespace

std::string DefaultMapName(const std::string& LogName) {
  if (LogName == "-" || LogName.empty()) return "";
  size_t Base = LogName.find_last_of("/\\");
  Base = Base == std::string::npos ? 0 : Base + 1;
  size_t Dot = LogName.find_last_of('.');
  // A dot that begins the name (".scan") is no extension.
  if (Dot == std::string::npos || Dot <= Base) return LogName + ".svg";
  return LogName.substr(0, Dot) + ".svg";
}

int WriteWholeFile(const std::string& Name, const std::string& Text, std::string* Error) {
  // Refused before anything is made: nothing is left behind for a
  // destination that no picture may replace.
  if (!CheckReplaceableA(Name.c_str())) return Refused(Name, Error);
  char Fresh[FRESH_NAME_MAX] = "";
  HANDLE File = CreateFreshFileA(Name.c_str(), Fresh, sizeof(Fresh));
  if (File == INVALID_HANDLE_VALUE) {
    if (Fresh[0] == '\0' || GetLastError() == ERROR_FILE_EXISTS)
      return Failed(Error, "cannot create a new file beside " + Name);
    return Failed(Error, std::string("cannot create ") + Fresh);
  }
  for (size_t Done = 0; Done < Text.size();) {
    DWORD Part = (DWORD)(Text.size() - Done > kPiece ? kPiece : Text.size() - Done);
    DWORD Written = 0;
    if (!WriteFile(File, Text.data() + Done, Part, &Written, NULL) || Written != Part) {
      Failed(Error, std::string("cannot write ") + Fresh);
      CloseHandle(File);
      DeleteFileA(Fresh);
      return 0;
    }
    Done += Written;
  }
  DWORD Step = 0;
  if (ReplaceWithFreshFileA(File, Fresh, Name.c_str(), &Step)) return 1;
  if (Step == FRESH_STEP_CHECK) Refused(Name, Error);
  else if (Step == FRESH_STEP_MOVE) Failed(Error, std::string("cannot rename ") + Fresh + " to " + Name);
  else Failed(Error, std::string("cannot write ") + Fresh);
  DeleteFileA(Fresh);
  return 0;
}

int SameFile(const std::string& A, const std::string& B) {
  if (A == B) return 1;
  std::error_code Code;
  return std::filesystem::equivalent(A, B, Code) && !Code;
}
