// The block map: the drive as a grid of cells in sector order, left to right
// and top to bottom, each cell a run of cylinders in the colour of its worst
// read.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <vector>

#include "map/svg_out.h"

namespace {

// Enough cells to tell zones apart, few enough that each keeps its tooltip
// and the document stays small.
const uint64_t kMaxCells = 4096;
const int kMaxCellSize = 32;

typedef struct _CYLINDER_CELL {
  int Class;         // the worst class of its cylinders
  double Slowest;    // MB/s of its slowest good read; HUGE_VAL when none
  uint64_t Failed;   // its failed reads
  bool bBefore;      // earlier runs read some of its cylinders
  bool bNotThisRun;  // a resumed run read some of them not: earlier runs did
} CYLINDER_CELL;

}  // namespace

int DrawBlockMap(SVG_OUT* Out, const SURFACE* S, int Top) {
  const SCAN_LOG_GEOMETRY& G = S->Log.Geometry;
  uint64_t Reads = S->ReadsOfDrive;
  if (Reads == 0) {
    Put(Out, "<g id=\"cells\"><text x=\"20\" y=\"%d\" class=\"h2\">Block map: the drive has no "
        "sector to read</text></g>\n", Top + 16);
    return Top + 26;
  }
  uint64_t PerCell = (Reads + kMaxCells - 1) / kMaxCells;
  uint64_t Cells = (Reads + PerCell - 1) / PerCell;
  // About four times as wide as high, as the plots above it.
  int Columns = (int)std::min<double>(128, std::ceil(std::sqrt(4.0 * (double)Cells)));
  int Size = std::min(kMaxCellSize, kPlotWidth / Columns);
  int Rows = (int)((Cells + (uint64_t)Columns - 1) / (uint64_t)Columns);

  std::vector<CYLINDER_CELL> Grid((size_t)Cells, CYLINDER_CELL{kNotReached, HUGE_VAL, 0, false, false});
  for (uint64_t k = 0; k < S->Rates.size(); k++) {
    CYLINDER_CELL& Cell = Grid[(size_t)(k / PerCell)];
    int Class = ReadClass(S, k);
    Cell.Class = std::max(Cell.Class, Class);
    float Rate = S->Rates[k];
    if (Rate >= 0) Cell.Slowest = std::min(Cell.Slowest, MBPerSecond(Rate));
    if (Class >= kRescued) Cell.Failed++;
    if (IsBeforeRate(Rate)) Cell.bBefore = true;
    if (Rate == kEarlierRate) Cell.bNotThisRun = true;
  }

  Put(Out, "<g id=\"cells\"><text x=\"20\" y=\"%d\" class=\"h2\">Block map: %" PRIu64
      " cell(s) of %" PRIu64 " cylinder(s), in sector order (left to right, top to bottom), "
      "each in the colour of its worst read</text>\n", Top + 16, Cells, PerCell);
  int GridTop = Top + 26;
  int LabelEvery = std::max(1, (Rows + 11) / 12);
  for (int Row = 0; Row < Rows; Row += LabelEvery) {
    long double Position = ReadPosition(S, (uint64_t)Row * (uint64_t)Columns * PerCell);
    Put(Out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", kPlotLeft - 6,
        GridTop + Row * Size + std::min(Size, 12), SizeLabel(Position).c_str());
  }
  for (uint64_t c = 0; c < Cells; c++) {
    const CYLINDER_CELL& Cell = Grid[(size_t)c];
    uint64_t First = c * PerCell;
    uint64_t Last = std::min(Reads, First + PerCell) - 1;
    uint64_t FirstSector = First * G.SectorsPerRead;
    uint64_t LastSector = std::min<uint64_t>((Last + 1) * G.SectorsPerRead,
                                             std::max<uint64_t>((uint64_t)G.TotalSectors,
                                                                FirstSector + 1)) - 1;
    char Span[96];
    if (First == Last)
      snprintf(Span, sizeof(Span), "cylinder %" PRIu64, First);
    else
      snprintf(Span, sizeof(Span), "cylinders %" PRIu64 "-%" PRIu64, First, Last);
    std::string What;
    if (Cell.Class == kNotReached)
      What = Cell.bNotThisRun ? "an earlier run's, not shown without its mapfile" : "not reached";
    if (Cell.Class == kReadBefore) What = ClassLabel(kReadBefore);
    if (Cell.Slowest != HUGE_VAL)
      What = (First == Last ? "" : "slowest ") + Label(Cell.Slowest) + " MB/s";
    if (Cell.Failed != 0) {
      char Text[96];
      if (First == Last)
        snprintf(Text, sizeof(Text), "%s", ClassLabel(Cell.Class));
      else
        snprintf(Text, sizeof(Text), "%" PRIu64 " failed read(s), worst: %s", Cell.Failed,
                 ClassLabel(Cell.Class));
      What += (What.empty() ? "" : ", ") + std::string(Text);
    }
    if (What.empty()) What = ClassLabel(Cell.Class);
    if (Cell.bBefore && Cell.Class != kReadBefore) What += " (earlier runs read some)";
    Put(Out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"%s\"><title>%s (sectors %"
        PRIu64 "-%" PRIu64 "): %s</title></rect>\n",
        kPlotLeft + (int)(c % (uint64_t)Columns) * Size,
        GridTop + (int)(c / (uint64_t)Columns) * Size, Size, Size, ClassName(Cell.Class), Span,
        FirstSector, LastSector, What.c_str());
  }
  Put(Out, "</g>\n");
  return GridTop + Rows * Size;
}
