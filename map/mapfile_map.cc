/*
 * Turns a parsed mapfile into an SVG picture, and separately into a text summary of the same
 * figures. Both start from one pass over the blocks that adds up bytes and areas per status and
 * finds the byte range covered. The picture is then built top to bottom into one body: header,
 * grid of cells, legend, each part taking the y at which it starts and returning the y where it
 * ends. A status character is turned into an index from 0 to 4, and that index ties the tables
 * together.
 */
#include "map/mapfile_map.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <vector>

#include "map/svg_out.h"

namespace {

// Enough cells to tell areas apart, few enough that each keeps its tooltip.
const uint64_t kMaxCells = 4096;
// Keeps a tiny map from being drawn as a few huge squares: a single cell still gives two columns,
// each of half the plot width without this cap.
const int kMaxCellSize = 32;

// The order here is the index used by kBadness, kClass, the names in StatusName and the Bytes and
// Areas arrays; a change of order must be made in all of them.
const char kStatuses[] = "+?*/-";
// A cell takes the colour of the worst status among its bytes: bad sectors,
// then failed areas not yet tried sector by sector, then untried bytes.
const int kBadness[5] = {0, 1, 3, 2, 4};
// These must match the class selectors in kStyle, or the cells and legend squares lose their
// colours.
const char* const kClass[5] = {"finished", "nontried", "nontrimmed", "nonscraped", "bad"};

const char kStyle[] =
    "text{font-family:Helvetica,Arial,sans-serif;font-size:12px;fill:#222}"
    ".h1{font-size:18px;font-weight:bold}.h2{font-size:14px;font-weight:bold}"
    ".finished{fill:#2ca02c}.nontried{fill:#c8c8c8}.nontrimmed{fill:#fc8d3c}"
    ".nonscraped{fill:#ffd92f}.bad{fill:#e41a1c}"
    "#cells rect{stroke:#fff;stroke-width:0.5}";

typedef struct _MAPFILE_CELL {
  int Worst;             // index of its worst status; -1 while empty
  long double Bytes[5];  // its bytes of each status
} MAPFILE_CELL;

std::string BytesText(long double Bytes) {
  char Text[64];
  snprintf(Text, sizeof(Text), "%.0Lf bytes", Bytes);
  return Bytes >= 1024 ? SizeLabel(Bytes) : std::string(Text);
}

// '+' has no case of its own: it reaches the default, as does any character not listed.
std::string PhaseText(char Status) {
  switch (Status) {
    case '?': return "copying non-tried blocks";
    case '*': return "trimming non-trimmed blocks";
    case '/': return "scraping non-scraped blocks";
    case '-': return "retrying bad sectors";
    case 'F': return "filling the blocks specified";
    case 'G': return "generating approximate mapfile";
    default: return "finished";
  }
}

int DrawMapHeader(SVG_OUT* Out, const MAPFILE_CONTENTS& Map, const MAPFILE_TOTALS& T,
                  const std::string& Name, int Top) {
  Put(Out, "<g id=\"header\"><text x=\"20\" y=\"%d\" class=\"h1\">Mapfile %s</text>", Top + 22,
      XmlText(Name).c_str());
  long double Extent = (long double)T.End - (long double)T.First;
  Put(Out, "<text x=\"20\" y=\"%d\">bytes %" PRId64 " to %" PRId64 " (%s) in %zu block(s); "
      "status: %s at %" PRId64 ", pass %d</text>", Top + 44, T.First, T.End,
      BytesText(Extent).c_str(), Map.Blocks.size(), PhaseText(Map.CurrentStatus).c_str(),
      Map.CurrentPosition, Map.CurrentPass);
  Put(Out, "</g>\n");
  return Top + 54;
}

int DrawMapCells(SVG_OUT* Out, const MAPFILE_CONTENTS& Map, const MAPFILE_TOTALS& T, int Top) {
  if (Map.Blocks.empty()) {
    Put(Out, "<g id=\"cells\"><text x=\"20\" y=\"%d\" class=\"h2\">Block map: the mapfile has "
        "no block</text></g>\n", Top + 16);
    return Top + 26;
  }
  // 64-bit arithmetic on the offsets from the first block: the extent of a
  // mapfile fits a signed 64-bit integer.
  uint64_t Extent = (uint64_t)(T.End - T.First);
  // Both divisions round up, so the cells cover the whole extent and never exceed kMaxCells. An
  // extent of 10000 bytes gives 3 bytes per cell and 3334 cells, the last holding a single byte.
  uint64_t PerCell = Extent / kMaxCells + (Extent % kMaxCells != 0);
  uint64_t Cells = Extent / PerCell + (Extent % PerCell != 0);
  // Twice the square root of the cell count makes the grid about four times as wide as it is high:
  // 3334 cells give 116 columns and 29 rows, 4096 give 128 and 32.
  int Columns = (int)std::min<double>(128, std::ceil(std::sqrt(4.0 * (double)Cells)));
  int Size = std::min(kMaxCellSize, kPlotWidth / Columns);
  int Rows = (int)((Cells + (uint64_t)Columns - 1) / (uint64_t)Columns);

  std::vector<MAPFILE_CELL> Grid((size_t)Cells, MAPFILE_CELL{-1, {0, 0, 0, 0, 0}});
  for (const MAP_BLOCK& B : Map.Blocks) {
    int S = StatusIndex(B.Status);
    uint64_t From = (uint64_t)(B.Position - T.First);
    uint64_t To = From + (uint64_t)B.Size;  // exclusive
    // Shares a block out over the cells it overlaps. With 3 bytes per cell, offsets 4 to 8
    // (exclusive) put 2 bytes in cell 1 and 2 in cell 2.
    for (uint64_t C = From / PerCell; C * PerCell < To && C < Cells; C++) {
      uint64_t Low = std::max(From, C * PerCell), High = std::min(To, (C + 1) * PerCell);
      MAPFILE_CELL& Cell = Grid[(size_t)C];
      Cell.Bytes[S] += (long double)(High - Low);
      // The test for -1 must come first, since Worst is used as an index right after it.
      if (Cell.Worst < 0 || kBadness[S] > kBadness[Cell.Worst]) Cell.Worst = S;
    }
  }

  Put(Out, "<g id=\"cells\"><text x=\"20\" y=\"%d\" class=\"h2\">Block map: %" PRIu64
      " cell(s) of %s, in position order (left to right, top to bottom), each in the colour of "
      "the worst status among its bytes</text>\n", Top + 16, Cells, BytesText(PerCell).c_str());
  int GridTop = Top + 26;
  // Rounded up so that at most 12 rows carry a label: 29 rows give a step of 3 and 10 labels.
  int LabelEvery = std::max(1, (Rows + 11) / 12);
  for (int Row = 0; Row < Rows; Row += LabelEvery) {
    long double At = (long double)T.First + (long double)Row * Columns * (long double)PerCell;
    Put(Out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", kPlotLeft - 6,
        GridTop + Row * Size + std::min(Size, 12), SizeLabel(At).c_str());
  }
  for (uint64_t C = 0; C < Cells; C++) {
    const MAPFILE_CELL& Cell = Grid[(size_t)C];
    std::string What;
    for (int S = 0; S < 5; S++) {
      if (Cell.Bytes[S] == 0) continue;
      What += (What.empty() ? "" : ", ") + std::string(StatusName(kStatuses[S])) + " " +
              BytesText(Cell.Bytes[S]);
    }
    uint64_t First = (uint64_t)T.First + C * PerCell;
    // The tooltip's range is inclusive, hence the - 1; the minimum cuts the last cell off at the
    // end of the extent.
    uint64_t Last = (uint64_t)T.First + std::min(Extent, (C + 1) * PerCell) - 1;
    Put(Out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"%s\"><title>bytes %"
        PRIu64 "-%" PRIu64 ": %s</title></rect>\n",
        kPlotLeft + (int)(C % (uint64_t)Columns) * Size,
        GridTop + (int)(C / (uint64_t)Columns) * Size, Size, Size,
        kClass[Cell.Worst < 0 ? 1 : Cell.Worst], First, Last, What.c_str());
  }
  Put(Out, "</g>\n");
  return GridTop + Rows * Size;
}

int DrawMapLegend(SVG_OUT* Out, const MAPFILE_TOTALS& T, int Top) {
  Put(Out, "<g id=\"legend\"><text x=\"20\" y=\"%d\" class=\"h2\">Bytes per status "
      "(MB = 1048576 bytes)</text>\n", Top + 16);
  for (int S = 0; S < 5; S++) {
    int X = 20 + (S % 3) * 320;
    int Y = Top + 28 + (S / 3) * 22;
    Put(Out, "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"14\" class=\"%s\"/>"
        "<text x=\"%d\" y=\"%d\">'%c' %s: %s in %" PRIu64 " area(s)</text>\n", X, Y, kClass[S],
        X + 20, Y + 12, kStatuses[S], StatusName(kStatuses[S]), BytesText(T.Bytes[S]).c_str(),
        T.Areas[S]);
  }
  Put(Out, "</g>\n");
  // Five statuses at three to a row fill two rows of 22.
  return Top + 28 + 2 * 22 + 6;
}

}  // namespace

