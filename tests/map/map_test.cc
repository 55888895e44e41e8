#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <regex>

#include "log_text.h"
#include "map/files.h"
#include "map/surface.h"
#include "map/svg_out.h"

using namespace logtext;

namespace {

const double kFail = NAN;

// A run of G whose read k went at Kb[k] KB/s (kFail: a failure line). With
// fewer reads than the drive has, the run was stopped by a key; with all of
// them, it has its verdict, then Rescue's lines, then the exit prompt.
std::string RunOf(const GEO& G, const std::vector<double>& Kb, const std::string& Rescue = "") {
  std::string Text = Checking('A') + DumpFileModeLine() + Report(G);
  uint64_t Bad = 0;
  for (size_t k = 0; k < Kb.size(); k++) {
    bool bFailed = std::isnan(Kb[k]);
    Bad += bFailed;
    Text += bFailed ? Failed(G, k) : Progress(G, k, Kb[k]);
  }
  if (Kb.size() < G.ReadCount()) return Text + kAbort;
  return Text + Verdict(G, Bad) + Rescue + kPrompt;
}

SURFACE Load(const std::string& Text) {
  SURFACE S;
  std::string Error;
  EXPECT_TRUE(LoadSurfaceText(Text, &S, &Error)) << Error;
  return S;
}

std::vector<int> ClassesOf(const SURFACE& S) {
  std::vector<int> Classes;
  for (uint64_t k = 0; k < S.ReadsOfDrive; k++) Classes.push_back(ReadClass(&S, k));
  return Classes;
}

TEST(SurfaceMap, ClassesAgainstTheMedian) {
  // A median of 1000 KB/s; the rest at the class boundaries and just below.
  std::vector<double> Kb(80, 1000.0);
  const double Rates[] = {800, 799.99, 500, 499.99, 250, 249.99, 100, 99.99, 0};
  const int Classes[] = {kFast, kSlow1, kSlow1, kSlow2, kSlow2, kSlow3, kSlow3, kSlow4, kSlow4};
  for (int i = 0; i < 9; i++) Kb[(size_t)(10 + i)] = Rates[i];
  Kb[30] = kFail;
  Kb[31] = INFINITY;  // no measurable time: faster than any
  SURFACE S = Load(RunOf(kFloppy, Kb));
  EXPECT_DOUBLE_EQ(S.MedianMBPerSecond, 1000.0 / 1024);
  for (int i = 0; i < 9; i++) EXPECT_EQ(ReadClass(&S, (uint64_t)(10 + i)), Classes[i]) << Rates[i];
  EXPECT_EQ(ReadClass(&S, 30), kFailed);
  EXPECT_EQ(ReadClass(&S, 31), kFast);
  const uint64_t Counts[kClassCount] = {0, 0, 80 - 9 - 1 + 1, 2, 2, 2, 2, 0, 0, 1};
  for (int c = 0; c < kClassCount; c++) EXPECT_EQ(S.ClassReads[c], Counts[c]) << ClassName(c);

  // A stopped scan: the cylinders after the last read are not reached.
  Kb.resize(50);
  S = Load(RunOf(kFloppy, Kb));
  EXPECT_EQ(S.ReadsOfDrive, 80u);
  EXPECT_EQ(S.ClassReads[kNotReached], 30u);
  EXPECT_EQ(ReadClass(&S, 49), kFast);
  EXPECT_EQ(ReadClass(&S, 50), kNotReached);
}

TEST(SurfaceMap, WhatTheRescueGotBack) {
  // Floppy cylinders of 36 sectors; failed: 2 (sectors 72-107), 10, 11, 40, 79.
  std::vector<double> Kb(80, 1000.0);
  for (size_t k : {2, 10, 11, 40, 79}) Kb[k] = kFail;
  std::string Finished = UnreadableSectorsLine(72, 107) + UnreadableSectorsLine(380, 381);
  struct {
    const char* Name;
    std::string Rescue;
    std::vector<int> Expected;  // cylinders 2, 10, 11, 40, 79
  } Cases[] = {
      {"finished", RescueHeadingLine(5) + "\n" + RescueSummaryLine(5, 36 * 3 + 34, 38, 0) +
                       Finished,
       {kFailed, kPartial, kRescued, kRescued, kRescued}},
      // Stopped inside cylinder 40 after 5 of its sectors came back; 79 not reached.
      {"stopped, partly", RescueHeadingLine(5) + RescueAbortingLine() + "\n" +
                              RescueSummaryLine(5, 70 + 5, 38, 1) + Finished,
       {kFailed, kPartial, kRescued, kPartial, kFailed}},
      {"stopped, none back", RescueHeadingLine(5) + RescueAbortingLine() + "\n" +
                                 RescueSummaryLine(5, 70, 38, 1) + Finished,
       {kFailed, kPartial, kRescued, kFailed, kFailed}},
      {"no rescue", "", {kFailed, kFailed, kFailed, kFailed, kFailed}},
  };
  for (const auto& C : Cases) {
    SURFACE S = Load(RunOf(kFloppy, Kb, C.Rescue));
    std::vector<int> Got;
    for (uint64_t k : {2, 10, 11, 40, 79}) Got.push_back(ReadClass(&S, k));
    EXPECT_EQ(Got, C.Expected) << C.Name;
  }
}

// Past the thousandth listed range the rescue's result is unknown: those
// cylinders stay failed.
TEST(SurfaceMap, UnlistedRangesAreNotCalledRescued) {
  GEO G = {"Hard Drive", 512, 63, 255, 8225280ll * 4};
  std::string Ranges;
  for (uint64_t i = 0; i < kUnreadableLinesShown; i++) Ranges += UnreadableSectorsLine(2 * i, 2 * i);
  std::string Rescue = RescueHeadingLine(2) + "\n" +
                       RescueSummaryLine(2, 2 * 16065 - 1001, 1001, 0) + Ranges + MoreRangesLine(1);
  SURFACE S = Load(RunOf(G, {kFail, 1000, kFail, 1000}, Rescue));
  EXPECT_EQ(ClassesOf(S), (std::vector<int>{kPartial, kFast, kFailed, kFast}));
}

TEST(SurfaceMap, TenSlowestWithTheirSectors) {
  std::vector<double> Kb(80, 1000.0);
  // Twelve slow reads; 60 and 61 tie, and list by sector.
  const double Slow[] = {50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 5, 60};
  for (int i = 0; i < 12; i++) Kb[(size_t)(50 + i)] = Slow[i];
  Kb[70] = kFail;
  SURFACE S = Load(RunOf(kFloppy, Kb));
  std::vector<int64_t> Sectors;
  for (const SLOW_READ& R : S.Slowest) Sectors.push_back(R.Sector);
  EXPECT_EQ(Sectors, (std::vector<int64_t>{59 * 36, 60 * 36, 58 * 36, 57 * 36, 56 * 36, 55 * 36,
                                           54 * 36, 53 * 36, 52 * 36, 51 * 36}));
  EXPECT_DOUBLE_EQ(S.Slowest[0].MBPerSecond, 5.0 / 1024);
}

// The cylinders of a tooltip ("cylinder 7" or "cylinders 5-9") and the class
// of the element, for each element of the SVG that matches Pattern.
std::map<uint64_t, std::string> ClassByCylinder(const std::string& Svg, const char* Pattern) {
  std::map<uint64_t, std::string> Out;
  std::regex Re(Pattern);
  for (auto It = std::sregex_iterator(Svg.begin(), Svg.end(), Re); It != std::sregex_iterator();
       ++It) {
    uint64_t First = std::stoull((*It)[2]);
    uint64_t Last = (*It)[3].length() ? std::stoull((*It)[3]) : First;
    for (uint64_t k = First; k <= Last; k++) Out[k] = (*It)[1];
  }
  return Out;
}

TEST(SurfaceMap, EveryCylinderCarriesItsClass) {
  std::vector<double> Kb(80, 1000.0);
  Kb[5] = 300;
  Kb[6] = 50;
  Kb[20] = kFail;
  Kb.resize(70);  // stopped: 70-79 not reached
  SURFACE S = Load(RunOf(kFloppy, Kb));
  std::string Svg = RenderSvg(&S, "scan & <co>.txt");
  EXPECT_NE(Svg.find("scan &amp; &lt;co&gt;.txt"), std::string::npos);
  auto Cells = ClassByCylinder(Svg, "class=\"(\\w+)\"><title>cylinders? (\\d+)(?:-(\\d+))? \\(");
  auto Curve = ClassByCylinder(
      Svg, "<(?:path class=\"rate |g class=\")(\\w+)\"[^>]*>(?:<rect[^>]*/>)*<title>cylinder (\\d+)()");
  ASSERT_EQ(Cells.size(), 80u);
  for (uint64_t k = 0; k < 80; k++) {
    EXPECT_EQ(Cells[k], ClassName(ReadClass(&S, k))) << k;
    if (k < 70) {
      EXPECT_EQ(Curve[k], ClassName(ReadClass(&S, k))) << k;
    }
  }
  EXPECT_EQ(Cells[5], "slow2");
  EXPECT_EQ(Cells[6], "slow4");
  EXPECT_EQ(Curve[20], "failed");
  EXPECT_EQ(Cells[75], "unread");
  EXPECT_EQ(Curve.count(75), 0u);
  // The histogram holds every read with a time.
  std::regex Bar("ms: (\\d+) read\\(s\\)");
  uint64_t Total = 0;
  for (auto It = std::sregex_iterator(Svg.begin(), Svg.end(), Bar); It != std::sregex_iterator(); ++It)
    Total += std::stoull((*It)[1]);
  EXPECT_EQ(Total, 69u);
}

// A big drive: pixel columns show the lowest and highest rate of their
// reads, so one slow read among thousands stays visible, and cells gather
// several cylinders in the colour of the worst.
TEST(SurfaceMap, BigDrivesKeepSingleSlowReadsVisible) {
  GEO G = {"Hard Drive", 512, 63, 255, 8225280ll * 20000};
  std::vector<double> Kb(20000, 100000.0);
  Kb[12345] = 1000;
  Kb[7000] = kFail;
  SURFACE S = Load(RunOf(G, Kb));
  std::string Svg = RenderSvg(&S, "big.txt");
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Svg, M, std::regex("<path class=\"col slow4\" d=\"([^\"]*)\"")));
  EXPECT_EQ(M[1].str().substr(0, 6), "M" + std::to_string(kPlotLeft + 12345 * kPlotWidth / 20000) + ".5");
  auto Cells = ClassByCylinder(Svg, "class=\"(\\w+)\"><title>cylinders? (\\d+)(?:-(\\d+))? \\(");
  EXPECT_EQ(Cells.size(), 20000u);
  EXPECT_EQ(Cells[12345], "slow4");
  EXPECT_EQ(Cells[7000], "failed");
  EXPECT_EQ(Cells[0], "fast");
  EXPECT_LT(Svg.size(), 2u << 20);
}

