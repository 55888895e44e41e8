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
#include <cstdlib>
#include <cstring>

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
volatile sig_atomic_t LineEndFd = -1;
bool HooksInstalled = false;
// Stop requests (HoldStopRequests): while StopHolding is 1, the first
// request is kept in StopSignal instead of ending the process.
volatile sig_atomic_t StopHolding = 0;
volatile sig_atomic_t StopSignal = 0;

// Signals whose default action ends the process; each gives the terminal
// back first. SIGXFSZ is left to the file layer, which ignores it so that a
// write beyond the size limit fails with EFBIG. The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) stay with whoever handles them, the sanitizers among them.
const int EndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                             SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

sigset_t HookedSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (int Signal : EndingSignals) sigaddset(&Set, Signal);
  sigaddset(&Set, SIGTSTP);
  sigaddset(&Set, SIGCONT);
  return Set;
}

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

void SetHandler(int Signal, void (*Handler)(int)) {
  struct sigaction Action;
  memset(&Action, 0, sizeof(Action));
  Action.sa_handler = Handler;
  // No handler runs inside another.
  Action.sa_mask = HookedSignals();
  Action.sa_flags = SA_RESTART;
  sigaction(Signal, &Action, nullptr);
}

// Takes the default action of Signal now (it is blocked in its handler).
void RaiseUnblocked(int Signal) {
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  sigprocmask(SIG_BLOCK, &Only, nullptr);
}

bool IsStopRequest(int Signal) {
  return Signal == SIGINT || Signal == SIGTERM || Signal == SIGHUP || Signal == SIGPIPE;
}

// Ends the process by the same signal, on a line of its own, with the
// terminal as it was found. It ends here: returning to code that holds the
// signals off could take the terminal again first. While stop requests are
// held, the first one is only kept; a SIGPIPE after it is too (the output's
// reader went with the Ctrl-C that asked for the stop, and the writes that
// find no reader then fail while the run settles).
void OnEndingSignal(int Signal) {
  if (StopHolding && IsStopRequest(Signal)) {
    if (StopSignal == 0) {
      StopSignal = Signal;
      return;
    }
    if (Signal == SIGPIPE) return;
  }
  int SavedErrno = errno;
  int Fd = LineEndFd;
  termios Probe;
  if (Fd >= 0 && tcgetattr(Fd, &Probe) == 0 && InForeground(Fd)) {
    ssize_t Wrote = write(Fd, "\n", 1);
    (void)Wrote;  // nothing more to do about it on the way out
  }
  HandBack();
  KeyModeOn = 0;
  SetHandler(Signal, SIG_DFL);
  RaiseUnblocked(Signal);
  errno = SavedErrno;
}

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

// Runs before standard output is flushed for the last time; that flush may
// wait on the terminal, and a stop or a continue then must find the key mode
// already off.
void HandBackAtExit() { LeaveKeyMode(); }

void InstallHooks() {
  if (HooksInstalled) return;
  HooksInstalled = true;
  atexit(HandBackAtExit);
  for (int Signal : EndingSignals) {
    struct sigaction Current;
    // A signal the parent chose to ignore (nohup, a SIGPIPE ignored to get
    // EPIPE) stays ignored.
    if (sigaction(Signal, nullptr, &Current) == 0 && Current.sa_handler != SIG_IGN)
      SetHandler(Signal, OnEndingSignal);
  }
  struct sigaction Current;
  if (sigaction(SIGTSTP, nullptr, &Current) == 0 && Current.sa_handler != SIG_IGN)
    SetHandler(SIGTSTP, OnStopSignal);
  SetHandler(SIGCONT, OnContinue);
}

}  // namespace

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
  InstallHooks();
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

void HoldStopRequests() {
  InstallHooks();
  StopHolding = 1;
}

int HeldStopRequest() { return StopSignal; }

int ReleaseStopRequests() {
  TERMINAL_SIGNALS_HELD Held;
  StopHolding = 0;
  return StopSignal;
}

void EndByStopRequest() {
  int Signal = StopSignal;
  if (Signal == 0) return;
  LeaveKeyMode();
  {
    TERMINAL_SIGNALS_HELD Held;
    StopHolding = 0;
    SetHandler(Signal, SIG_DFL);
  }
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  // Not reached: the default action of every request ends the process.
  _exit(128 + Signal);
}

void SetSignalLineEnd(int Fd) {
  InstallHooks();
  LineEndFd = Fd;
}

}  // namespace posix_console
