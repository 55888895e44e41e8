#include "console/dump_file.h"
#include "console/listing.h"
#include "console/main_state.h"
#include "console/mapfile_hooks.h"
#include "console/rescue.h"
#include "console/scan.h"
#include "drive/drive_info.h"
#include "console/output.h"
#include "log/lines.h"

namespace {

// The run itself; returns the exit status.
int Run(int argc, char** argv) {
  MAIN_STATE State;
  InitMainState(&State);
  DUMP_FILE Dump;
  InitDumpFile(&Dump);
  MAPFILE Map;
  InitMapfile(&Map);
  QueryPerformanceFrequency(&State.Frequency);

  if (argc < 2) {
    PrintUsageAndDrives();
    return 1;
  }

  char DevicePath[] = "\\\\.\\Z:";
  char RootPath[] = "Z:\\";
  char Letter = argv[1][0];
  if (Letter != '\0') {
    DevicePath[4] = Letter;
    RootPath[0] = Letter;
    State.DriveKind = GetDriveTypeA(RootPath);
    PrintText(CheckingLine(Letter, DevicePath));
  }
  if (argc >= 3) OpenDumpFile(&Dump, argv[2]);

  DRIVE_INFO* Drive = NULL;
  OPEN_STATUS Opened = OpenDrive(Letter, &Drive);
  if (Opened == DRIVE_NO_MEMORY) PrintText(NoMemoryForDriveLine());
  if (Opened != DRIVE_OPENED) return 1;
  OpenMapfile(&Map, &Dump, argc, argv);

  SCAN Scan;
  if (!ScanDrive(&Scan, Drive, &Dump, &State)) {
    FreeMapfile(&Map);
    return 1;
  }
  MapfileAfterScan(Dump.Map, &Scan);
  RESCUE_SUMMARY Rescue;
  RescueFailedCylinders(&Scan, &Rescue, MapRescuedCylinder, Dump.Map);
  MapfileAfterRescue(Dump.Map, &Rescue);
  int Status = EndScan(&Scan);
  FreeMapfile(&Map);
  // A run asked for an image that it could not write is no success, even
  // though the scan itself ran.
  return Dump.bOpenFailed ? 1 : Status;
}

}  // namespace

int main(int argc, char** argv) {
  int Status = Run(argc, argv);
  // Output that did not arrive (a full device, say) fails the run, and says
  // so where it can still be seen.
  return FinishOutput() ? Status : 1;
}
