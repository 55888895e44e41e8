// Stop requests (platform/stop_signals.h) on POSIX systems: from
// HoldStopSignals on, the first of SIGINT, SIGTERM, SIGHUP and SIGPIPE is
// kept instead of ending the process (the hooks of the ending signals are
// installed for it, also without a terminal); a second request ends it as
// before, but a SIGPIPE after the first is ignored (its write fails with
// EPIPE). A signal ignored at the start is not hooked, so a SIGHUP under
// nohup stays ignored. And the end of the process by any ending signal: on a
// line of its own, with the terminal as it was found.
//
// The state below is shared with the signal handlers: the program's own code
// changes it only with the hooked signals blocked (signal_hooks.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/posix/api.h"
// after the Windows types it uses
#include "platform/posix/signal_hooks.h"
#include "platform/posix/terminal_mode.h"
#include "platform/stop_signals.h"

namespace {

volatile sig_atomic_t LineEndFd = -1;
// While StopHolding is 1, the first request is kept in StopSignal instead of
// ending the process.
volatile sig_atomic_t StopHolding = 0;
volatile sig_atomic_t StopSignal = 0;

bool IsStopRequest(int Signal) {
  return Signal == SIGINT || Signal == SIGTERM || Signal == SIGHUP || Signal == SIGPIPE;
}

// A standard output that is a pipe whose reader no longer reads (a stopped
// pager, a tee on a full disk) would hold the stopped run in its write for
// ever, before its last saves: from the stop on the pipe no longer waits
// (while it is full its writes fail, as output that did not arrive), and it
// waits again just before the process ends by the request, for whoever
// shares it after. Both from a signal handler: fstat and fcntl only.
volatile sig_atomic_t OutputWaitsNot = 0;

void StopWaitingForOutput() {
  struct stat Status;
  if (fstat(STDOUT_FILENO, &Status) != 0 || !S_ISFIFO(Status.st_mode)) return;
  int Flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (Flags < 0 || (Flags & O_NONBLOCK) != 0) return;
  if (fcntl(STDOUT_FILENO, F_SETFL, Flags | O_NONBLOCK) == 0) OutputWaitsNot = 1;
}

void WaitForOutputAgain() {
  if (!OutputWaitsNot) return;
  int Flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (Flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, Flags & ~O_NONBLOCK);
  OutputWaitsNot = 0;
}

}  // namespace

namespace posix_console {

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
      int SavedErrno = errno;
      StopWaitingForOutput();
      errno = SavedErrno;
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
  WaitForOutputAgain();
  HandBackForGood();
  SetHandler(Signal, SIG_DFL);
  RaiseUnblocked(Signal);
  errno = SavedErrno;
}

void SetSignalLineEnd(int Fd) {
  InstallSignalHooks();
  LineEndFd = Fd;
}

}  // namespace posix_console

void WINAPI HoldStopSignals(void) {
  posix_console::InstallSignalHooks();
  StopHolding = 1;
}

DWORD WINAPI GetStopSignal(void) { return (DWORD)StopSignal; }

DWORD WINAPI ReleaseStopSignals(void) {
  posix_console::TERMINAL_SIGNALS_HELD Held;
  StopHolding = 0;
  return (DWORD)StopSignal;
}

void WINAPI EndByStopSignal(void) {
  int Signal = StopSignal;
  if (Signal == 0) return;
  posix_console::LeaveKeyMode();
  {
    posix_console::TERMINAL_SIGNALS_HELD Held;
    StopHolding = 0;
    posix_console::SetHandler(Signal, SIG_DFL);
  }
  WaitForOutputAgain();
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  // Not reached: the default action of every request ends the process.
  _exit(128 + Signal);
}
