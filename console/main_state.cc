/*
 * Sets a run's defaults; DriveKind stays DRIVE_CDROM until a drive is queried.
 */
#include "console/main_state.h"

void InitMainState(MAIN_STATE* State) {
  State->DriveKind = DRIVE_CDROM;
  State->Frequency.QuadPart = 0;
  State->Retries = 0;
}
