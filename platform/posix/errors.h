// The layer's last error, as its calls set it. Internal to platform/posix.
#pragma once

#include "platform/posix/api.h"

// Records errno-style Code as the last error; returns it for convenience.
DWORD SetLastErrorFromErrno(int Code);

// Records Code as the last error and returns FALSE: the end of a failed call.
BOOL Fail(int Code);
