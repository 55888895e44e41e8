// The lines the tool prints about the mapfile beside the image.
#pragma once

#include <cstdint>
#include <string>

// A file's name as the lines about the image and its mapfile show it: a
// line end or another control character in it (a file may be named so)
// would split the line, or act on the terminal, and a reader of the run
// would take the rest for a line of its own. Each becomes '?', as in the
// mapfile's heading.
std::string ShownName(const char* Name);

// Where the mapfile of the image goes; printed after the dump file's line.
std::string MapfileModeLine(const char* Name);
// A save that failed; followed by the system error's text.
std::string MapfileSaveFailedText(const char* Name);
// The image could not be made durable, so no later save can claim it: the
// mapfile stays as last saved.
std::string MapfileFrozenLine(const char* Name);
// At the end: Failed of Tried saves failed; followed by the first failure's
// system error.
std::string MapfileNotSavedText(const char* Name, uint32_t Failed, uint32_t Tried);

// A run that goes on from the mapfile it found: what the image already
// holds, what its earlier runs found unreadable ('-'), what is left to
// rescue ('*' and '/') and what is not tried yet ('?'), all in bytes.
std::string ResumingLine(uint64_t InImage, uint64_t Unreadable, uint64_t ToRescue,
                         uint64_t NotTried);
// "!" asked for a pre-size, which a resumed image does not get.
std::string PreSizeSkippedLine();
// A mapfile that this run cannot go on from, and why (Why ends without a
// line end); the run ends before anything is read or written.
std::string MapfileRefusedLine(const char* Name, const std::string& Why);
// The same when the system's reason follows (a failed read of it).
std::string MapfileUnreadableText(const char* Name);
// After a refusal: what was left alone, and the way to start afresh.
std::string MapfileLeftAloneLine(const char* Name);
