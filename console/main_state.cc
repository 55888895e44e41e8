#include "console/main_state.h"

void InitMainState(MAIN_STATE* State) {
  State->hDumpFile = INVALID_HANDLE_VALUE;
  State->bPreSize = 0;
  State->bAborted = 0;
  State->DriveKind = DRIVE_CDROM;
  State->BadTracks = 0;
  State->Frequency.QuadPart = 0;
  State->DumpCylindersMissing = 0;
  State->bDumpWriteReported = 0;
}
