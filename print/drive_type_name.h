#pragma once

#include "platform/platform.h"

// Display name of a drive kind code; a constant text, valid for the whole run.
const char* DriveTypeName(DWORD DriveType);
