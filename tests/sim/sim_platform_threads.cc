// The simulation has one thread: a thread or an event cannot be had, so the
// core's writer thread never starts and its callers write at once, in the
// order the call log shows.
#include "sim_platform_state.h"

using namespace sim;
using namespace sim::impl;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) {
  SetError(kErrorNotSupported);
  return nullptr;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  SetError(kErrorNotSupported);
  return nullptr;
}

BOOL WINAPI SetEvent(HANDLE) {
  SetError(kErrorInvalidHandle);
  return FALSE;
}

DWORD WINAPI WaitForSingleObject(HANDLE, DWORD) {
  SetError(kErrorInvalidHandle);
  return WAIT_FAILED;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->Lock = nullptr;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION) {}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION) {}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION) {}
