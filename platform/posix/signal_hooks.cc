// The hooked signals and their installation (see signal_hooks.h).
#include "platform/posix/signal_hooks.h"

#include <cstdlib>
#include <cstring>

#include "platform/posix/terminal_mode.h"

namespace posix_console {
namespace {

// Signals whose default action ends the process; each gives the terminal
// back first. SIGXFSZ is left to the file layer, which ignores it so that a
// write beyond the size limit fails with EFBIG. The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) stay with whoever handles them, the sanitizers among them.
const int EndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                             SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

bool HooksInstalled = false;

// Runs before standard output is flushed for the last time; that flush may
// wait on the terminal, and a stop or a continue then must find the key mode
// already off.
void HandBackAtExit() { LeaveKeyMode(); }

}  // namespace

sigset_t HookedSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (int Signal : EndingSignals) sigaddset(&Set, Signal);
  sigaddset(&Set, SIGTSTP);
  sigaddset(&Set, SIGCONT);
  return Set;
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

void RaiseUnblocked(int Signal) {
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  sigprocmask(SIG_BLOCK, &Only, nullptr);
}

void InstallSignalHooks() {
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

}  // namespace posix_console
