#include "console/options.h"

#include <cstdio>
#include <cstring>

#include "console/listing.h"
#include "print/output.h"
#include "log/lines.h"

// SPINCHK_VERSION: the build's version (CMake's project VERSION).

namespace {

// The long options without a value; those that take one (--name=value)
// are added here with their own field in OPTIONS.
struct LONG_OPTION {
  const char* Name;
  OPTIONS_ASKED Asked;
};
const LONG_OPTION kLongOptions[] = {
    {"help", OPTIONS_HELP},
    {"version", OPTIONS_VERSION},
};

void Bad(OPTIONS* Options, const char* Format, const char* What, size_t Length) {
  Options->Asked = OPTIONS_BAD;
  snprintf(Options->ErrorText, sizeof(Options->ErrorText), Format, (int)Length, What);
  Options->Error = Options->ErrorText;
}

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

// One "--name[=value]"; returns 0 when the run ends with it.
int TakeLong(const char* Argument, OPTIONS* Options) {
  const char* Name = Argument + 2;
  const char* Equals = strchr(Name, '=');
  size_t Length = Equals != NULL ? (size_t)(Equals - Name) : strlen(Name);
  // Long names are short; a longer one is shown cut, never overflowing.
  size_t Shown = Length > 60 ? 60 : Length;
  static const char kRetries[] = "retries";
  if (Length == sizeof(kRetries) - 1 && strncmp(Name, kRetries, Length) == 0) {
    if (Equals == NULL) {
      Bad(Options, "option '--%.*s' requires an argument", Name, Shown);
      return 0;
    }
    if (!ParseCount(Equals + 1, kMostRetries, &Options->Retries)) {
      size_t Value = strlen(Equals + 1);
      Bad(Options, "invalid argument '%.*s' for '--retries' (a count from 0 to 1000)",
          Equals + 1, Value > 60 ? 60 : Value);
      return 0;
    }
    return 1;
  }
  for (const LONG_OPTION& Option : kLongOptions) {
    if (strlen(Option.Name) != Length || strncmp(Option.Name, Name, Length) != 0) continue;
    if (Equals != NULL) {
      Bad(Options, "option '--%.*s' doesn't allow an argument", Name, Shown);
      return 0;
    }
    Options->Asked = Option.Asked;
    return 0;
  }
  Bad(Options, "unrecognized option '--%.*s'", Name, Shown);
  return 0;
}

}  // namespace

void ParseOptions(int argc, char** argv, BOOL bSlashHelp, OPTIONS* Options) {
  Options->Asked = OPTIONS_RUN;
  Options->Retries = 0;
  Options->Error = NULL;
  Options->ErrorText[0] = '\0';
  int I = 1;
  for (; I < argc; I++) {
    const char* Argument = argv[I];
    if (bSlashHelp && strcmp(Argument, "/?") == 0) {
      Options->Asked = OPTIONS_HELP;
      break;
    }
    if (Argument[0] != '-' || Argument[1] == '\0') break;
    if (strcmp(Argument, "--") == 0) {
      I++;
      break;
    }
    if (Argument[1] == '-') {
      if (TakeLong(Argument, Options) == 0) break;
      continue;
    }
    if (strcmp(Argument, "-h") == 0) {
      Options->Asked = OPTIONS_HELP;
    } else if (strcmp(Argument, "-V") == 0) {
      Options->Asked = OPTIONS_VERSION;
    } else if (Argument[2] == '\0') {
      Bad(Options, "invalid option -- '%.*s'", Argument + 1, 1);
    } else {
      // One-letter options stand alone; "-hV" is no option.
      Bad(Options, "unrecognized option '%.*s'", Argument, strlen(Argument) > 60 ? 60 : strlen(Argument));
    }
    break;
  }
  Options->First = I;
}

int AnswerOptions(const OPTIONS* Options) {
  switch (Options->Asked) {
    case OPTIONS_HELP:
      // The form a Linux user names a drive by comes first.
      if (PLATFORM_DEVICE_PATHS) PrintText(DevicePathUsageLine());
      PrintUsageAndDrives();
      PrintText(HelpText(!PLATFORM_DEVICE_PATHS));
      return 0;
    case OPTIONS_VERSION:
      PrintText(VersionLine("spinchk", SPINCHK_VERSION));
      return 0;
    default:
      PrintErrorText(BadOptionText("spinchk", Options->Error != NULL ? Options->Error : "?"));
      return 1;
  }
}
