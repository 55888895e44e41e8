// Simulated error state: the last error and the system's error texts.
#include <cstdlib>
#include <cstring>

#include "sim_platform_state.h"

namespace sim {
namespace impl {

// Keeps the last error and a table of message texts in the shared state, seeded with the defaults
// below. A text is handed out as a fresh heap block whose address is recorded, and the matching
// free accepts only recorded addresses, so a foreign pointer or a second free is reported as
// misuse.
std::map<DWORD, std::string> DefaultErrorTexts() {
  return {
      {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
      {kErrorPathNotFound, "The system cannot find the path specified.\r\n"},
      {kErrorAccessDenied, "Access is denied.\r\n"},
      {kErrorInvalidHandle, "The handle is invalid.\r\n"},
      {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
      {kErrorCrc, "Data error (cyclic redundancy check).\r\n"},
      {kErrorSectorNotFound, "The drive cannot find the sector requested.\r\n"},
      {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
      {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
  };
}

}  // namespace impl

using namespace impl;

void SetErrorText(DWORD Code, const std::string& Text) { S().Texts[Code] = Text; }

// After this, FormatMessageA fails for the code with kErrorMessageNotFound, which lets a test
// reach the caller's fallback.
void NoErrorText(DWORD Code) { S().Texts.erase(Code); }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

DWORD WINAPI GetLastError(void) {
  Log(GetLastErrorCall{S().LastError});
  return S().LastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
  Log(SetLastErrorCall{dwErrCode});
  S().LastError = dwErrCode;
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                            va_list* Arguments) {
  size_t Entry = Log(FormatMessageCall{dwFlags, Given(lpSource), dwMessageId, dwLanguageId, nSize,
                                       Given(Arguments), 0});
  // Only system texts in a buffer allocated by the call are simulated; other forms are reported
  // and fail.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
      lpBuffer == nullptr) {
    Misuse("FormatMessageA in a form the program does not use");
    SetError(kErrorInvalidParameter);
    return 0;
  }
  auto It = S().Texts.find(dwMessageId);
  if (It == S().Texts.end()) {
    SetError(kErrorMessageNotFound);
    return 0;
  }
  // The extra byte holds the terminator, which the returned length leaves out.
  char* Text = (char*)malloc(It->second.size() + 1);
  memcpy(Text, It->second.c_str(), It->second.size() + 1);
  S().TextBlocks.insert(Text);
  *(char**)lpBuffer = Text;
  Logged<FormatMessageCall>(Entry).Result = (DWORD)It->second.size();
  return (DWORD)It->second.size();
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  bool Known = S().TextBlocks.count(hMem) != 0;
  Log(LocalFreeCall{Known});
  if (!Known) {
    Misuse("LocalFree of memory the platform did not allocate");
    SetError(kErrorInvalidHandle);
    // Like the real function, failure returns the handle itself and success returns null.
    return hMem;
  }
  // The address is forgotten before the block is freed, so malloc may hand it out again without
  // confusion.
  S().TextBlocks.erase(hMem);
  free(hMem);
  return nullptr;
}
