#include "print/last_error.h"

#include "print/output.h"
#include "log/lines.h"
#include "platform/platform.h"

namespace {

// Prints Before, then the error line of Code. The system's text is looked
// up first, while Code is still the thread's last error: the platform may
// keep a text for this very failure (naming what was refused) that it gives
// only then, and printing may set the last error again.
void PrintError(DWORD Code, const char* Before) {
  std::string Line = LastErrorLineOf(Code);
  PrintText(Before);
  PrintText(Line);
}

}  // namespace

std::string LastErrorLineOf(DWORD Code) {
  LPSTR Text = NULL;
  DWORD Length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      NULL, Code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&Text, 0, NULL);
  if (Length == 0 || Text == NULL) return LastErrorWithoutTextLine((int)Code);
  std::string Line = LastErrorText((int)Code, Text);
  LocalFree(Text);
  return Line;
}

void PrintWithLastError(const char* Text) { PrintError(GetLastError(), Text); }

void PrintWithError(DWORD Code, const char* Text) { PrintError(Code, Text); }
