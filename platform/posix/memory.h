// Memory facts that other parts of the layer share. Internal to platform/posix.
#pragma once

#include <cstddef>

// The system's page size; 4096 should the system not say.
size_t PageSize();

// Length bytes of zero-filled anonymous memory on a 2 MiB boundary, in huge
// pages where the kernel has them; released with munmap(Base, Length).
// Null with errno on failure.
void* MapHugeAligned(size_t Length);
