#include "console/last_error.h"

#include "platform/platform.h"
#include "console/output.h"
#include "log/lines.h"

void PrintLastError(void) {
  DWORD Code = GetLastError();
  LPSTR Text = NULL;
  DWORD Length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      NULL, Code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&Text, 0, NULL);
  if (Length == 0 || Text == NULL) {
    PrintText(LastErrorWithoutTextLine((int)Code));
    return;
  }
  PrintText(LastErrorText((int)Code, Text));
  LocalFree(Text);
}

void PrintWithLastError(const char* Text) {
  DWORD Code = GetLastError();
  PrintText(Text);
  // Set again only if printing changed it: setting it drops a text that the
  // platform keeps with the failure (the POSIX layer's refusals carry one).
  if (GetLastError() != Code) SetLastError(Code);
  PrintLastError();
}
