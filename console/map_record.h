// What the image holds, by byte range of the drive: the record behind the
// mapfile. Every byte from 0 to Extent has one status (log/mapfile.h: '?'
// not read yet, '*' failed cylinder, '/' untried sector of a failed track,
// '-' unreadable sector, '+' in the image). Ranges of one status are kept as
// one block, so the record grows only with the number of changes of status
// along the drive: 16 bytes per block, about 4 MB for a 2 TB drive on which
// every other cylinder failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/mapfile.h"

// Where a block begins; it ends where the next one begins, the last one at
// the record's Extent.
typedef struct _MAP_MARK {
  int64_t Position;
  char Status;
} MAP_MARK;

typedef struct _MAP_RECORD {
  MAP_MARK* Marks;   // Count marks: Marks[0] at 0, ascending, no two adjacent of one status
  size_t Count;
  size_t Capacity;
  int64_t Extent;    // bytes covered; never negative
} MAP_RECORD;

// A record of Extent bytes, all '?'. Returns 1, or 0 when there is no memory
// for it (the record is then empty, with Extent 0).
int InitMapRecord(MAP_RECORD* Record, int64_t Extent);

// Gives Size bytes from Position the status Status, clipped to the record
// (Position never negative; a range past the Extent changes nothing there).
// Returns 1, or 0 when the change needed memory that was not there: the
// record is then unchanged. Leaving a range at its older status never claims
// more than the image holds, as no range ever goes back from '+'.
int SetMapRange(MAP_RECORD* Record, int64_t Position, int64_t Size, char Status);

// Block Index (below Record->Count) as position, size and status.
MAP_BLOCK GetMapBlock(const MAP_RECORD* Record, size_t Index);

// Frees the blocks; the record is empty afterwards.
void FreeMapRecord(MAP_RECORD* Record);
