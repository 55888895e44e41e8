// The one header through which the core reaches the operating system: the
// real Windows API on Windows, the project's own layer everywhere else. Both
// sides give the same names, types and values, so nothing outside platform/
// needs to know which one it got.
#pragma once

#if defined(_WIN32)
#include "platform/win32/api.h"
#else
#include "platform/posix/api.h"
#endif

#include "platform/fresh_file.h"
#include "platform/stop_signals.h"
#include "platform/vwin32.h"
