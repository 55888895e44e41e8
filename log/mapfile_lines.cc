#include "log/mapfile_lines.h"

#include "log/lines_format.h"

std::string MapfileModeLine(const char* Name) { return LineText<kLineMapfileMode>(Name); }

std::string MapfileSaveFailedText(const char* Name) {
  return LineText<kLineMapfileSaveFailed>(Name);
}

std::string MapfileFrozenLine(const char* Name) { return LineText<kLineMapfileFrozen>(Name); }

std::string MapfileNotSavedText(const char* Name, uint32_t Failed, uint32_t Tried) {
  return LineText<kLineMapfileNotSaved>(Name, Failed, Tried);
}

std::string ResumingLine(uint64_t InImage, uint64_t Unreadable, uint64_t ToRescue,
                         uint64_t NotTried) {
  return LineText<kLineResuming>(InImage, Unreadable, ToRescue, NotTried);
}

std::string PreSizeSkippedLine() { return LineText<kLinePreSizeSkipped>(); }

std::string MapfileRefusedLine(const char* Name, const std::string& Why) {
  return LineText<kLineMapfileRefused>(Name, Why.c_str());
}

std::string MapfileUnreadableText(const char* Name) {
  return LineText<kLineMapfileUnreadable>(Name);
}

std::string MapfileLeftAloneLine(const char* Name) {
  return LineText<kLineMapfileLeftAlone>(Name);
}
