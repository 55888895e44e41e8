#include "console/listing.h"

#include <cstdio>

#include "console/drive_type_name.h"

void PrintUsageAndDrives(void) {
  char RootPath[] = "Z:\\";
  char DosDeviceName[] = "Z:";
  char TargetPath[100];
  BOOL bFixedSeen = 0;
  BOOL bRemoteSeen = 0;

  printf("Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n");
  for (char Letter = 'A'; Letter <= 'Z'; Letter++) {
    const char* Marker = "";
    RootPath[0] = Letter;
    DWORD DriveKind = GetDriveTypeA(RootPath);
    if (DriveKind == DRIVE_NO_ROOT_DIR) continue;
    if (DriveKind == DRIVE_REMOTE) {
      Marker = "**";
      bRemoteSeen = 1;
    } else if (DriveKind == DRIVE_FIXED) {
      Marker = "*";
      bFixedSeen = 1;
    }
    DosDeviceName[0] = Letter;
    TargetPath[0] = '\0';
    // A failed query shows empty parentheses rather than stale text.
    if (QueryDosDeviceA(DosDeviceName, TargetPath, sizeof(TargetPath)) == 0) TargetPath[0] = '\0';
    TargetPath[sizeof(TargetPath) - 1] = '\0';
    printf("%c: - %8s %s (%s)\n", Letter, DriveTypeName(DriveKind), Marker, TargetPath);
  }
  if (bFixedSeen)
    printf("*  Hard drives require administrative rights to test except on Windows 9x or Me\n");
  if (bRemoteSeen) printf("** Remote drives can't be tested\n");
  printf("If you specify a dumpfile, an image of the disk will be written to it\n");
}
