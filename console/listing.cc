/*
 * Probes the letters one by one and prints a line for each that has a root. Two flags remember
 * which markers were used, so a footnote appears only when a listed drive refers to it.
 */
#include "console/listing.h"

#include "print/drive_type_name.h"
#include "print/output.h"
#include "log/lines.h"

void PrintUsageAndDrives(void) {
  char RootPath[] = "Z:\\";
  char DosDeviceName[] = "Z:";
  char TargetPath[100];
  BOOL bFixedSeen = 0;
  BOOL bRemoteSeen = 0;

  PrintText(UsageLine());
  for (char Letter = 'A'; Letter <= 'Z'; Letter++) {
    const char* Marker = "";
    RootPath[0] = Letter;
    DWORD DriveKind = GetDriveTypeA(RootPath);
    if (DriveKind == DRIVE_NO_ROOT_DIR) continue;
    if (DriveKind == DRIVE_REMOTE) {
      Marker = kRemoteMarker;
      bRemoteSeen = 1;
    } else if (DriveKind == DRIVE_FIXED) {
      Marker = kFixedMarker;
      bFixedSeen = 1;
    }
    DosDeviceName[0] = Letter;
    TargetPath[0] = '\0';
    // A failed query shows empty parentheses rather than stale text.
    if (QueryDosDeviceA(DosDeviceName, TargetPath, sizeof(TargetPath)) == 0) TargetPath[0] = '\0';
    TargetPath[sizeof(TargetPath) - 1] = '\0';
    // QueryDosDeviceA may store several zero-terminated names in a row; passed on as a C string,
    // TargetPath shows just the first, the current mapping.
    PrintText(ListedDriveLine(Letter, DriveTypeName(DriveKind), Marker, TargetPath));
  }
  if (bFixedSeen)
    PrintText(FixedFootnoteLine());
  if (bRemoteSeen) PrintText(RemoteFootnoteLine());
  PrintText(DumpFileHintLine());
}
