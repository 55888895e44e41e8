#include "log/mapfile_lines.h"

std::string MapfileModeLine(const char* Name) {
  return std::string("Mapfile ") + Name + "\n";
}

std::string MapfileSaveFailedText(const char* Name) {
  return std::string("\nFailed to save mapfile ") + Name + ": ";
}

std::string MapfileFrozenLine(const char* Name) {
  return std::string("\nMapfile ") + Name + " no longer updated: the image could not be flushed\n";
}
