// The mapfile's part of a saved run's picture: the cylinders a resumed run's
// earlier runs read, and the words for how a run stopped.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "log_text.h"
#include "map/earlier.h"
#include "map/surface.h"
#include "map/svg_out.h"
#include "record/mapfile_text.h"

using namespace logtext;

namespace {

const uint64_t kCyl = 36 * 512;  // a floppy cylinder's bytes

// A mapfile of spinchk whose heading says Phase, of these blocks (bytes).
std::string MapfileOf(const char* Phase, const std::vector<MAP_BLOCK>& Blocks) {
  MAP_TIME T = {2026, 12, 31, 20, 0, 0};
  std::string Text = MapfileHeading("spinchk A: img", T, T, Phase) +
                     MapfileStatusLines(0, '+', 1) + MapfileBlocksHeading();
  for (const MAP_BLOCK& B : Blocks) Text += MapfileBlockLine(B);
  return Text;
}

// Blocks from cylinder runs: (first cylinder, cylinders, status), with
// sector-exact pieces where given as (first sector, sectors, status).
std::vector<MAP_BLOCK> Sectors(const std::vector<std::tuple<int64_t, int64_t, char>>& Runs) {
  std::vector<MAP_BLOCK> Blocks;
  for (const auto& R : Runs)
    Blocks.push_back(MAP_BLOCK{std::get<0>(R) * 512, std::get<1>(R) * 512, std::get<2>(R)});
  return Blocks;
}

// A resumed run of the floppy: an earlier run read cylinders 0-29 (10 of
// them failed), this one 30-79 (40 failed), then the rescue of both.
std::string ResumedRun(const std::string& Rescue) {
  std::string Text = Checking('A') + DumpFileModeLine() + MapfileModeLine("img.map") +
                     ResumingLine(30 * kCyl - 36 * 512, 0, 36 * 512, 50 * kCyl) + Report(kFloppy);
  for (uint64_t k = 30; k < 80; k++) Text += k == 40 ? Failed(kFloppy, k) : Progress(kFloppy, k, 1000);
  return Text + Verdict(kFloppy, 2) + Rescue;
}

const std::string kRescue = RescueHeadingLine(2) + "\n" + RescueSummaryLine(2, 70, 2, 0) +
                            UnreadableSectorsLine(360, 361) + kPrompt;

// After the rescue: sectors 360-361 (cylinder 10) unreadable, all else read.
const std::vector<MAP_BLOCK> kFinished = Sectors({{0, 360, '+'}, {360, 2, '-'}, {362, 2880 - 362, '+'}});

SURFACE Load(const std::string& Log) {
  SURFACE S;
  std::string Error;
  EXPECT_TRUE(LoadSurfaceText(Log, &S, &Error)) << Error;
  return S;
}

SURFACE WithMapfile(const std::string& Log, const std::string& Mapfile, int* Fits = nullptr) {
  SURFACE S = Load(Log);
  MAPFILE_READ Read;
  std::string Error;
  EXPECT_TRUE(ReadMapfileText(Mapfile, &Read, &Error)) << Error;
  int Ok = ApplyMapfile(&S, Read, "img.map");
  if (Fits) *Fits = Ok;
  else EXPECT_TRUE(Ok) << S.Earlier.Why;
  ComputeSurfaceFigures(&S);
  return S;
}

std::string Header(const SURFACE& S) {
  std::string Svg = RenderSvg(&S, "run.txt");
  size_t At = Svg.find("<g id=\"header\">");
  return Svg.substr(At, Svg.find("</g>", At) - At);
}

TEST(EarlierRuns, AResumedRunShowsWhatEarlierRunsRead) {
  SURFACE S = WithMapfile(ResumedRun(kRescue), MapfileOf("Finished", kFinished));
  for (uint64_t k = 0; k < 80; k++) {
    int Expected = k == 10 ? kPartial : k == 40 ? kRescued : k < 30 ? kReadBefore : kFast;
    EXPECT_EQ(ReadClass(&S, k), Expected) << k;
  }
  // The counts and the verdict agree: every cylinder read, the two bad tracks.
  EXPECT_EQ(CylindersReached(&S), 80u);
  EXPECT_EQ(CylindersFailed(&S), S.Log.BadTracks);
  EXPECT_EQ(S.Earlier.Cylinders, 30u);
  EXPECT_EQ(S.Earlier.Failed, 1u);
  EXPECT_EQ(S.ClassReads[kNotReached], 0u);
  std::string H = Header(S);
  EXPECT_NE(H.find("Resumed: 30 cylinder(s) read by earlier runs, 1 of them with sectors not in "
                   "the image (from img.map as it is now)"), std::string::npos) << H;
  std::string Svg = RenderSvg(&S, "run.txt");
  EXPECT_NE(Svg.find("class=\"before\"><title>cylinder 0 (sectors 0-35): read by an earlier run"),
            std::string::npos);
  EXPECT_NE(Svg.find("cylinder 10 (sector 360): failed, partly rescued (an earlier run)"),
            std::string::npos);

  // Without the mapfile the log shows only its own cylinders, and says so.
  SURFACE Alone = Load(ResumedRun(kRescue));
  EXPECT_EQ(Alone.ClassReads[kNotReached], 30u);
  Alone.Earlier.State = EARLIER_NO_MAPFILE;
  Alone.Earlier.Why = "its mapfile img.map is neither beside the log nor here";
  EXPECT_NE(Header(Alone).find("class=\"warn\">Resumed run: what earlier runs read is not shown "
                               "(its mapfile img.map is neither beside the log nor here)"),
            std::string::npos);
}

TEST(EarlierRuns, AMapfileThatDoesNotFitIsNotUsed) {
  struct {
    const char* Name;
    std::vector<MAP_BLOCK> Blocks;
    const char* Why;
  } Cases[] = {
      {"another drive's size", Sectors({{0, 2880 * 2, '+'}}), "it covers bytes 0 to 2949120"},
      // Saved before this run read its cylinders.
      {"an older one", Sectors({{0, 30 * 36, '+'}, {30 * 36, 50 * 36, '?'}}),
       "the log read cylinder 30 (a good read), the mapfile has none of it in the image"},
      {"of part of a drive", Sectors({{36, 2880 - 36, '+'}}), "it covers bytes 18432 to"},
  };
  for (const auto& C : Cases) {
    int Fits = 1;
    SURFACE S = WithMapfile(ResumedRun(kRescue), MapfileOf("Finished", C.Blocks), &Fits);
    EXPECT_FALSE(Fits) << C.Name;
    EXPECT_EQ(S.Earlier.State, EARLIER_NOT_FITTING) << C.Name;
    EXPECT_EQ(S.Earlier.Why.find(C.Why), 0u) << C.Name << ": " << S.Earlier.Why;
    EXPECT_EQ(S.ClassReads[kNotReached], 30u) << C.Name;
    EXPECT_NE(Header(S).find("img.map does not fit this log: " + S.Earlier.Why), std::string::npos)
        << C.Name;
  }
}

// How each stop reads in the picture: from the log, and where the log
// cannot tell a key from a signal, from the mapfile's heading.
TEST(EarlierRuns, EachStopInItsOwnWords) {
  // A fresh floppy run, stopped after 50 reads; or with 3 failed cylinders
  // whose rescue ended early.
  std::string Stopped = Checking('A') + DumpFileModeLine() + MapfileModeLine("img.map") +
                        Report(kFloppy) + Body(kFloppy, {}, 50) + kAbort;
  std::string Scanned = Checking('A') + DumpFileModeLine() + MapfileModeLine("img.map") +
                        Report(kFloppy) + Body(kFloppy, {5, 6, 7}) + Verdict(kFloppy, 3) +
                        RescueHeadingLine(3);
  std::string Summary = RescueSummaryLine(3, 10, 0, 2);
  std::vector<MAP_BLOCK> StoppedMap = Sectors({{0, 50 * 36, '+'}, {50 * 36, 30 * 36, '?'}});
  std::vector<MAP_BLOCK> RescueMap =
      Sectors({{0, 5 * 36 + 10, '+'}, {5 * 36 + 10, 3 * 36 - 10, '*'}, {8 * 36, 72 * 36, '+'}});
  struct {
    const char* Name;
    std::string Log;
    const char* Phase;  // the mapfile's heading; null: no mapfile
    std::vector<MAP_BLOCK> Blocks;
    const char* Shown;
  } Cases[] = {
      {"scan, log alone", Stopped, nullptr, {}, "Stopped by a key or a signal after 50 of 80"},
      {"scan, a key", Stopped, "Stopped by a key", StoppedMap, "Stopped by a key after 50 of 80"},
      {"scan, a signal", Stopped, "Stopped by a signal", StoppedMap,
       "Stopped by a signal after 50 of 80"},
      // A later run's mapfile (it read on) says nothing of this run's stop.
      {"scan, a later run's mapfile", Stopped, "Stopped by a signal",
       Sectors({{0, 60 * 36, '+'}, {60 * 36, 20 * 36, '?'}}), "Stopped by a key or a signal"},
      {"rescue, a key", Scanned + RescueAbortingLine() + Summary + kPrompt, nullptr, {},
       "Rescue (stopped by a key): 3 failed"},
      {"rescue, a signal", Scanned + RescueAbortingLine() + Summary, nullptr, {},
       "Rescue (stopped by a signal): 3 failed"},
      {"rescue, a signal, as the mapfile says", Scanned + RescueAbortingLine() + Summary,
       "Rescue stopped by a signal", RescueMap, "Rescue (stopped by a signal): 3 failed"},
      {"rescue, cut off", Scanned + RescueAbortingLine(), nullptr, {},
       "Rescue (stopped by a key or a signal): the log ends before its summary"},
      {"rescue, the drive gone",
       Scanned + DriveGoneText(190) + LastErrorText(6, "No such device or address\n") + Summary +
           kPrompt,
       nullptr, {}, "Rescue (stopped: the drive is gone): 3 failed"},
      {"rescue, a sector that read before fails",
       Scanned + DriveFailsReadSectorLine(190) + Summary + kPrompt, nullptr, {},
       "Rescue (stopped: the drive does not answer): 3 failed"},
      {"rescue, nothing ever read", Scanned + DriveNeverReadLine(256) + Summary + kPrompt, nullptr,
       {}, "Rescue (stopped: the drive does not answer): 3 failed"},
  };
  for (const auto& C : Cases) {
    SURFACE S = Load(C.Log);
    if (C.Phase != nullptr) {
      MAPFILE_READ Read;
      std::string Error;
      ASSERT_TRUE(ReadMapfileText(MapfileOf(C.Phase, C.Blocks), &Read, &Error)) << Error;
      EXPECT_EQ(Read.Phase, C.Phase);
      ApplyMapfile(&S, Read, "img.map");
    }
    EXPECT_NE(Header(S).find(C.Shown), std::string::npos) << C.Name << ": " << Header(S);
  }
}

// The program's own search: the mapfile the log names, beside the log.
TEST(EarlierRuns, TheLogsMapfileIsFoundBesideIt) {
  std::filesystem::path Dir = std::filesystem::temp_directory_path() / "spinchk-earlier-test";
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  std::string LogName = (Dir / "run.txt").string();
  std::ofstream(Dir / "img.map") << MapfileOf("Finished", kFinished);
  std::string Error;
  SURFACE S = Load(ResumedRun(kRescue));
  ASSERT_TRUE(AddMapfile(&S, LogName, "", &Error)) << Error;
  EXPECT_EQ(S.Earlier.State, EARLIER_SHOWN);
  EXPECT_EQ(S.Earlier.MapfileName, (Dir / "img.map").string());
  EXPECT_EQ(S.ClassReads[kReadBefore], 29u);

  // Given on the command line, one that does not fit is an error.
  std::ofstream(Dir / "other.map") << MapfileOf("Finished", Sectors({{0, 100, '+'}}));
  SURFACE T = Load(ResumedRun(kRescue));
  EXPECT_FALSE(AddMapfile(&T, LogName, (Dir / "other.map").string(), &Error));
  EXPECT_NE(Error.find("other.map does not fit the log: it covers bytes 0 to 51200"),
            std::string::npos) << Error;

  // Found by the log's line, it only says so; a name that leads to no
  // regular file is not opened.
  std::filesystem::remove(Dir / "img.map");
  std::filesystem::create_directory(Dir / "img.map");
  SURFACE U = Load(ResumedRun(kRescue));
  ASSERT_TRUE(AddMapfile(&U, LogName, "", &Error));
  EXPECT_EQ(U.Earlier.State, EARLIER_NO_MAPFILE);
  EXPECT_NE(U.Earlier.Why.find("is not a regular file"), std::string::npos) << U.Earlier.Why;
  std::filesystem::remove_all(Dir);
}

// Random mapfiles of the right size, and of wrong sizes, over a resumed and
// a fresh log: each either fits or is refused with its reason, the picture
// is whole, and the counts add up (this runs under the sanitizers in their
// build).
TEST(EarlierRuns, RandomMapfilesNeverCrash) {
  std::mt19937 Random(2026);
  const std::string Logs[] = {ResumedRun(kRescue), ResumedRun(""),
                              WholeRun(kFloppy, {3, 4}), Checking('A') + Report(kFloppy) + Body(kFloppy, {1}, 9) + kAbort};
  // Mostly '+', as a run leaves it; '?' in one mapfile of four.
  const char Statuses[] = "++++*/-?";
  int Fitted = 0;
  for (int i = 0; i < 2000; i++) {
    int64_t Sectors = i % 10 == 0 ? 1 + (int64_t)(Random() % 4000) : 2880;
    // In most, each cylinder begins with some sectors in the image, so that
    // the log's reads fit; the others are blocks at random.
    bool bEachCylinder = i % 5 != 0;
    std::vector<MAP_BLOCK> Blocks;
    for (int64_t At = 0; At < Sectors;) {
      int64_t Size = std::min<int64_t>(Sectors - At, 1 + (int64_t)(Random() % (i % 3 ? 40 : 700)));
      char Status = Statuses[Random() % (i % 4 ? 7 : 8)];
      if (bEachCylinder) {
        Size = std::min<int64_t>(Size, 36 - At % 36);
        if (At % 36 == 0) Status = '+';
      }
      if (!Blocks.empty() && Blocks.back().Status == Status)
        Blocks.back().Size += Size * 512;
      else
        Blocks.push_back(MAP_BLOCK{At * 512, Size * 512, Status});
      At += Size;
    }
    const char* Phase = i % 2 ? "Stopped by a signal" : "Rescue stopped by a key";
    SURFACE S = Load(Logs[Random() % 4]);
    MAPFILE_READ Read;
    std::string Error;
    ASSERT_TRUE(ReadMapfileText(MapfileOf(Phase, Blocks), &Read, &Error)) << Error;
    if (ApplyMapfile(&S, Read, "img.map")) {
      Fitted++;
      ComputeSurfaceFigures(&S);
    } else {
      ASSERT_FALSE(S.Earlier.Why.empty());
    }
    uint64_t Total = 0;
    for (int c = 0; c < kClassCount; c++) Total += S.ClassReads[c];
    ASSERT_EQ(Total, S.ReadsOfDrive);
    ASSERT_LE(CylindersFailed(&S), CylindersReached(&S));
    std::string Svg = RenderSvg(&S, "fuzz");
    ASSERT_EQ(Svg.compare(Svg.size() - 7, 7, "</svg>\n"), 0);
  }
  EXPECT_GT(Fitted, 100);
}

}  // namespace
