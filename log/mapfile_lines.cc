/*
 * Turns names and counts into the texts about the mapfile: each function fills one format of the
 * line table through LineText and returns the string, printing nothing itself. File names pass
 * through ShownName on the way, so a name cannot break the line it stands in.
 */
#include "log/mapfile_lines.h"

#include "log/lines_format.h"

std::string ShownName(const char* Name) {
  std::string Out(Name);
  // The cast to unsigned matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
  // there, below 0x20, and turn into '?'.
  for (char& C : Out)
    if ((unsigned char)C < 0x20 || C == 0x7f) C = '?';
  return Out;
}

std::string MapfileModeLine(const char* Name) {
  return LineText<kLineMapfileMode>(ShownName(Name).c_str());
}

std::string MapfileSaveFailedText(const char* Name) {
  return LineText<kLineMapfileSaveFailed>(ShownName(Name).c_str());
}

std::string MapfileFrozenLine(const char* Name) {
  return LineText<kLineMapfileFrozen>(ShownName(Name).c_str());
}

std::string MapfileNotSavedText(const char* Name, uint32_t Failed, uint32_t Tried) {
  return LineText<kLineMapfileNotSaved>(ShownName(Name).c_str(), Failed, Tried);
}

std::string ResumingLine(uint64_t InImage, uint64_t Unreadable, uint64_t ToRescue,
                         uint64_t NotTried) {
  return LineText<kLineResuming>(InImage, Unreadable, ToRescue, NotTried);
}

std::string PreSizeSkippedLine() { return LineText<kLinePreSizeSkipped>(); }

std::string MapfileRefusedLine(const char* Name, const std::string& Why) {
  return LineText<kLineMapfileRefused>(ShownName(Name).c_str(), Why.c_str());
}

std::string MapfileUnreadableText(const char* Name) {
  return LineText<kLineMapfileUnreadable>(ShownName(Name).c_str());
}

std::string MapfileLeftAloneLine(const char* Name) {
  return LineText<kLineMapfileLeftAlone>(ShownName(Name).c_str());
}
