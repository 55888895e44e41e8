// Memory facts that other parts of the layer share. Internal to platform/posix.
#pragma once

#include <cstddef>

// The system's page size; 4096 should the system not say.
size_t PageSize();
