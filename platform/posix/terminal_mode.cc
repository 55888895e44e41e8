// The terminal's key mode, handed back and taken again as the job moves
// between the foreground and the background (see terminal_mode.h).
//
// All the state below is shared with the signal handlers. The program's own
// code changes it only with the hooked signals blocked, and every handler
// blocks the others, so no two changes ever overlap.
#include "platform/posix/terminal_mode.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/posix/signal_hooks.h"

namespace posix_console {
namespace {

// The terminal of the key mode and the settings to hand back. ModeFd and
// SavedSettings are set only while KeyModeOn is 0, with a fence before it
// turns to 1.
int ModeFd = -1;
termios SavedSettings;
volatile sig_atomic_t KeyModeOn = 0;
// The terminal is in the key mode now, set so by this process.
volatile sig_atomic_t Holding = 0;

bool SameSettings(const termios& A, const termios& B) {
  return A.c_iflag == B.c_iflag && A.c_oflag == B.c_oflag && A.c_cflag == B.c_cflag &&
         A.c_lflag == B.c_lflag && memcmp(A.c_cc, B.c_cc, sizeof(A.c_cc)) == 0;
}

termios KeySettings(const termios& From) {
  termios Keys = From;
  // ISIG stays: Ctrl-C, Ctrl-\ and Ctrl-Z keep working, and their handlers
  // put the settings back.
  Keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  // A read never waits: it follows a poll, and a Ctrl-Z can empty the input
  // in between.
  Keys.c_cc[VMIN] = 0;
  Keys.c_cc[VTIME] = 0;
  return Keys;
}

// Async-signal-safe. With SIGTTOU held off, so that the change can never stop
// the process; every caller has made sure that it is in the foreground.
int SetSettings(const termios& To) {
  sigset_t NoTtou, Before;
  sigemptyset(&NoTtou);
  sigaddset(&NoTtou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &NoTtou, &Before);
  int Result = tcsetattr(ModeFd, TCSANOW, &To);
  sigprocmask(SIG_SETMASK, &Before, nullptr);
  return Result;
}

// Async-signal-safe. Puts the shell's settings back if this process holds the
// terminal. A job in the background has already handed it back: the shell or
// another job owns it now.
void HandBack() {
  if (!Holding) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  Holding = 0;
  if (InForeground(ModeFd)) SetSettings(SavedSettings);
}

// Async-signal-safe. Again: set the key mode even if it is held already (the
// shell may have reset the terminal while the job was stopped by SIGSTOP).
TERMINAL_HOLD Take(bool Again) {
  if (!KeyModeOn) return TerminalGone;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (!InForeground(ModeFd)) {
    Holding = 0;
    return TerminalAway;
  }
  if (Holding && !Again) return TerminalHeld;
  termios Current;
  if (tcgetattr(ModeFd, &Current) != 0) return TerminalGone;
  // What the terminal has now is what the shell wants back, unless it is
  // still the key mode of before (nobody set it while the job was away).
  if (!SameSettings(Current, KeySettings(SavedSettings))) SavedSettings = Current;
  termios Keys = KeySettings(SavedSettings);
  if (!SameSettings(Current, Keys) && SetSettings(Keys) != 0) return TerminalGone;
  if (!InForeground(ModeFd)) {
    // Sent to the background in between, which only SIGSTOP can do here: the
    // settings belong to the new foreground.
    SetSettings(Current);
    Holding = 0;
    return TerminalAway;
  }
  Holding = 1;
  return TerminalHeld;
}

}  // namespace

// Stops with the terminal as it was found; takes it again on continuing, if
// that is in the foreground.
void OnStopSignal(int Signal) {
  int SavedErrno = errno;
  HandBack();
  SetHandler(Signal, SIG_DFL);
  RaiseUnblocked(Signal);  // the process stops here
  SetHandler(Signal, OnStopSignal);
  Take(true);
  errno = SavedErrno;
}

void OnContinue(int) {
  int SavedErrno = errno;
  Take(true);
  errno = SavedErrno;
}

bool InForeground(int Fd) {
  pid_t Group = tcgetpgrp(Fd);
  return Group == -1 || Group == getpgrp();
}

TERMINAL_SIGNALS_HELD::TERMINAL_SIGNALS_HELD() {
  sigset_t Held = HookedSignals();
  sigaddset(&Held, SIGTTIN);
  sigaddset(&Held, SIGTTOU);
  sigprocmask(SIG_BLOCK, &Held, &Before);
}

TERMINAL_SIGNALS_HELD::~TERMINAL_SIGNALS_HELD() { sigprocmask(SIG_SETMASK, &Before, nullptr); }

TERMINAL_HOLD HoldTerminal() { return Take(false); }

bool EnterKeyMode(int Fd) {
  LeaveKeyMode();
  if (!isatty(Fd) || !InForeground(Fd)) return false;
  termios Current;
  if (tcgetattr(Fd, &Current) != 0) return false;
  InstallSignalHooks();
  TERMINAL_SIGNALS_HELD Held;
  SavedSettings = Current;
  ModeFd = Fd;
  // The handlers must see the settings once they see the flag.
  std::atomic_signal_fence(std::memory_order_release);
  KeyModeOn = 1;
  if (Take(false) == TerminalHeld) return true;
  KeyModeOn = 0;
  return false;
}

void LeaveKeyMode() {
  TERMINAL_SIGNALS_HELD Held;
  HandBack();
  KeyModeOn = 0;
}

bool KeyModeActive() { return KeyModeOn != 0; }

void HandBackForGood() {
  HandBack();
  KeyModeOn = 0;
}

}  // namespace posix_console
