/*
 * Pushes each text through stdout at once and keeps the first failure's errno in OutputError, from
 * which FinishOutput draws its result.
 */
#include "print/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/lines.h"

namespace {

int OutputError = 0;  // errno of the first failed write, or EIO when unknown

void Push(const char* Text) {
  // Cleared so that an older errno cannot pass for this failure's.
  errno = 0;
  if ((fputs(Text, stdout) < 0 || fflush(stdout) != 0) && OutputError == 0)
    OutputError = errno != 0 ? errno : EIO;
}

}  // namespace

void PrintText(const char* Text) { Push(Text); }

void PrintText(const std::string& Text) { Push(Text.c_str()); }

void PrintErrorText(const std::string& Text) {
  fputs(Text.c_str(), stderr);
  fflush(stderr);
}

int FinishOutput(int bQuietIfReaderGone) {
  errno = 0;
  if (fflush(stdout) != 0 && OutputError == 0) OutputError = errno != 0 ? errno : EIO;
  if (ferror(stdout) && OutputError == 0) OutputError = EIO;
  if (OutputError == 0) return 1;
  // Only the message is dropped: the result is still 0.
  if (bQuietIfReaderGone && OutputError == EPIPE) return 0;
  fputs(OutputFailedLine(strerror(OutputError)).c_str(), stderr);
  return 0;
}
