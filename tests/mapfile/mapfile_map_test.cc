// The picture of a mapfile: which colour each cell takes, and that any
// mapfile (one of ddrescue's that covers only part of a drive, one of a
// huge drive) draws.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "record/mapfile_text.h"
#include "map/mapfile_map.h"

namespace {

MAPFILE_CONTENTS Map(std::vector<MAP_BLOCK> Blocks, char Status = '+') {
  MAPFILE_CONTENTS M;
  M.CurrentPosition = 0;
  M.CurrentStatus = Status;
  M.CurrentPass = 1;
  M.Blocks = std::move(Blocks);
  return M;
}

// The class of every cell, in order.
std::vector<std::string> CellClasses(const std::string& Svg) {
  std::vector<std::string> Out;
  std::regex Cell("<rect x=\"\\d+\" y=\"\\d+\" width=\"\\d+\" height=\"\\d+\" class=\"(\\w+)\">"
                  "<title>bytes ");
  for (auto I = std::sregex_iterator(Svg.begin(), Svg.end(), Cell); I != std::sregex_iterator();
       ++I)
    Out.push_back((*I)[1]);
  return Out;
}

// 4096 cells of one byte each: cell k is byte k.
TEST(MapfileMap, EachCellTakesItsWorstStatus) {
  std::string Svg = RenderMapfileSvg(
      Map({{0, 1000, '+'}, {1000, 1, '-'}, {1001, 999, '?'}, {2000, 100, '*'}, {2100, 1996, '/'}}),
      "x.map");
  std::vector<std::string> Classes = CellClasses(Svg);
  ASSERT_EQ(Classes.size(), 4096u);
  EXPECT_EQ(Classes[999], "finished");
  EXPECT_EQ(Classes[1000], "bad");
  EXPECT_EQ(Classes[1001], "nontried");
  EXPECT_EQ(Classes[2000], "nontrimmed");
  EXPECT_EQ(Classes[4095], "nonscraped");
  EXPECT_NE(Svg.find("bytes 1000-1000: bad sector(s) 1 bytes</title>"), std::string::npos);

  // Two bytes a cell: a cell of '+' and '-' is bad, one of '?' and '*' failed.
  Classes = CellClasses(RenderMapfileSvg(
      Map({{0, 1001, '+'}, {1001, 1, '-'}, {1002, 1, '?'}, {1003, 1, '*'}, {1004, 7188, '+'}}),
      "x.map"));
  ASSERT_EQ(Classes.size(), 4096u);
  EXPECT_EQ(Classes[500], "bad");
  EXPECT_EQ(Classes[501], "nontrimmed");
  EXPECT_EQ(Classes[502], "finished");
}

TEST(MapfileMap, AnyMapfileDraws) {
  struct Case {
    const char* Name;
    MAPFILE_CONTENTS Map;
    size_t Cells;
    const char* Header;
  };
  const Case Cases[] = {
      {"part of a drive, from 1 TB on", Map({{1LL << 40, 512, '+'}, {(1LL << 40) + 512, 512, '-'}}),
       1024, "bytes 1099511627776 to 1099511628800 (1.00 KB) in 2 block(s)"},
      {"the largest extent", Map({{0, INT64_MAX - 1, '?'}, {INT64_MAX - 1, 1, '-'}}, '?'), 4096,
       "status: copying non-tried blocks at 0"},
      {"no block", Map({}), 0, "Block map: the mapfile has no block"},
  };
  for (const Case& C : Cases) {
    std::string Svg = RenderMapfileSvg(C.Map, "<x&y>.map");
    EXPECT_EQ(CellClasses(Svg).size(), C.Cells) << C.Name;
    EXPECT_NE(Svg.find(C.Header), std::string::npos) << C.Name;
    EXPECT_NE(Svg.find("Mapfile &lt;x&amp;y&gt;.map"), std::string::npos) << C.Name;
  }
  // The bad byte at the very end still shows.
  std::vector<std::string> Last = CellClasses(RenderMapfileSvg(Cases[1].Map, "x"));
  EXPECT_EQ(Last.back(), "bad");
}

TEST(MapfileMap, ToldApartFromSavedRuns) {
  for (char C : std::string("#0123456789")) EXPECT_TRUE(LooksLikeMapfile(C)) << C;
  for (int C : {(int)'C', (int)'U', (int)'H', (int)'R', (int)'O', (int)'S', EOF}) EXPECT_FALSE(LooksLikeMapfile(C)) << C;
}

}  // namespace
