#include "log/mapfile_lines.h"

#include "log/lines_format.h"

std::string MapfileModeLine(const char* Name) { return LineText<kLineMapfileMode>(Name); }

std::string MapfileSaveFailedText(const char* Name) {
  return LineText<kLineMapfileSaveFailed>(Name);
}

std::string MapfileFrozenLine(const char* Name) { return LineText<kLineMapfileFrozen>(Name); }
