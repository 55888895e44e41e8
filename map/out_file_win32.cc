/*
 * Does the replacement with Win32 calls: it refuses a directory or device, creates the fresh file,
 * writes and flushes it, closes it and moves it over the destination. Failed builds its message
 * from GetLastError, so it has to run before the DeleteFileA that cleans up, or the message could
 * give the wrong cause.
 */
#include <windows.h>

#include <cstdio>
#include <random>

#include "map/out_file.h"

namespace {

const int kTries = 8;

std::string FreshName(const std::string& Name) {
  // The C runtime's cryptographic source (rand_s) behind it on MinGW and MSVC.
  std::random_device Source;
  char Hex[17];
  // Two 32-bit draws of eight hex digits each make 16 characters, which with the terminator fill
  // Hex.
  snprintf(Hex, sizeof(Hex), "%08x%08x", (unsigned)Source(), (unsigned)Source());
  return Name + "." + Hex + ".tmp";
}

int Failed(std::string* Error, const std::string& What) {
  char Code[32];
  snprintf(Code, sizeof(Code), "error %lu", (unsigned long)GetLastError());
  *Error = What + ": " + Code;
  return 0;
}

}  // namespace

int ReplaceWithNewFile(const std::string& Name, const std::string& Text, std::string* Error) {
  DWORD Attributes = GetFileAttributesA(Name.c_str());
  // A name in the device namespace is refused whatever the attribute query returned. A name that
  // does not exist yet has no attributes and passes.
  if (Name.compare(0, 4, "\\\\.\\") == 0 ||
      (Attributes != INVALID_FILE_ATTRIBUTES &&
       (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))) {
    *Error = Name + " is a directory or a device, not a regular file; name a file to write the "
             "picture to";
    return 0;
  }
  std::string Fresh;
  HANDLE File = INVALID_HANDLE_VALUE;
  for (int Try = 0; Try < kTries && File == INVALID_HANDLE_VALUE; Try++) {
    Fresh = FreshName(Name);
    File = CreateFileA(Fresh.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       NULL);
    DWORD Code = GetLastError();
    if (File == INVALID_HANDLE_VALUE && Code != ERROR_FILE_EXISTS && Code != ERROR_ALREADY_EXISTS)
      return Failed(Error, "cannot create " + Fresh);
  }
  if (File == INVALID_HANDLE_VALUE) return Failed(Error, "cannot create a new file beside " + Name);
  bool Ok = true;
  for (size_t Done = 0; Ok && Done < Text.size();) {
    // WriteFile takes a 32-bit count, so the text goes in parts of at most 1 MiB: 2.5 MiB is
    // written as 1, 1 and 0.5.
    DWORD Part = Text.size() - Done > 1u << 20 ? 1u << 20 : (DWORD)(Text.size() - Done);
    DWORD Written = 0;
    Ok = WriteFile(File, Text.data() + Done, Part, &Written, NULL) && Written == Part;
    Done += Written;
  }
  Ok = Ok && FlushFileBuffers(File);
  // CloseHandle may change the last error, so the earlier one is put back unless the close itself
  // is the first failure.
  DWORD Code = GetLastError();
  if (!CloseHandle(File) && Ok) Ok = false;
  else SetLastError(Code);
  if (!Ok) {
    Failed(Error, "cannot write " + Fresh);
    DeleteFileA(Fresh.c_str());
    return 0;
  }
  BOOL Moved = MoveFileExA(Fresh.c_str(), Name.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  // 95, 98 and Me lack MoveFileExA: the old file goes first.
  if (!Moved && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    DeleteFileA(Name.c_str());
    Moved = MoveFileA(Fresh.c_str(), Name.c_str());
  }
  if (!Moved) {
    Failed(Error, "cannot rename " + Fresh + " to " + Name);
    DeleteFileA(Fresh.c_str());
    return 0;
  }
  return 1;
}
