#include "console/run.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "console/drive_argument.h"
#include "print/last_error.h"
#include "console/listing.h"
#include "console/options.h"
#include "print/output.h"
#include "drive/drive_identity.h"
#include "image/mapfile_resume.h"
#include "log/lines.h"
#include "log/mapfile_lines.h"
#include "passes/rescue.h"
#include "passes/scan.h"
#include "record/map_record.h"

namespace {

// The end of a run whose scan ran: the image made durable, the buffer and
// the drive released, and unless a key or a stop request stopped the run the
// exit prompt. From the prompt on there is nothing left to settle: a request
// ends the process at once. Returns 0, or 1 when the image is incomplete or
// its mapfile could not be saved.
int EndRun(DRIVE_INFO* Drive, DUMP_FILE* Dump, const MAPFILE* Map, SCAN_PLAN* Plan,
           const SCAN_TOTALS* Totals) {
  int bImageComplete = FinishDumpFile(Dump);
  int bMapfileSaved = ReportMapfileSaves(Map);
  FreeScanPlan(Plan);
  CloseDrive(Drive);
  if (ReleaseStopSignals() == 0 && !Totals->bAborted) {
    PrintText(ExitPromptLine());
    _getch();
  }
  return bImageComplete && bMapfileSaved ? 0 : 1;
}

// The identity of a disk device as the image, as a drive's is told, with
// its size: "SERIAL, from byte N, SIZE bytes". 0 for any other image, or a
// disk that tells no serial.
int QueryImageIdentity(DUMP_FILE* Dump, char* Identity) {
  Identity[0] = '\0';
  if (Dump->hDumpFile == INVALID_HANDLE_VALUE ||
      GetImageKind(Dump->hDumpFile) != IMAGE_KIND_DEVICE)
    return 0;
  DRIVE_INFO Target;
  memset(&Target, 0, sizeof(Target));
  Target.hDevice = Dump->hDumpFile;
  Target.bIsNT = 1;
  if (!QueryDriveIdentity(&Target, Identity)) return 0;
  LONG High = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD Low = SetFilePointer(Dump->hDumpFile, 0, &High, FILE_END);
  if (Low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return 1;
  SetFilePointer(Dump->hDumpFile, 0, NULL, FILE_BEGIN);
  size_t Used = strlen(Identity);
  snprintf(Identity + Used, kDriveIdentitySize - Used, ", %" PRIu64 " bytes",
           ((uint64_t)(uint32_t)High << 32) | Low);
  return 1;
}

}  // namespace

void PrintOpenReport(OPEN_STATUS Status, const OPEN_REPORT* Report) {
  const char* Path = Report->DevicePath;
  if (Status == DRIVE_NO_MEMORY) PrintText(NoMemoryForDriveLine());
  if (Report->bPartitionQueryFailed) PrintText(PartitionQueryFailedLine());
  switch (Report->Failure) {
    case OPEN_FAILED_NOTHING:
      break;
    case OPEN_FAILED_DEVICE:
      PrintWithError(Report->Error, DriveNotOpenedLine(Path).c_str());
      break;
    case OPEN_FAILED_GEOMETRY:
      PrintWithError(Report->Error, NoGeometryLine(Path).c_str());
      break;
    case OPEN_FAILED_BOOT_SECTOR:
      PrintText(BootSectorUnreadableLine());
      break;
    case OPEN_FAILED_ZERO_SIZE:
      PrintText(ZeroSizeLine());
      break;
    case OPEN_FAILED_CYLINDER_SIZE:
      PrintText(UnusableGeometryLine(Path));
      break;
  }
}

int RunOpenedDrive(DRIVE_INFO* Drive, DUMP_FILE* Dump, MAPFILE* Map, const MAIN_STATE* State) {
  // The run's one state, the sectors of the plan. Without memory for it no
  // mapfile can be kept: the old one stays and is not replaced; the scan
  // still runs. A mapfile found beside the image is read into it before
  // anything is read or written, and one that does not fit ends the run.
  MAP_RECORD Record;
  int64_t TotalSectors =
      Drive->BytesPerSector ? Drive->TotalBytes / (int64_t)Drive->BytesPerSector : 0;
  int bRecord = InitMapRecord(&Record, TotalSectors, Drive->BytesPerSector);
  RESUME_RESULT Resume =
      bRecord ? ResumeFromMapfile(Map, Dump, Drive->TotalBytes, &Record) : RESUME_FRESH;
  if (Resume == RESUME_REFUSED) {
    CloseDrive(Drive);
    FreeMapfile(Map);
    FreeMapRecord(&Record);
    return 1;
  }
  // Only now that the mapfile fits is a new image made.
  if (Dump->bCreateLater && !CreateLateDumpFile(Dump)) FreeMapfile(Map);
  if (Resume == RESUME_LOADED && Dump->bPreSize) {
    // The pre-size could cut or zero what the image holds.
    Dump->bPreSize = 0;
    PrintText(PreSizeSkippedLine());
  }
  // From here on what is read is kept: an ending signal stops the run after
  // the read at hand, as a key does, and ends the process once all is saved.
  HoldStopSignals();
  SCAN_PLAN Plan;
  if (!PlanDriveScan(State->DriveKind, Drive, &Plan)) {
    CloseDrive(Drive);
    FreeMapfile(Map);
    FreeMapRecord(&Record);
    return 1;
  }
  if (bRecord) StartMapfile(Map, &Record, State->Frequency.QuadPart);

  DRIVE_RUN Run = {Drive,     &Plan,     &Record, Dump, Map, State->DriveKind,
                   State->Frequency.QuadPart, Resume == RESUME_LOADED};
  SCAN_TOTALS Totals;
  ScanDrive(&Run, &Totals);
  RESCUE_SUMMARY Rescue;
  RescueFailedCylinders(&Run, &Totals, State->Retries, &Rescue);
  int Status = EndRun(Drive, Dump, Map, &Plan, &Totals);
  FreeMapfile(Map);
  FreeMapRecord(&Record);
  return Status;
}

namespace {

// The run itself; returns the exit status. argc and argv: the drive and
// what follows it, after the options (argv[0] is not looked at); the mapfile
// names the whole command line, FullArgc and FullArgv. Retries: passes of
// the rescue over the unreadable sectors.
int Run(int argc, char** argv, int FullArgc, char** FullArgv, uint32_t Retries) {
  MAIN_STATE State;
  InitMainState(&State);
  DUMP_FILE Dump;
  InitDumpFile(&Dump);
  MAPFILE Map;
  InitMapfile(&Map);
  QueryPerformanceFrequency(&State.Frequency);

  State.Retries = Retries;
  if (argc < 2) {
    PrintUsageAndDrives();
    return 1;
  }

  DRIVE_ARGUMENT Named;
  if (!NameDrive(argv[1], &State, &Named)) return 1;
  if (argc >= 3 && !AllowDumpFile(&Named, argv[2])) return 1;
  if (argc >= 3) OpenDumpFile(&Dump, argv[2]);

  DRIVE_INFO* Drive = NULL;
  OPEN_REPORT Report;
  OPEN_STATUS Opened = OpenNamedDrive(&Named, &Drive, &Report);
  PrintOpenReport(Opened, &Report);
  if (Opened != DRIVE_OPENED) return 1;
  if (OpenMapfile(&Map, &Dump, FullArgc, FullArgv)) {
    char Identity[kDriveIdentitySize];
    if (QueryDriveIdentity(Drive, Identity)) SetMapfileIdentity(&Map, Identity);
    if (QueryImageIdentity(&Dump, Identity)) SetMapfileImageIdentity(&Map, Identity);
  }

  int Status = RunOpenedDrive(Drive, &Dump, &Map, &State);
  // A run asked for an image that it could not write is no success, even
  // though the scan itself ran.
  return Dump.bOpenFailed ? 1 : Status;
}

}  // namespace

int RunSpinchk(int argc, char** argv) {
  // Options come before the drive; past them the arguments are as ever,
  // the drive first.
  OPTIONS Options;
  ParseOptions(argc, argv, !PLATFORM_DEVICE_PATHS, &Options);
  int Skipped = Options.First - 1;
  int Status = Options.Asked != OPTIONS_RUN
                   ? AnswerOptions(&Options)
                   : Run(argc - Skipped, argv + Skipped, argc, argv, Options.Retries);
  // Output that did not arrive (a full device, say) fails the run, and says
  // so where it can still be seen. A run stopped by an ending signal ends by
  // it, now that all is saved; a pipe whose reader went with the signal
  // (Ctrl-C on `spinchk | tee`) or was the request itself is then no news.
  if (!FinishOutput(GetStopSignal() != 0)) Status = 1;
  EndByStopSignal();
  return Status;
}
