// The calling thread's last error, printed with the system's text for it.
#pragma once

// Prints "GetLastError <code> <system text>" for the calling thread's last
// error; the system text brings its own line end. Without a system text it
// prints "GetLastError <code> (no system text for this error)" and a line end.
void PrintLastError(void);

// Prints Text, then the last error as PrintLastError does; the error is
// taken (code and text) before Text is written.
void PrintWithLastError(const char* Text);
