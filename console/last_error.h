// The calling thread's last error, printed with the system's text for it.
#pragma once

#include "platform/platform.h"

// Prints "GetLastError <code> <system text>" for the calling thread's last
// error; the system text brings its own line end. Without a system text it
// prints "GetLastError <code> (no system text for this error)" and a line end.
void PrintLastError(void);

// Prints Text, then the last error as PrintLastError does; the error is
// taken (code and text) before Text is written.
void PrintWithLastError(const char* Text);

// Prints Text, then the error Code as PrintLastError does; its system text
// is the one the platform keeps for this very failure as long as Code is
// still the last error.
void PrintWithError(DWORD Code, const char* Text);
