// The calling thread's last error, printed with the system's text for it.
#pragma once

// Prints the error line of the calling thread's last error: its code and the
// system's text for it, which brings its own line end; without a system
// text, the code alone on its line (LastErrorText, LastErrorWithoutTextLine).
void PrintLastError(void);

// Prints Text, then the last error as PrintLastError does; the error is
// taken (code and text) before Text is written.
void PrintWithLastError(const char* Text);
