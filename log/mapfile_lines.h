// The lines the tool prints about the mapfile beside the image.
#pragma once

#include <string>

// Where the mapfile of the image goes; printed after the dump file's line.
std::string MapfileModeLine(const char* Name);
// A save that failed; followed by the system error's text.
std::string MapfileSaveFailedText(const char* Name);
// The image could not be made durable, so no later save can claim it: the
// mapfile stays as last saved.
std::string MapfileFrozenLine(const char* Name);
