#include "map/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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
  std::string Temporary = Name + ".part";
  FILE* File = fopen(Temporary.c_str(), "wb");
  if (File == nullptr) {
    *Error = "cannot create " + Temporary + ": " + strerror(errno);
    return 0;
  }
  size_t Written = fwrite(Text.data(), 1, Text.size(), File);
  int WriteErrno = errno;
  int Closed = fclose(File);
  if (Written != Text.size() || Closed != 0) {
    *Error = "cannot write " + Temporary + ": " + strerror(Written != Text.size() ? WriteErrno : errno);
    remove(Temporary.c_str());
    return 0;
  }
  std::error_code Code;
  std::filesystem::rename(Temporary, Name, Code);
  if (Code) {
    *Error = "cannot rename " + Temporary + " to " + Name + ": " + Code.message();
    remove(Temporary.c_str());
    return 0;
  }
  return 1;
}

int SameFile(const std::string& A, const std::string& B) {
  if (A == B) return 1;
  std::error_code Code;
  return std::filesystem::equivalent(A, B, Code) && !Code;
}
