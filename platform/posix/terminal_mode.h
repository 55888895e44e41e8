// The terminal's key mode and job control. Internal to platform/posix; the
// stop requests and the end by a signal are stop_signals.cc's.
//
// Key presses are read in non-canonical mode without echo. The settings that
// the shell had come back whenever the terminal is handed back: at exit, on
// the signals that end a process, on a stop (Ctrl-Z). A job only touches
// its terminal while it is in the terminal's foreground process group, so
// that it is never stopped for input or output (SIGTTIN, SIGTTOU): continued
// in the foreground it takes the key mode again at once; continued in the
// background it leaves the terminal to the shell and takes the key mode at
// the first look for a key after it is in the foreground again.
#pragma once

#include <signal.h>

namespace posix_console {

// Whether this process may use terminal Fd now: it is in Fd's foreground
// process group, or Fd is not its controlling terminal (and so has no job
// control to obey). Async-signal-safe.
bool InForeground(int Fd);

// Saves Fd's terminal settings and switches it to the key mode (signals from
// the keyboard stay on). From then on the settings are handed back and taken
// again as above; the signals that end a process by default hand them back
// and then end the process as they would have (signal_hooks.h); a signal
// ignored when the key mode began stays ignored. One terminal at a time: one
// already in key mode is given back first. False (and Fd left as it was)
// when Fd is not a terminal or belongs to a background job.
bool EnterKeyMode(int Fd);

// Hands the terminal back now and for good; no effect when the key mode is
// not on.
void LeaveKeyMode();

// Whether the key mode is on: keys are taken from its terminal (in the
// foreground) until LeaveKeyMode or exit.
bool KeyModeActive();

// For their lifetime, the signals that hand the terminal back or take it
// again are held off, and so are SIGTTIN and SIGTTOU: no stop or continue
// comes between a look at the terminal and its use. Waits run with Before.
class TERMINAL_SIGNALS_HELD {
 public:
  TERMINAL_SIGNALS_HELD();
  ~TERMINAL_SIGNALS_HELD();
  TERMINAL_SIGNALS_HELD(const TERMINAL_SIGNALS_HELD&) = delete;
  TERMINAL_SIGNALS_HELD& operator=(const TERMINAL_SIGNALS_HELD&) = delete;
  sigset_t Before;
};

enum TERMINAL_HOLD {
  TerminalHeld,  // in the foreground, in key mode: keys can be read
  TerminalAway,  // another job has the terminal; it was not touched
  TerminalGone,  // no key mode, or the terminal has gone away
};

// With TERMINAL_SIGNALS_HELD in force: the key mode's terminal in the key
// mode if this process is in its foreground (taking the mode again after the
// job was away, with the settings the shell left as those to hand back).
TERMINAL_HOLD HoldTerminal();

// Async-signal-safe: hands the terminal back now and for good, as the
// process ends by a signal (signal_hooks.h).
void HandBackForGood();

}  // namespace posix_console
