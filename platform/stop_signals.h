// Requests from outside to end the program, taken as a stop of the run: on
// POSIX systems SIGINT, SIGTERM and SIGHUP (and SIGPIPE, the reader of the
// output gone), on Windows the console's Ctrl-C, Ctrl-Break and close
// events. While they are held, the first one does not end the process: it is
// kept, and the passes over the drive poll for it where they poll for a key,
// so that the run stops after the read at hand, writes and flushes what was
// read and saves the mapfile; then the process ends by that request. A
// second request ends the process at once (the terminal handed back first).
// Not part of the Windows API: both sides implement these with their own
// primitives (platform/posix, platform/win32), and the simulated platform of
// the tests does too.
#pragma once

// Windows: the status of a process ended by a console control event, the
// one the system gives a process that Ctrl-C ends (STATUS_CONTROL_C_EXIT).
#define STOP_SIGNAL_EXIT_CODE 0xC000013Au

// From now on, requests are held as above. Before this call (and after
// ReleaseStopSignals) they take their usual course: the process ends at once.
// A request that the parent chose to ignore (a SIGHUP under nohup) stays
// ignored.
void WINAPI HoldStopSignals(void);

// The request that came while they were held, 0 when none came: the signal's
// number on POSIX systems, the control event plus 1 on Windows.
DWORD WINAPI GetStopSignal(void);

// Ends the holding: a request from now on ends the process at once. Returns
// what GetStopSignal would have, in one step with the release, so that a
// request is either returned here or ends the process; the caller then ends
// the process with EndByStopSignal once it is done.
DWORD WINAPI ReleaseStopSignals(void);

// When a request was taken: hands the terminal back and ends the process by
// it (on POSIX systems the signal's default action, so that the parent sees
// the signal: a shell's status 128 + its number; on Windows the exit code
// STOP_SIGNAL_EXIT_CODE). Returns at once when none was taken. Standard
// output must be flushed before.
void WINAPI EndByStopSignal(void);
