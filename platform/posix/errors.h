// The layer's last error, as its calls set it. Internal to platform/posix.
#pragma once

#include <string>

#include "platform/posix/api.h"

// The layer's own refusal to open the drive while this process holds the
// image file open over it. Windows leaves codes with bit 29 set to
// applications, so this one is apart from every errno value.
const DWORD ERROR_IMAGE_OVER_DRIVE = 0x20000001;

// Records errno-style Code as the last error; returns it for convenience.
DWORD SetLastErrorFromErrno(int Code);

// Records Code as the last error, with Text (no line end) as what
// FormatMessageA gives for it for as long as the last error stays so: a
// failure whose reason names what it was about.
void SetLastErrorWithText(DWORD Code, const std::string& Text);

// Records Code as the last error and returns FALSE: the end of a failed call.
BOOL Fail(int Code);
