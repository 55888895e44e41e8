#include "console/drive_argument.h"
#include "console/dump_file.h"
#include "console/listing.h"
#include "console/options.h"
#include "console/main_state.h"
#include "console/mapfile_hooks.h"
#include "console/rescue.h"
#include "console/scan.h"
#include "drive/drive_info.h"
#include "console/output.h"
#include "log/lines.h"

namespace {

// The run itself; returns the exit status. argc and argv: the drive and
// what follows it, after the options (argv[0] is not looked at); the mapfile
// names the whole command line, FullArgc and FullArgv.
int Run(int argc, char** argv, int FullArgc, char** FullArgv) {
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

  DRIVE_ARGUMENT Named;
  if (!NameDrive(argv[1], &State, &Named)) return 1;
  if (argc >= 3 && !AllowDumpFile(&Named, argv[2])) return 1;
  if (argc >= 3) OpenDumpFile(&Dump, argv[2]);

  DRIVE_INFO* Drive = NULL;
  OPEN_STATUS Opened = OpenNamedDrive(&Named, &Drive);
  if (Opened == DRIVE_NO_MEMORY) PrintText(NoMemoryForDriveLine());
  if (Opened != DRIVE_OPENED) return 1;
  OpenMapfile(&Map, &Dump, FullArgc, FullArgv);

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
  // Options come before the drive; past them the arguments are as ever,
  // the drive first.
  OPTIONS Options;
  ParseOptions(argc, argv, !PLATFORM_DEVICE_PATHS, &Options);
  int Skipped = Options.First - 1;
  int Status = Options.Asked != OPTIONS_RUN
                   ? AnswerOptions(&Options)
                   : Run(argc - Skipped, argv + Skipped, argc, argv);
  // Output that did not arrive (a full device, say) fails the run, and says
  // so where it can still be seen.
  return FinishOutput() ? Status : 1;
}
