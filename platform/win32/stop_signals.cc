// Stop requests on Windows: the console's control events (Ctrl-C,
// Ctrl-Break, the console window closed, logoff, shutdown) through
// SetConsoleCtrlHandler. The system calls the handler on a thread of its
// own, so the run on the main thread only sees a flag.
//
// After a close, logoff or shutdown event the system ends the process as
// soon as the handler returns (and by force after its own limit, 5 seconds
// for a close on current systems): the handler waits there for the run to
// settle, so that the image is flushed and the mapfile saved within that
// time where the drive allows it.
#include "platform/platform.h"

namespace {

volatile LONG Holding = 0;
volatile LONG Request = 0;  // the first event + 1
HANDLE Settled = NULL;      // set once the run has settled

BOOL WINAPI OnConsoleControl(DWORD Event) {
  if (!Holding) return FALSE;  // the system's own handler ends the process
  if (InterlockedCompareExchange(&Request, (LONG)(Event + 1), 0) != 0) {
    // A second request: at once. The console needs nothing handed back.
    TerminateProcess(GetCurrentProcess(), STOP_SIGNAL_EXIT_CODE);
  }
  // Released while this handler ran: the run has settled and no longer
  // looks for a request.
  if (InterlockedCompareExchange(&Holding, 0, 0) == 0)
    TerminateProcess(GetCurrentProcess(), STOP_SIGNAL_EXIT_CODE);
  if (Event != CTRL_C_EVENT && Event != CTRL_BREAK_EVENT && Settled != NULL)
    WaitForSingleObject(Settled, INFINITE);
  return TRUE;
}

}  // namespace

void WINAPI HoldStopSignals(void) {
  if (Settled == NULL) Settled = CreateEventA(NULL, TRUE, FALSE, NULL);
  InterlockedExchange(&Holding, 1);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

DWORD WINAPI GetStopSignal(void) { return (DWORD)Request; }

DWORD WINAPI ReleaseStopSignals(void) {
  // A handler that sets its request after this sees the release and ends
  // the process itself; one before it is seen here.
  InterlockedExchange(&Holding, 0);
  return (DWORD)InterlockedCompareExchange(&Request, 0, 0);
}

void WINAPI EndByStopSignal(void) {
  if (Request == 0) return;
  if (Settled != NULL) SetEvent(Settled);
  ExitProcess(STOP_SIGNAL_EXIT_CODE);
}
