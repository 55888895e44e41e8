#include "console/last_error.h"

#include <cstdio>

#include "platform/platform.h"

void PrintLastError(void) {
  DWORD Code = GetLastError();
  LPSTR Text = NULL;
  DWORD Length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      NULL, Code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&Text, 0, NULL);
  if (Length == 0 || Text == NULL) {
    printf("GetLastError %d (no system text for this error)\n", (int)Code);
    return;
  }
  printf("GetLastError %d %s", (int)Code, Text);
  LocalFree(Text);
}

void PrintWithLastError(const char* Text) {
  DWORD Code = GetLastError();
  printf("%s", Text);
  SetLastError(Code);
  PrintLastError();
}
