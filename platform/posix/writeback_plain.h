// The plain writes of a WRITEBACK, made at once: direct where offset,
// length and memory suit the file system, else through the page cache and
// pushed out behind the caller. Internal to platform/posix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/writeback.h"

// Writes Count bytes at Offset. Only while no streamed write is in flight.
// True when all went in; false with errno saying why, *Done holding what
// went in.
bool WritePlain(WRITEBACK* State, const unsigned char* Bytes, size_t Count, uint64_t Offset,
                size_t* Done);

// The same through the page cache whatever the alignment (pushed out
// behind the caller).
bool WriteCached(WRITEBACK* State, const unsigned char* Bytes, size_t Count, uint64_t Offset,
                 size_t* Done);

// Sets or clears O_DIRECT on the descriptor; false with errno when it cannot
// be changed (then direct writes are off for good).
bool SetDirect(WRITEBACK* State, bool On);

// After a sync: every range pushed out is clean; drops it from the cache.
void DropPushedRanges(WRITEBACK* State);

// Before the descriptor closes: starts the writeback of what was written
// through the cache and not pushed yet.
void StartLastPush(WRITEBACK* State);
