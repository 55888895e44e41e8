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

// The drive identity of the heading ("# Drive: TEXT"), before the status
// line; false when the mapfile has none (ddrescue's own, or a drive that
// reported none).
bool MapfileDriveIdentity(const std::string& Text, std::string* Identity);

// The identity of a disk device as the image ("# Image: TEXT"), the same
// way; false when the image was no disk device or told none.
bool MapfileImageIdentity(const std::string& Text, std::string* Identity);
