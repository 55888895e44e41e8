// The console of the POSIX layer, seen from inside: the title sequence on a
// given descriptor, so that tests can check it on a pseudo-terminal; key
// presses are read by key_reader.h in the mode of terminal_mode.h. Internal
// to platform/posix; the program reaches them only through SetConsoleTitleA,
// _kbhit and _getch.
#pragma once

namespace posix_console {

// How often a job that waits for a key from the background looks whether it
// is in the foreground again (no signal tells it when `fg` gives it the
// terminal back while it runs).
constexpr int ForegroundCheckMs = 20;

// Writes ESC ] 0 ; Text BEL to Fd in one write, without the control
// characters (C0 and DEL) of Text. False if the write failed.
bool WriteTitleSequence(int Fd, const char* Text);

}  // namespace posix_console