// The read-time axis spans whole decades, each with its tick: a floppy
// cylinder (18432 bytes) at 1000 KB/s takes 18 ms, at 20 KB/s 900 ms.
TEST(SurfaceMap, HistogramTicksEveryDecade) {
  struct {
    std::vector<double> Kb;
    std::vector<std::string> Ticks;
  } Cases[] = {
      // At least a factor of two on either side of the median read.
      {std::vector<double>(80, 1000.0), {"1", "2", "5", "10", "20", "50", "100"}},
      {{1000, 1000, 1000, 20, 1000, 1000},
       {"1", "2", "5", "10", "20", "50", "100", "200", "500", "1000"}},
      {{100000, 1000, 1000, 1, 1000}, {"0.1", "0.2", "0.5", "1", "2", "5", "10", "20", "50", "100",
                                       "200", "500", "1000", "2000", "5000", "10000", "20000",
                                       "50000", "100000"}},
  };
  for (const auto& C : Cases) {
    std::vector<double> Kb = C.Kb;
    Kb.resize(80, 1000.0);
    SURFACE S = Load(RunOf(kFloppy, Kb));
    std::string Svg = RenderSvg(&S, "t");
    std::string Histogram = Svg.substr(Svg.find("<g id=\"histogram\">"));
    std::regex Tick("<path class=\"axis\" d=\"M[0-9.]+ [0-9]+v5\"/><text [^>]*>([0-9.]+)</text>");
    std::vector<std::string> Got;
    for (auto It = std::sregex_iterator(Histogram.begin(), Histogram.end(), Tick);
         It != std::sregex_iterator(); ++It)
      Got.push_back((*It)[1]);
    EXPECT_EQ(Got, C.Ticks);
  }
}

