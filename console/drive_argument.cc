/*
 * Turns the drive argument into a DRIVE_ARGUMENT, then uses that record to vet the dump file and
 * to open the drive. NameDrive must succeed first, since the other two functions read what it
 * filled in. A non-null Path selects the path route in both; otherwise Letter counts.
 */
#include "console/drive_argument.h"

#include <cstring>
#include <string>

#include "print/last_error.h"
#include "print/output.h"
#include "log/lines.h"

int NameDrive(const char* Argument, MAIN_STATE* State, DRIVE_ARGUMENT* Drive) {
  // Six characters and the terminator fill DevicePath exactly; index 4 is the letter replaced
  // below.
  strcpy(Drive->DevicePath, "\\\\.\\Z:");
  Drive->Letter = Argument[0];
  Drive->Path = NULL;
  // No drive letter is "/": where device paths are taken, such an argument
  // is one; where they are not, it is refused rather than opened as "/:".
  if (Argument[0] == '/' && Argument[1] != '\0' && !PLATFORM_DEVICE_PATHS) {
    PrintErrorText(BadOptionText("spinchk", NoDevicePathsError(Argument).c_str()));
    return 0;
  }
  if (Argument[0] == '/' && PLATFORM_DEVICE_PATHS) {
    // Only the pointer is kept, so Argument must outlive Drive.
    Drive->Path = Argument;
    State->DriveKind = GetDriveTypeA(Argument);
    PrintText(CheckingPathLine(Argument));
    return 1;
  }
  // An empty argument leaves DriveKind as it was and still returns 1.
  if (Drive->Letter != '\0') {
    char RootPath[] = "Z:\\";
    Drive->DevicePath[4] = Drive->Letter;
    RootPath[0] = Drive->Letter;
    State->DriveKind = GetDriveTypeA(RootPath);
    PrintText(CheckingLine(Drive->Letter, Drive->DevicePath));
  }
  return 1;
}

int AllowDumpFile(const DRIVE_ARGUMENT* Drive, const char* DumpArgument) {
  const char* Name = DumpArgument[0] == '!' ? DumpArgument + 1 : DumpArgument;
  // Without a file name or a drive there is nothing to compare.
  if (Name[0] == '\0' || (Drive->Path == NULL && Drive->Letter == '\0')) return 1;
  std::string OpenName = Drive->Path != NULL ? DrivePathOpenName(Drive->Path) : Drive->DevicePath;
  if (!ImageOnDrive(OpenName.c_str(), Name)) return 1;
  const char* Shown = Drive->Path != NULL ? Drive->Path : Drive->DevicePath;
  PrintWithLastError(DriveNotOpenedLine(Shown).c_str());
  return 0;
}

OPEN_STATUS OpenNamedDrive(const DRIVE_ARGUMENT* Drive, DRIVE_INFO** Opened, OPEN_REPORT* Report) {
  if (Drive->Path != NULL) return OpenDriveAtPath(Drive->Path, Opened, Report);
  return OpenDrive(Drive->Letter, Opened, Report);
}
