#include "log/mapfile_lines.h"

#include <cinttypes>
#include <cstdio>

std::string MapfileModeLine(const char* Name) {
  return std::string("Mapfile ") + Name + "\n";
}

std::string MapfileSaveFailedText(const char* Name) {
  return std::string("\nFailed to save mapfile ") + Name + ": ";
}

std::string MapfileFrozenLine(const char* Name) {
  return std::string("\nMapfile ") + Name + " no longer updated: the image could not be flushed\n";
}

std::string ResumingLine(uint64_t InImage, uint64_t Unreadable, uint64_t ToRescue,
                         uint64_t NotTried) {
  char Text[200];
  snprintf(Text, sizeof(Text),
           "Resuming: %" PRIu64 " bytes already in the image, %" PRIu64 " unreadable, %" PRIu64
           " to rescue, %" PRIu64 " not tried\n",
           InImage, Unreadable, ToRescue, NotTried);
  return Text;
}

std::string PreSizeSkippedLine() { return "Pre-size skipped: a resumed image keeps its size\n"; }

std::string MapfileRefusedLine(const char* Name, const std::string& Why) {
  return std::string("Mapfile ") + Name + " does not fit: " + Why + "\n";
}

std::string MapfileUnreadableText(const char* Name) {
  return std::string("Mapfile ") + Name + " does not fit: it cannot be read: ";
}

std::string MapfileLeftAloneLine(const char* Name) {
  return std::string("Nothing was read or written; to start afresh, remove ") + Name + "\n";
}
