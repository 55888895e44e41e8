// The layer's thread and event objects behind their HANDLEs. Internal to
// platform/posix.
#pragma once

#include "platform/posix/api.h"

// Closes Handle when it is a thread or an event of this layer (a thread is
// waited for first, as a handle's close on Windows would not end it but this
// layer has nothing else to keep it by). False when it is neither.
bool CloseThreadObject(HANDLE Handle);
