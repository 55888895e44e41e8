// Whole transfers on a descriptor: a partial transfer or a signal goes on
// with the rest. Internal to platform/posix.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads Count bytes at Offset (Positioned: pread there; else in stream
// order). A read stops early only at the end of a file's data. A block
// device's reads are clipped to its size beforehand, so one that comes up
// short there means the device shrank: that fails with ENXIO, lest missing
// data pass for read. True when done; false with errno saying why. *Done
// holds what was moved either way.
bool ReadAll(int Fd, bool Positioned, bool IsBlockDevice, unsigned char* Buffer, size_t Count,
             uint64_t Offset, size_t* Done);

// Writes Count bytes at Offset, as ReadAll reads; a file that takes nothing
// more is full (ENOSPC).
bool WriteAll(int Fd, bool Positioned, const unsigned char* Buffer, size_t Count,
              uint64_t Offset, size_t* Done);