int LooksLikeMapfile(int First) { return First == '#' || (First >= '0' && First <= '9'); }

int StatusIndex(char Status) {
  // strchr also finds the terminating NUL, which would give index 5, past the end of the tables;
  // so NUL is tested for and, like an unknown character, counts as non-tried.
  const char* At = strchr(kStatuses, Status);
  return At != nullptr && Status != '\0' ? (int)(At - kStatuses) : 1;
}

const char* StatusName(char Status) {
  static const char* const kNames[5] = {"finished", "non-tried", "non-trimmed", "non-scraped",
                                        "bad sector(s)"};
  return kNames[StatusIndex(Status)];
}

MAPFILE_TOTALS TotalsOf(const MAPFILE_CONTENTS& Map) {
  MAPFILE_TOTALS T = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, 0};
  for (const MAP_BLOCK& B : Map.Blocks) {
    T.Bytes[StatusIndex(B.Status)] += (long double)B.Size;
    T.Areas[StatusIndex(B.Status)]++;
  }
  // Relies on the blocks being in ascending position order. Without blocks, both ends stay 0.
  if (!Map.Blocks.empty()) {
    T.First = Map.Blocks.front().Position;
    T.End = Map.Blocks.back().Position + Map.Blocks.back().Size;
  }
  return T;
}

