// The layer's last error, as its calls set it. Internal to platform/posix.
#pragma once

#include <cerrno>
#include <string>

#include "platform/posix/api.h"

// The layer's own refusal to open the drive, or to make the image, where
// writing the image would write to the drive: EBUSY, the drive being busy
// as the run's source, so that the code is one a user can look up. The
// refusal's own text (SetLastErrorWithText) says what and why.
const DWORD ERROR_IMAGE_OVER_DRIVE = EBUSY;

// Records errno-style Code as the last error; returns it for convenience.
DWORD SetLastErrorFromErrno(int Code);

// Records Code as the last error, with Text (no line end) as what
// FormatMessageA gives for it for as long as the last error stays so: a
// failure whose reason names what it was about.
void SetLastErrorWithText(DWORD Code, const std::string& Text);

// Records Code as the last error and returns FALSE: the end of a failed call.
BOOL Fail(int Code);
