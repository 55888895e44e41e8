// The options that may come before the drive: a small GNU-like grammar of
// "--name", "--name=value" and a few one-letter forms, ended by "--" or by
// the first argument that is no option. What follows the options is the
// drive and the dump file, as without them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

typedef enum _OPTIONS_ASKED {
  OPTIONS_RUN = 0,    // no option that ends the run: go on with the drive
  OPTIONS_HELP,       // -h, --help (and /? where drives are letters only)
  OPTIONS_VERSION,    // -V, --version
  OPTIONS_BAD,        // an option that is not known, or misused; Error says which
} OPTIONS_ASKED;

// The most retry passes asked for at once.
const uint32_t kMostRetries = 1000;

typedef struct _OPTIONS {
  OPTIONS_ASKED Asked;
  uint32_t Retries;   // --retries=N: the rescue's passes over the unreadable sectors (0)
  int First;          // index in argv of the first argument after the options
  const char* Error;  // OPTIONS_BAD: what is wrong, e.g. "unrecognized option '--x'"
  char ErrorText[160];
} OPTIONS;

// Reads the options at the front of argv. A single character ("-" is the
// drive "-:" as ever) and an argument that begins with a letter are never
// options. bSlashHelp: "/?" asks for help (the Windows form).
void ParseOptions(int argc, char** argv, BOOL bSlashHelp, OPTIONS* Options);

// Answers what the options asked for when it is not a run: the help (the
// usage, the listing and the options; exit status 0), the version (0), or
// the complaint about a misused option (standard error; 1). Returns the
// exit status.
int AnswerOptions(const OPTIONS* Options);