std::string RenderMapfileSvg(const MAPFILE_CONTENTS& Map, const std::string& Name) {
  MAPFILE_TOTALS T = TotalsOf(Map);
  SVG_OUT Body;
  int Y = DrawMapHeader(&Body, Map, T, Name, 0);
  Y = DrawMapCells(&Body, Map, T, Y + 10);
  Y = DrawMapLegend(&Body, T, Y + 6);
  return SvgDocument(Body, Y + 10, "Block map of " + Name, kStyle);
}

void PrintMapfileSummary(FILE* Out, const MAPFILE_CONTENTS& Map) {
  MAPFILE_TOTALS T = TotalsOf(Map);
  long double Extent = (long double)T.End - (long double)T.First;
  fprintf(Out, "Mapfile: %zu block(s) from byte %" PRId64 " to %" PRId64 "; status: %s at %"
          PRId64 "\n", Map.Blocks.size(), T.First, T.End, PhaseText(Map.CurrentStatus).c_str(),
          Map.CurrentPosition);
  // An extent of 0 prints 0 percent rather than dividing by it.
  for (int S = 0; S < 5; S++)
    fprintf(Out, "  %c %-14s %20.0Lf bytes in %12" PRIu64 " area(s) %7.2Lf %%\n", kStatuses[S],
            StatusName(kStatuses[S]), T.Bytes[S], T.Areas[S],
            Extent > 0 ? 100 * T.Bytes[S] / Extent : 0.0L);
}
