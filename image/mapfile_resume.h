// Going on from the mapfile an earlier run left beside the image: NAME.map
// (this tool's, or any of GNU ddrescue) read into the run's record before
// anything is read or written, so that the passes read only what the image
// still lacks. A mapfile that does not fit the drive and the image is
// refused, and the run ends with both files as they were:
// - its blocks cover another size than the drive's;
// - it cannot be read or parsed (or is larger than kLargestMapfile);
// - it claims '+' bytes past the end of the image;
// - its heading names another drive than this one (a mapfile without a
//   drive, or a drive that names none, is taken on its size alone);
// - it claims '+' areas of an image that is a disk device: its mapfile lies
//   in the current directory, named after the node, and nothing tells the
//   disk that holds those areas from another one put at that node since.
// A NAME.map that is no regular file is not read at all (the run goes on as
// without one; its saves then fail and say so). A fresh start is: remove
// NAME.map.
#pragma once

#include <cstdint>

#include "image/dump_file.h"
#include "image/mapfile.h"
#include "record/map_record.h"

// Larger mapfiles are refused rather than read: 64 MiB is some two million
// blocks, far more than any drive's record this tool keeps.
const uint64_t kLargestMapfile = 64ull << 20;

typedef enum _RESUME_RESULT {
  RESUME_FRESH = 0,  // no mapfile named, or no NAME.map: the record stays all '?'
  RESUME_LOADED,     // the record holds NAME.map's blocks; the line saying so is printed
  RESUME_REFUSED,    // printed why; the run must end (status 1) before any read or write
} RESUME_RESULT;

// Reads Map's NAME.map, when it exists, into Record (covering the drive's
// TotalBytes, all '?'), after the checks above against Dump's image and the
// drive identity the mapfile was given (SetMapfileIdentity). Writes nothing.
// A mapfile that says exactly what the record then holds (blocks on whole
// sectors) is noted as such (NoteMapfileHoldsRecord): a run that changes
// nothing saves nothing.
RESUME_RESULT ResumeFromMapfile(MAPFILE* Map, DUMP_FILE* Dump, int64_t TotalBytes,
                                MAP_RECORD* Record);
