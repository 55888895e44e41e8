// The layer's last error: the errno of the call that failed, kept apart from
// errno itself so that later library calls (printf, malloc) cannot change it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/errors.h"

namespace {
thread_local DWORD LastError = 0;
}

DWORD WINAPI GetLastError(void) { return LastError; }

void WINAPI SetLastError(DWORD dwErrCode) { LastError = dwErrCode; }

DWORD SetLastErrorFromErrno(int Code) {
  LastError = (DWORD)Code;
  return LastError;
}

BOOL Fail(int Code) {
  SetLastErrorFromErrno(Code);
  return FALSE;
}

// Only the system-text form with an allocated buffer is provided: that is
// the one the program uses. The text ends with a line end, as system message
// texts do. Codes the system has no text for fail, allocating nothing.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                            va_list* Arguments) {
  (void)lpSource;
  (void)dwLanguageId;
  (void)nSize;
  (void)Arguments;
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
      lpBuffer == nullptr) {
    LastError = EINVAL;
    return 0;
  }
  const char* Name = dwMessageId <= 0x7fffffffu ? strerrorname_np((int)dwMessageId) : nullptr;
  if (Name == nullptr) {
    LastError = EINVAL;
    return 0;
  }
  std::string Text = strerror((int)dwMessageId);
  Text += "\n";
  char* Copy = static_cast<char*>(malloc(Text.size() + 1));
  if (Copy == nullptr) {
    LastError = ENOMEM;
    return 0;
  }
  memcpy(Copy, Text.c_str(), Text.size() + 1);
  *reinterpret_cast<char**>(lpBuffer) = Copy;
  return (DWORD)Text.size();
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}
