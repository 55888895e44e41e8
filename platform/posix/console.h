// The console of the POSIX layer, seen from inside: key reading, the title
// sequence and the terminal's key mode, each on a given descriptor so that
// tests can drive them through a pseudo-terminal. Internal to platform/posix;
// the program reaches them only through SetConsoleTitleA, _kbhit and _getch.
#pragma once

#include <cstddef>

namespace posix_console {

// What _getch returns when no key can be had: no terminal on standard input,
// or the terminal has gone away.
constexpr int NoKey = -1;

// How long the rest of a key's bytes may lag behind its first byte. Terminals
// send a key's sequence in one write; this only covers a slow link.
constexpr int KeyTailWaitMs = 50;

// Key presses from one terminal descriptor in non-canonical mode. A key that
// sends several bytes (ESC [ A, ESC O P, ESC [ 1 5 ~, Alt+x as ESC x, a UTF-8
// character) is one press. Bytes are taken from the terminal only as far as
// they belong to the press at hand; a byte read ahead that turns out to start
// the next press is held here for the next call.
class KEY_READER {
 public:
  explicit constexpr KEY_READER(int Fd) : Fd(Fd) {}

  // Whether a press is waiting; takes nothing from the terminal.
  bool KeyWaiting();

  // Takes one whole press and returns its first byte (0 to 255), waiting for
  // one if none is there; NoKey when the terminal gives no more input.
  int ReadKey();

 private:
  // The next byte within WaitMs (negative: wait without limit); false if none.
  bool NextByte(int WaitMs, unsigned char* Byte);
  void PutBack(unsigned char Byte);
  void ReadEscapeTail(int Depth);
  void ReadControlSequence(bool AllowLinuxFunctionKey);
  void ReadUtf8Tail(unsigned char Lead);

  int Fd;
  unsigned char Held[8] = {};
  size_t HeldCount = 0;
};

// Writes ESC ] 0 ; Text BEL to Fd in one write, without the control
// characters (C0 and DEL) of Text. False if the write failed.
bool WriteTitleSequence(int Fd, const char* Text);

// Saves Fd's terminal settings and switches it to non-canonical input without
// echo (signals from the keyboard stay on). From then on the saved settings
// come back at exit and on the signals that end a process by default (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
// SIGVTALRM, SIGPROF; not SIGXFSZ, nor the faults), which then end the process
// as they would have; a signal ignored when the key mode began stays ignored.
// On SIGTSTP they come back while the process is stopped and the key mode
// returns on SIGCONT. Only a process in the foreground touches the terminal:
// a job continued in the background leaves it alone, also when it ends. One
// terminal at a time: one already in key mode is given back first. False (and
// Fd left as it was) when Fd is not a terminal or belongs to a background job.
bool EnterKeyMode(int Fd);

// Puts the saved settings back now; no effect when the key mode is not on.
void LeaveKeyMode();

// Whether the key mode is on.
bool KeyModeActive();

}  // namespace posix_console
