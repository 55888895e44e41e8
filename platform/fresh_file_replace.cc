// The end of every fresh file, written once over the operations that each
// side (and the simulated platform of the tests) provides: the same steps in
// the same order for the mapfile and for spinchk-map's picture.
#include "platform/platform.h"

namespace {

BOOL FailedAt(LPDWORD lpFailedStep, DWORD Step) {
  if (lpFailedStep != NULL) *lpFailedStep = Step;
  return FALSE;
}

}  // namespace

BOOL WINAPI ReplaceWithFreshFileA(HANDLE hFresh, LPCSTR lpFreshName, LPCSTR lpDestination,
                                  LPDWORD lpFailedStep) {
  BOOL Flushed = FlushFileBuffers(hFresh);
  DWORD Error = GetLastError();
  if (!CloseHandle(hFresh) && Flushed) return FailedAt(lpFailedStep, FRESH_STEP_WRITE);
  if (!Flushed) {
    SetLastError(Error);
    return FailedAt(lpFailedStep, FRESH_STEP_WRITE);
  }
  // Only a file (or nothing) is replaced: never a device, a FIFO or a
  // directory that has come to bear the name, nor the drive's own file.
  if (!CheckReplaceableA(lpDestination)) return FailedAt(lpFailedStep, FRESH_STEP_CHECK);
  if (MoveFileExA(lpFreshName, lpDestination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return TRUE;
  if (GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return FailedAt(lpFailedStep, FRESH_STEP_MOVE);
  DeleteFileA(lpDestination);
  if (MoveFileA(lpFreshName, lpDestination)) return TRUE;
  return FailedAt(lpFailedStep, FRESH_STEP_MOVE);
}
