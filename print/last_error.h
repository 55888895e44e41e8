// The calling thread's last error, printed with the system's text for it.
#pragma once

#include <string>

#include "platform/platform.h"

// Prints Text, then the error line of the calling thread's last error: its
// code and the system's text for it, which brings its own line end; without
// a system text, the code alone on its line (LastErrorText,
// LastErrorWithoutTextLine). The error is taken (code and text) before Text
// is written.
void PrintWithLastError(const char* Text);

// The error line of Code as PrintWithLastError prints it (line end
// included), to be printed later; taken while Code is still the last error,
// for the platform's text for this very failure.
std::string LastErrorLineOf(DWORD Code);

// Prints Text, then the error Code as PrintWithLastError does; its system text
// is the one the platform keeps for this very failure as long as Code is
// still the last error.
void PrintWithError(DWORD Code, const char* Text);

// The error line of Code as PrintWithError prints it, without printing:
// for a failure met on one thread and reported by another. Call it while
// Code is still the thread's last error, so that a text the platform keeps
// for this very failure is the one given.
std::string ErrorLineText(DWORD Code);
