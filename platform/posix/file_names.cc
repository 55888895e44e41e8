// Operations on files by name: moving one over another, deleting one.
//
// A move is a rename(2), atomic as on Windows: at every moment the new name
// holds either the old file or the moved one. Write-through makes the move
// itself durable before the call returns: the directories that hold the two
// names are flushed, as rename alone leaves that to the file system's next
// commit.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/errors.h"
#include "platform/posix/file_names.h"

namespace {

// The device namespace ("\\.\X:", "\\.\vwin32") holds no files here.
bool IsDeviceName(const char* Name) { return strncmp(Name, "\\\\.\\", 4) == 0; }

// Makes the entries of Directory durable; errno says why not.
bool FlushDirectory(const std::string& Directory) {
  int Fd;
  do {
    Fd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return false;
  int Result = fsync(Fd);
  int Error = errno;
  close(Fd);
  errno = Error;
  return Result == 0;
}

// Without replace, a new name that exists is refused, as on Windows; where
// the file system cannot refuse in the rename itself, a hard link (which
// fails on an existing name) and an unlink do it.
bool MoveRefusingExisting(const char* From, const char* To) {
  if (renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(From, To) != 0) return false;
  return unlink(From) == 0;
}

}  // namespace

std::string DirectoryOf(const char* Name) {
  const char* Slash = strrchr(Name, '/');
  if (Slash == nullptr) return ".";
  if (Slash == Name) return "/";
  return std::string(Name, (size_t)(Slash - Name));
}

// Flags: MOVEFILE_REPLACE_EXISTING, MOVEFILE_WRITE_THROUGH; any other fails
// with EINVAL (nothing here copies across file systems or moves at boot).
// A move within one file system only (EXDEV otherwise). With write-through
// a failed flush of a directory returns FALSE although the move was made.
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr ||
      (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) != 0)
    return Fail(EINVAL);
  if (IsDeviceName(lpExistingFileName) || IsDeviceName(lpNewFileName)) return Fail(ENOENT);
  bool Moved = (dwFlags & MOVEFILE_REPLACE_EXISTING)
                   ? rename(lpExistingFileName, lpNewFileName) == 0
                   : MoveRefusingExisting(lpExistingFileName, lpNewFileName);
  if (!Moved) return Fail(errno);
  if (dwFlags & MOVEFILE_WRITE_THROUGH) {
    std::string To = DirectoryOf(lpNewFileName);
    std::string From = DirectoryOf(lpExistingFileName);
    if (!FlushDirectory(To)) return Fail(errno);
    if (From != To && !FlushDirectory(From)) return Fail(errno);
  }
  SetLastErrorFromErrno(0);
  return TRUE;
}

BOOL WINAPI MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
  return MoveFileExA(lpExistingFileName, lpNewFileName, 0);
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr) return Fail(EINVAL);
  if (IsDeviceName(lpFileName)) return Fail(ENOENT);
  if (unlink(lpFileName) != 0) return Fail(errno);
  SetLastErrorFromErrno(0);
  return TRUE;
}
