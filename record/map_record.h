// The map record: the state of one run over a drive, sector by sector, with
// GNU ddrescue's block statuses and meanings, so that a mapfile is a plain
// snapshot of it (record/mapfile_text.h). Every pass reads it for what is
// left and marks what it did:
//
//   '?' not tried yet
//   '*' a read over it failed (the scan's failed cylinders); not yet tried
//       by smaller reads
//   '/' tried by track, not yet by sector
//   '-' its own one-sector read failed
//   '+' read, and in the image once its write returned (in a run without an
//       image: read)
//
// Platform-free, the standard library only. Positions and counts are in
// sectors of SectorSize bytes (1 for a record of bytes); a record covers
// sectors 0 to Extent - 1.
//
// The one rule that keeps a mapfile true: a sector never goes back from '+'
// by MarkMapRange, so a late mark of a wider range (a failed cylinder around
// sectors already read) cannot take back what the image holds. Only
// ForceMapRange changes a '+', for a caller that knows the image lost it.
//
// Memory: neighbours of equal status are one block, so the record holds one
// MAP_MARK (16 bytes) per change of status along the drive, and its array at
// most twice that (a mapfile of 1,000,000 blocks: 16.8 MB, in one array
// that grows without a copy): a 2 TB drive on which every other cylinder failed (about
// 243,000 changes) takes under 8 MB; one that reads well throughout, 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Block statuses.
const char kMapNonTried = '?';
const char kMapNonTrimmed = '*';
const char kMapNonScraped = '/';
const char kMapBadSector = '-';
const char kMapFinished = '+';

// Whether C is one of the five block statuses.
bool IsMapBlockStatus(char C);

// Where a block begins; it ends where the next one begins, the last one at
// the record's Extent.
typedef struct _MAP_MARK {
  int64_t Sector;
  char Status;
} MAP_MARK;

typedef struct _MAP_RECORD {
  MAP_MARK* Marks;      // Count marks: Marks[0] at 0, ascending, no two adjacent of one status
  size_t Count;
  size_t Capacity;
  int64_t Extent;       // sectors covered; never negative
  uint32_t SectorSize;  // bytes per sector, for the byte forms below
  uint64_t Changes;     // how many marks changed a status so far: equal counts, equal records
} MAP_RECORD;

// Sectors First to First + Count - 1 (Count at least 1 when found).
typedef struct _MAP_RANGE {
  int64_t First;
  int64_t Count;
} MAP_RANGE;

// One block in bytes: Size bytes from Position, all with one status.
typedef struct _MAP_BLOCK {
  int64_t Position;  // never negative
  int64_t Size;      // at least 1; Position + Size never overflows
  char Status;
} MAP_BLOCK;

// A record of Extent sectors of SectorSize bytes, all '?'. Extent x
// SectorSize must fit in 64 bits. Returns 1, or 0 when there is no memory
// for it (the record is then empty, with Extent 0).
int InitMapRecord(MAP_RECORD* Record, int64_t Extent, uint32_t SectorSize);

// Frees the blocks; the record is empty afterwards (Extent 0).
void FreeMapRecord(MAP_RECORD* Record);

// Gives Count sectors from First the status Status, clipped to the record
// (First never negative), except those that are '+': they stay. Returns 1,
// or 0 when a change needed memory that was not there; the parts before it
// are marked then, the rest keeps its older status (which never claims more
// than the image holds).
int MarkMapRange(MAP_RECORD* Record, int64_t First, int64_t Count, char Status);

// MarkMapRange that changes '+' sectors too: for a caller that knows they
// are no longer what the record says. Returns 0 (record unchanged) when
// there is no memory for the change.
int ForceMapRange(MAP_RECORD* Record, int64_t First, int64_t Count, char Status);

// The status of Sector; '\0' outside the record.
char MapStatusAt(const MAP_RECORD* Record, int64_t Sector);

// The first maximal run of sectors whose statuses are all in Statuses (a
// zero-ended list, e.g. "*" or "*/") that ends after From, begun no earlier
// than From; with Limit (not negative) it ends no later than Limit. Returns 1
// and fills *Range, or 0 when there is none.
int FindMapRange(const MAP_RECORD* Record, int64_t From, const char* Statuses, MAP_RANGE* Range);
int FindMapRangeUpTo(const MAP_RECORD* Record, int64_t From, int64_t Limit, const char* Statuses,
                     MAP_RANGE* Range);

// The same walking backward: the last such run that begins before Before,
// ending no later than Before.
int FindMapRangeBackward(const MAP_RECORD* Record, int64_t Before, const char* Statuses,
                         MAP_RANGE* Range);

// Sectors of First to First + Count - 1 whose status is in Statuses.
int64_t CountMapSectors(const MAP_RECORD* Record, int64_t First, int64_t Count,
                        const char* Statuses);
// The same over the whole record.
int64_t CountMapStatus(const MAP_RECORD* Record, const char* Statuses);

// The units of Unit sectors (cylinders, say: unit k holds sectors k x Unit
// to k x Unit + Unit - 1) that hold at least one sector with a status in
// Statuses.
uint64_t CountMapUnits(const MAP_RECORD* Record, int64_t Unit, const char* Statuses);

// Block Index (below Record->Count) in bytes, for a snapshot in ddrescue's
// text form.
MAP_BLOCK GetMapBlock(const MAP_RECORD* Record, size_t Index);