TEST(SurfaceMap, DefaultMapName) {
  const char* Cases[][2] = {{"scan.txt", "scan.svg"}, {"scan", "scan.svg"},
                            {"dir.d/scan", "dir.d/scan.svg"}, {"a/b.c.log", "a/b.c.svg"},
                            {".scan", ".scan.svg"}, {"-", ""}};
  for (const auto& C : Cases) EXPECT_EQ(DefaultMapName(C[0]), C[1]) << C[0];
}

// Random bytes, and real logs cut, mutated and spliced: every one either
// draws or fails with its line, and nothing crashes (this runs under the
// sanitizers in their build).
TEST(SurfaceMap, FuzzedLogsNeverCrash) {
  std::mt19937 Random(12345);
  std::vector<double> Kb(80, 1000.0);
  Kb[3] = kFail;
  Kb[50] = 10;
  const std::string Seeds[] = {
      RunOf(kFloppy, Kb, RescueHeadingLine(1) + RescueProgress(108, 2880, 1, 0) + "\n" +
                             RescueSummaryLine(1, 30, 6, 0) + UnreadableSectorsLine(110, 115)),
      Crlf(WholeRun(kVolume, {1})),
      RunOf(kFloppy, std::vector<double>(40, 5.0))};
  const char Alphabet[] = "0123456789 /\r\n*-.:()OkKBsecFailedtoreadRescuingUnreadable";
  int Drawn = 0;
  for (int i = 0; i < 3000; i++) {
    std::string Text;
    int Kind = i % 4;
    if (Kind == 0) {
      size_t N = Random() % 400;
      for (size_t j = 0; j < N; j++) Text += (char)(Random() % 256);
    } else {
      Text = Seeds[Random() % 3];
      if (Kind == 1) Text.resize(Random() % (Text.size() + 1));
      int Edits = 1 + (int)(Random() % 4);
      for (int e = 0; e < Edits && Kind >= 2 && !Text.empty(); e++) {
        size_t At = Random() % Text.size();
        if (Kind == 2) Text[At] = Alphabet[Random() % (sizeof(Alphabet) - 1)];
        else {
          const std::string& Seed = Seeds[Random() % 3];
          Text.insert(At, Seed.substr(Random() % Seed.size(), Random() % 200));
        }
      }
    }
    SURFACE S;
    std::string Error;
    if (LoadSurfaceText(Text, &S, &Error)) {
      std::string Svg = RenderSvg(&S, "fuzz");
      ASSERT_EQ(Svg.compare(Svg.size() - 7, 7, "</svg>\n"), 0);
      Drawn++;
    } else {
      ASSERT_EQ(Error.compare(0, 5, "line "), 0) << Error;
    }
  }
  EXPECT_GT(Drawn, 100);  // the mutations reach the drawing, not only the parser
}

}  // namespace
