#pragma once

// What a saved run's mapfile adds to its log. A resumed run reads only what
// earlier runs left, so its log alone cannot show the cylinders those runs
// read: the mapfile (as it is now) can. Its heading also says why a run
// stopped where the log reads the same for a key and a signal.

#include <cstdint>
#include <cstdio>
#include <string>

#include "record/mapfile_text.h"

struct _SURFACE;

// A mapfile read back, with the words of spinchk's heading on what the run
// was doing at its last save ("Stopped by a signal", "Finished", ...);
// empty for a mapfile of another program.
typedef struct _MAPFILE_READ {
  MAPFILE_CONTENTS Map;
  std::string Phase;
} MAPFILE_READ;

// Reads a mapfile as a stream (at most a line of it held). Returns 1, or 0
// with *Error set ("line N: ..." or a read error).
int ReadMapfileStream(FILE* File, MAPFILE_READ* Read, std::string* Error);

// The same from a text in memory (for tests).
int ReadMapfileText(const std::string& Text, MAPFILE_READ* Read, std::string* Error);

typedef enum _EARLIER_STATE {
  EARLIER_NOT_ASKED = 0,  // a fresh run's log holds the whole run; no mapfile used
  EARLIER_SHOWN,          // the mapfile fits the log: what earlier runs read is drawn
  EARLIER_NO_MAPFILE,     // resumed, and its mapfile was not found or could not be read
  EARLIER_NOT_FITTING,    // resumed, and the mapfile found does not fit the log
} EARLIER_STATE;

typedef struct _EARLIER_RUNS {
  EARLIER_STATE State;
  std::string MapfileName;  // the mapfile looked for or used, as shown
  std::string Why;          // EARLIER_NO_MAPFILE, EARLIER_NOT_FITTING: why not
  std::string Phase;        // the mapfile's words on how the run ended, where it fits
  uint64_t Cylinders;       // cylinders the log did not read that earlier runs did
  uint64_t Failed;          // of them, those with sectors the image lacks
} EARLIER_RUNS;

// Checks Read against the surface's log and, when it fits, takes from it
// the cylinders the log does not show (a resumed run's) and what the image
// now holds of the log's own failed reads. Sets Surface->Earlier.
// Returns 1 when it fits; 0 with Earlier.State EARLIER_NOT_FITTING and
// Earlier.Why set when it does not (the surface is then unchanged).
int ApplyMapfile(struct _SURFACE* Surface, const MAPFILE_READ& Read, const std::string& Name);

// How the scan stopped, in a few words ("by a key", "by a signal", "by a key
// or a signal" where nothing tells).
std::string ScanStopWords(const struct _SURFACE* Surface);
// How the rescue ended early, or "" when it did not.
std::string RescueStopWords(const struct _SURFACE* Surface);

// The mapfile's part of the picture: for a resumed run what earlier runs
// read, for a stopped scan whether a key or a signal stopped it (then
// figures again). Given is the mapfile named on the command line (empty
// for none); else the log's mapfile line names it, looked for beside the
// log (LogName; "-" for standard input), then in the current directory.
// A given mapfile that cannot be read or does not fit is an error: returns
// 0 with *Error set. One found by the log's line only says so in
// Surface->Earlier (a resumed run's picture shows it).
int AddMapfile(struct _SURFACE* Surface, const std::string& LogName, const std::string& Given,
               std::string* Error);
