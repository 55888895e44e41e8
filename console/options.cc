#include "console/options.h"

#include <cstring>

#include "console/output.h"
#include "log/lines.h"

namespace {

// A decimal count of at most Most, the whole text; nothing else.
bool ParseCount(const char* Text, uint32_t Most, uint32_t* Value) {
  if (*Text == '\0') return false;
  uint64_t Count = 0;
  for (; *Text != '\0'; Text++) {
    if (*Text < '0' || *Text > '9') return false;
    Count = Count * 10 + (uint64_t)(*Text - '0');
    if (Count > Most) return false;
  }
  *Value = (uint32_t)Count;
  return true;
}

}  // namespace

int ParseOptions(int argc, char** argv, OPTIONS* Options) {
  Options->Retries = 0;
  static const char kRetries[] = "--retries=";
  int Index = 1;
  for (; Index < argc && strncmp(argv[Index], "--", 2) == 0; Index++) {
    const char* Option = argv[Index];
    if (strcmp(Option, "--") == 0) return Index + 1;
    if (strncmp(Option, kRetries, sizeof(kRetries) - 1) == 0) {
      if (!ParseCount(Option + sizeof(kRetries) - 1, kMostRetries, &Options->Retries)) {
        PrintText(BadRetriesLine(Option, kMostRetries));
        return -1;
      }
      continue;
    }
    PrintText(UnknownOptionLine(Option));
    return -1;
  }
  return Index;
}
