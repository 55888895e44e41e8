// The options that come before the drive argument, GNU style
// ("--name=value"); "--" ends them, so a drive argument may begin with "-".
#pragma once

#include <cstdint>

typedef struct _OPTIONS {
  uint32_t Retries;  // --retries=N: passes over the unreadable sectors after the rescue
} OPTIONS;

// The most retry passes asked for at once.
const uint32_t kMostRetries = 1000;

// Reads the options at the start of argv[1 ..] into *Options (defaults
// first). Returns the index of the first argument after them (argc when
// there is none), or -1 after printing why an option is not taken.
int ParseOptions(int argc, char** argv, OPTIONS* Options);
