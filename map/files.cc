#include "map/files.h"
#include "map/out_file.h"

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
  return ReplaceWithNewFile(Name, Text, Error);
}

int SameFile(const std::string& A, const std::string& B) {
  if (A == B) return 1;
  std::error_code Code;
  return std::filesystem::equivalent(A, B, Code) && !Code;
}
