// A mapfile read back into a map record, for a run that goes on from it: the
// blocks in bytes (this tool's, or any of GNU ddrescue) turned into sectors,
// and the drive identity that this tool writes into the heading.
#pragma once

#include <cstdint>
#include <string>

#include "record/map_record.h"
#include "record/mapfile_text.h"

// Where the mapfile's blocks end: the drive size they cover (0 for none).
int64_t MapfileExtent(const MAPFILE_CONTENTS& Contents);

// The end of the last '+' byte of the mapfile (0 when none): what the image
// must hold at the least.
int64_t MapfileFinishedEnd(const MAPFILE_CONTENTS& Contents);

// Marks Record (covering the drive, all '?') with the blocks of Contents. A
// sector that the blocks do not give one status is given the least advanced
// of the statuses of its bytes ('?', '*', '/', '-', '+' in that order), so
// that it is never claimed '+' unless all its bytes are; bytes before the
// first block are '?'; a last partial sector of the drive is the record's
// own. Returns 1, or 0 when the record ran out of memory (it is then
// partly marked and must not be used).
int LoadMapRecord(const MAPFILE_CONTENTS& Contents, MAP_RECORD* Record);

// The same block by block, as a mapfile is read, so that its blocks need not
// be held beside the record: StartMapLoad, then LoadMapBlock for each block
// in order (contiguous, as the parser checks), then FinishMapLoad, which
// returns 1, or 0 when the record ran out of memory on the way.
typedef struct _MAP_LOADER {
  MAP_RECORD* Record;
  int64_t Edge;    // a sector that a block begins or ends inside, or -1
  char EdgeStatus;  // the lowest status of its bytes so far
  bool bFirst;     // no block yet
  bool bOk;
  bool bExact;     // every block so far begins and ends on a sector's edge
  int64_t End;     // where the blocks so far end
  int64_t FinishedEnd;  // the end of the last '+' block so far (0: none)
} MAP_LOADER;

void StartMapLoad(MAP_LOADER* Loader, MAP_RECORD* Record);
void LoadMapBlock(MAP_LOADER* Loader, const MAP_BLOCK& Block);
int FinishMapLoad(MAP_LOADER* Loader);

// After FinishMapLoad: whether the record says exactly what the blocks say,
// byte for byte (every block on sectors' edges, from 0 to the record's
// extent), so that the mapfile read is a true snapshot of the record as
// loaded.
bool MapLoadExact(const MAP_LOADER* Loader);

// The drive identity of the heading ("# Drive: TEXT"), before the status
// line; false when the mapfile has none (ddrescue's own, or a drive that
// reported none).
bool MapfileDriveIdentity(const std::string& Text, std::string* Identity);

// The identity of a disk device as the image ("# Image: TEXT"), the same
// way; false when the image was no disk device or told none.
bool MapfileImageIdentity(const std::string& Text, std::string* Identity);
