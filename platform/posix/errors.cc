// The layer's last error: the errno of the call that failed, kept apart from
// errno itself so that later library calls (printf, malloc) cannot change it,
// or a code of the layer's own; either may carry a text made at the failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/errors.h"
// after the Windows types it uses
#include "platform/fresh_file.h"

namespace {

thread_local DWORD LastError = 0;
// Whether Text goes with the last error; cleared by every new last error (a
// plain store, so that a signal handler may set the last error too).
thread_local bool TextHolds = false;
thread_local std::string Text;

void SetCode(DWORD Code) {
  TextHolds = false;
  LastError = Code;
}

// What the system says for a code, without the line end; false for a code
// it has no text for.
bool SystemText(DWORD Code, std::string* Out) {
  if (TextHolds && Code == LastError) {
    *Out = Text;
    return true;
  }
  const char* Name = Code <= 0x7fffffffu ? strerrorname_np((int)Code) : nullptr;
  if (Name == nullptr) return false;
  *Out = strerror((int)Code);
  return true;
}

}  // namespace

DWORD WINAPI GetLastError(void) { return LastError; }

void WINAPI SetLastError(DWORD dwErrCode) { SetCode(dwErrCode); }

DWORD SetLastErrorFromErrno(int Code) {
  SetCode((DWORD)Code);
  return LastError;
}

void SetLastErrorWithText(DWORD Code, const std::string& Message) {
  SetCode(Code);
  try {
    Text = Message;
    TextHolds = true;
  } catch (...) {
    // Without room for the text the code keeps its general one.
  }
}

BOOL Fail(int Code) {
  SetLastErrorFromErrno(Code);
  return FALSE;
}

// Only the system-text form with an allocated buffer is provided: that is
// the one the program uses. The text ends with a line end, as system message
// texts do. Codes the system has no text for fail, allocating nothing. The
// text of the last error is the one made at its failure, where it has one.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                            va_list* Arguments) {
  (void)lpSource;
  (void)dwLanguageId;
  (void)nSize;
  (void)Arguments;
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
      lpBuffer == nullptr) {
    SetCode(EINVAL);
    return 0;
  }
  std::string Message;
  if (!SystemText(dwMessageId, &Message)) {
    SetCode(EINVAL);
    return 0;
  }
  Message += "\n";
  char* Copy = static_cast<char*>(malloc(Message.size() + 1));
  if (Copy == nullptr) {
    SetCode(ENOMEM);
    return 0;
  }
  memcpy(Copy, Message.c_str(), Message.size() + 1);
  *reinterpret_cast<char**>(lpBuffer) = Copy;
  return (DWORD)Message.size();
}

DWORD WINAPI GetErrorTextA(DWORD dwError, LPSTR lpBuffer, DWORD nSize) {
  std::string Message;
  if (!SystemText(dwError, &Message)) Message = strerror((int)dwError);
  if (lpBuffer != nullptr && nSize > 0) snprintf(lpBuffer, nSize, "%s", Message.c_str());
  return (DWORD)Message.size();
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}
