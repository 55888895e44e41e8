#pragma once

// The picture of a mapfile (record/mapfile_text.h): this tool's, or any GNU
// ddrescue's. The drive's bytes as a grid of cells in position order, each in
// the colour of the worst status among its bytes, with the bytes and areas of
// each status.

#include <cstdint>
#include <cstdio>
#include <string>

#include "record/mapfile_text.h"

// Whether a file whose first character other than a blank or a line end is
// First is a mapfile rather than a saved run: a mapfile begins with a
// comment or its status line, a saved run with a word.
int LooksLikeMapfile(int First);

// Bytes and areas (blocks) of each status, in the order '+', '?', '*', '/',
// '-'.
typedef struct _MAPFILE_TOTALS {
  long double Bytes[5];
  uint64_t Areas[5];
  int64_t First;  // the first block's position (0 for an empty mapfile)
  int64_t End;    // where the last block ends
} MAPFILE_TOTALS;

// The status's place in the order above, and its name.
int StatusIndex(char Status);
const char* StatusName(char Status);

MAPFILE_TOTALS TotalsOf(const MAPFILE_CONTENTS& Map);

// The whole picture, one self-contained SVG document; Name (the mapfile's
// file name) is shown in its header.
std::string RenderMapfileSvg(const MAPFILE_CONTENTS& Map, const std::string& Name);

// The status line and the totals, as text.
void PrintMapfileSummary(FILE* Out, const MAPFILE_CONTENTS& Map);
