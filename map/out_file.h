// The one way spinchk-map writes a file: the whole text into a new file
// under a fresh, unpredictable name beside the destination, created
// exclusively (an entry already there, a link, a FIFO or a device among
// them, is never opened), made durable, then moved over the destination.
// A destination that exists as anything but a regular file (or a link,
// which the move replaces without following it) is refused. The program
// links no platform layer: out_file_posix.cc and out_file_win32.cc give this
// with each system's own calls, and the build picks one.
#pragma once

#include <string>

// Returns 1 when Name holds Text; 0 with *Error set (and Name as it was, no
// fresh file left behind).
int ReplaceWithNewFile(const std::string& Name, const std::string& Text, std::string* Error);
