#pragma once

#include <string>

// The map's default name: the log's name with its extension replaced by
// ".svg" ("scan.txt" gives "scan.svg", "scan" gives "scan.svg"); only the
// last part of the path counts. Empty for standard input ("-").
std::string DefaultMapName(const std::string& LogName);

// Writes Text to Name through a fresh file beside it, created exclusively,
// that is moved over Name once it is complete and durable (the programs'
// one way of writing a file: platform/fresh_file.h), so that Name is never
// left half written and nothing already there (a link, a FIFO, a device) is
// written through. A destination that exists as anything but a regular file
// (or a link, which the move replaces without following it) is refused.
// Returns 1 on success, 0 with *Error set (and Name as it was, no fresh file
// left behind).
int WriteWholeFile(const std::string& Name, const std::string& Text, std::string* Error);

// Whether the two names are the same file (or the same name).
int SameFile(const std::string& A, const std::string& B);
