/*
 * Passes the code, widened to uint32_t, on to DriveKindName.
 */
#include "print/drive_type_name.h"

#include "log/lines.h"

const char* DriveTypeName(DWORD DriveType) { return DriveKindName((uint32_t)DriveType); }
