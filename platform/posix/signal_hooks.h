// The signals the POSIX layer hooks, and how. Internal to platform/posix.
//
// The signals whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
// SIGPROF; not SIGXFSZ, nor the faults) go to OnEndingSignal (stop_signals.cc:
// a stop request kept, or the terminal handed back and the process ended as
// the signal would have); SIGTSTP and SIGCONT to the key mode's handlers
// (terminal_mode.cc: the terminal handed back on a stop, taken again on
// continuing). A signal ignored when the hooks go in stays ignored. Every
// handler runs with all of them blocked, so no handler runs inside another,
// and the program's own code changes what they share only with them blocked
// (TERMINAL_SIGNALS_HELD).
#pragma once

#include <signal.h>

namespace posix_console {

// The hooked signals.
sigset_t HookedSignals();

// Makes Handler (or SIG_DFL) the action of Signal, with every hooked signal
// blocked while it runs and interrupted calls restarted.
void SetHandler(int Signal, void (*Handler)(int));

// Takes the default action of Signal now (it is blocked in its handler).
void RaiseUnblocked(int Signal);

// Puts the hooks in, once; also hands the terminal back at exit, before
// standard output is flushed for the last time.
void InstallSignalHooks();

// The handlers, each beside the state it looks after. Async-signal-safe.
void OnEndingSignal(int Signal);
void OnStopSignal(int Signal);
void OnContinue(int Signal);

// On a signal that ends the process, a line end goes to Fd before the
// terminal is handed back, when Fd is a terminal of whose foreground this
// process is, so that the shell's prompt starts on a line of its own; -1:
// none.
void SetSignalLineEnd(int Fd);

}  // namespace posix_console
