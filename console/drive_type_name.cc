/*
 * Maps a drive kind to a constant string that callers must not free; a kind without its own case
 * gets the default, never null.
 */
#include "console/drive_type_name.h"

const char* DriveTypeName(DWORD DriveType) {
  switch (DriveType) {
    case DRIVE_NO_ROOT_DIR: return "No Drive";
    case DRIVE_REMOVABLE: return "Removeable Disk";
    case DRIVE_FIXED: return "Hard Drive";
    case DRIVE_REMOTE: return "Remote Disk";
    case DRIVE_CDROM: return "CD-Rom";
    case DRIVE_RAMDISK: return "Ram Disk";
    default: return "Unknown Disk";
  }
}
