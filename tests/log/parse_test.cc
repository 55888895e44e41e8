/*
 * Feeds saved runs to the scan log parser and checks what it makes of them: geometry, reads,
 * verdict, resume figures and rescue results, or the error and the line it names. The logs are
 * mostly put together by the helpers in logtext, from the functions that print the real lines, and
 * then cut, reordered or spoiled. ParseOk reduces an outcome to one string through Describe, so
 * that a table row is a log and the text expected for it. Where single values matter, such as
 * rates or the drive path, the tests look at the parsed structures directly.
 */
#include "log/parse.h"

#include <gtest/gtest.h>

#include <cmath>

#include "log/mapfile_lines.h"
#include "log_text.h"

using namespace logtext;

namespace {

// What a parse found, in one line, for the tables below.
std::string Describe(const SCAN_LOG& L, const std::vector<SCAN_LOG_READ>& Reads) {
  const SCAN_LOG_GEOMETRY& G = L.Geometry;
  // The count comes from the log's own tally and the list of failures from the reads handed over,
  // so the two sources check each other. A "?" marks a total of sectors that is not known exactly.
  // "failed=" is written even when nothing failed.
  std::string Text = Format("%s %" PRIu32 "x%" PRIu32 "x%" PRIu32 " cyl=%" PRIu64 " bytes=%" PRId64
                            " sectors=%" PRId64 "%s reads=%" PRIu64 " failed=",
                            G.DriveKindName.c_str(), G.BytesPerSector, G.SectorsPerTrack,
                            G.TracksPerCylinder, G.Cylinders, G.TotalBytes, G.TotalSectors,
                            G.bTotalSectorsExact ? "" : "?", L.Reads);
  // A comma follows each sector, the last one too: expected texts read "failed=72,1440,".
  for (const SCAN_LOG_READ& R : Reads)
    if (R.bFailed) Text += Format("%" PRId64 ",", R.Sector);
  // From here on a part appears only when the log has it, in this fixed order, which is not the
  // order of the lines in the log. Expected strings have to follow it.
  if (L.bStopped) Text += " stopped";
  if (L.bVerdict) Text += Format(" verdict=%" PRIu64, L.BadTracks);
  if (L.bExitPrompt) Text += " prompt";
  if (L.bCut) Text += " cut";
  if (L.bDumpMode) Text += " dump";
  if (!L.MapfileName.empty()) Text += " map=" + L.MapfileName;
  if (L.bPreSize) Text += " presize";
  // The starts of all reads are listed for a resumed run only. In a plain scan they follow from
  // the read number, here they can be anywhere.
  if (L.bResumed) {
    Text += Format(" resumed=%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 " at ",
                   L.ResumedInImage, L.ResumedUnreadable, L.ResumedToRescue, L.ResumedNotTried);
    for (size_t I = 0; I < Reads.size(); I++)
      Text += Format("%s%" PRId64, I ? "," : "", Reads[I].Sector);
  }
  // One of the two being set prints both, so a failed write without a missing-cylinders line reads
  // "writefail=1 missing=0".
  if (L.DumpWriteFailures || L.DumpCylindersMissing)
    Text += Format(" writefail=%" PRIu64 " missing=%" PRIu64, L.DumpWriteFailures,
                   L.DumpCylindersMissing);
  if (L.bRescue) {
    // The number in the rescue heading, then the number of progress texts seen after it.
    Text += Format(" rescue=%" PRIu64 "/%" PRIu64, L.RescueHeadingCylinders, L.RescueProgressTexts);
    // Indexed by RescueStop, so the order must match its values; the first entry stands for a
    // rescue that was not stopped.
    static const char* const kStops[] = {"", " rstopped", " gone", " silent"};
    if (L.bRescueStopped) Text += kStops[L.RescueStop];
    if (L.bRescueSummary)
      Text += Format(" summary=%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64,
                     L.RescueFailedCylinders, L.RescuedSectors, L.UnreadableSectors,
                     L.RescueCylindersNotReached);
    for (const SECTOR_RANGE& R : L.UnreadableRanges)
      Text += Format(" %" PRId64 "-%" PRId64, R.First, R.Last);
    if (L.MoreUnreadableRanges) Text += Format(" more=%" PRIu64, L.MoreUnreadableRanges);
  }
  return Text;
}

// Success and failure share one string type. The "error: " prefix keeps them apart, as a
// description begins with the kind of drive.
std::string ParseOk(const std::string& Text) {
  SCAN_LOG Log;
  std::vector<SCAN_LOG_READ> Reads;
  std::string Error;
  if (!ParseScanLogText(Text, &Log, &Reads, &Error)) return "error: " + Error;
  return Describe(Log, Reads);
}

// Every read comes back at its sector with the rate it was printed with.
void ExpectReadsOf(const GEO& G, const std::vector<SCAN_LOG_READ>& Reads,
                   const std::vector<uint64_t>& Bad, uint64_t Count) {
  // The loop below indexes Reads up to Count, so a wrong size must end the helper here. An ASSERT
  // leaves only this function, not the test that called it.
  ASSERT_EQ(Reads.size(), Count);
  for (uint64_t k = 0; k < Count; k++) {
    bool bBad = false;
    for (uint64_t b : Bad) bBad = bBad || b == k;
    EXPECT_EQ(Reads[k].Index, k);
    // Reads follow one another without gaps: on the floppy, with 18 x 2 = 36 sectors to a read,
    // read 2 starts at sector 72.
    EXPECT_EQ(Reads[k].Sector, (int64_t)(k * G.SectorsPerRead()));
    EXPECT_EQ(Reads[k].bFailed, bBad ? 1 : 0) << k;
    // A failure line carries no rate, so there is none to compare. The rates of RateOf end in .25
    // and survive printing with two decimals: read 5 has 1185.25.
    if (!bBad) {
      EXPECT_DOUBLE_EQ(Reads[k].KBPerSecond, RateOf(k)) << k;
    }
  }
}

// The openings shared by many expected texts. The floppy has 1474560 / 18432 = 80 whole cylinders.
// The volume has 20971520 / 8225280 = 2.55, so it reports 2 cylinders but takes 3 reads, the last
// one short.
const char kFloppyHead[] = "Removeable Disk 512x18x2 cyl=80 bytes=1474560 sectors=2880 ";
const char kVolumeHead[] = "Hard Drive 512x63x255 cyl=2 bytes=20971520 sectors=40960 ";

// The failures sit at the first, a middle and the last read, and on the volume also at the partial
// last one. With all of its reads failed no progress text gives the last sector, yet the total
// still has to be 20971520 / 512 = 40960.
TEST(ScanLogParse, WholeRunsGiveBackEveryRead) {
  struct {
    GEO G;
    std::vector<uint64_t> Bad;
  } Cases[] = {{kFloppy, {}}, {kFloppy, {0, 36, 79}}, {kVolume, {1}}, {kVolume, {0, 1, 2}}};
  for (const auto& C : Cases) {
    // The same run with both line ends must give the same result.
    for (bool bCrlf : {false, true}) {
      std::string Text = WholeRun(C.G, C.Bad);
      if (bCrlf) Text = Crlf(Text);
      SCAN_LOG Log;
      std::vector<SCAN_LOG_READ> Reads;
      std::string Error;
      ASSERT_TRUE(ParseScanLogText(Text, &Log, &Reads, &Error)) << Error;
      // Count is the full number of reads, so the partial cylinder at the end of the volume has to
      // be there too.
      ExpectReadsOf(C.G, Reads, C.Bad, C.G.ReadCount());
      EXPECT_EQ(Log.BadTracks, C.Bad.size());
      EXPECT_EQ(Log.Geometry.TotalBytes, C.G.TotalBytes);
      EXPECT_EQ(Log.Geometry.TotalSectors, C.G.TotalSectors());
      EXPECT_EQ(Log.Geometry.SectorsPerRead, C.G.SectorsPerRead());
      EXPECT_EQ(Log.Geometry.CheckedKindName, C.G.Kind);
      EXPECT_EQ(Log.DriveLetter, 'A');
      EXPECT_TRUE(Log.bVerdict && Log.bExitPrompt && !Log.bCut && !Log.bStopped);
    }
  }
}

// Fed in pieces of every small size, the log parses the same: no state is
// lost where a chunk ends, also between the \r and \n of a CRLF.
TEST(ScanLogParse, ChunksOfAnySizeParseAlike) {
  // CRLF ends and two failures in a row put many line breaks into the log for a chunk to fall
  // between. The result of parsing it in one go is the measure for the rest.
  std::string Text = Crlf(WholeRun(kFloppy, {3, 4}));
  std::string Whole = ParseOk(Text);
  for (size_t Chunk = 1; Chunk <= 7; Chunk++) {
    SCAN_LOG_PARSER Parser;
    std::vector<SCAN_LOG_READ> Reads;
    // The parser hands over reads one by one through a callback. The lambda captures nothing, as
    // it has to serve as a plain function pointer, and reaches the vector through the context
    // argument.
    InitScanLogParser(
        &Parser, [](void* C, const SCAN_LOG_READ* R) {
          static_cast<std::vector<SCAN_LOG_READ>*>(C)->push_back(*R);
        },
        &Reads);
    // The last chunk is usually shorter than Chunk, hence the min.
    for (size_t i = 0; i < Text.size(); i += Chunk)
      ASSERT_TRUE(FeedScanLog(&Parser, Text.data() + i, std::min(Chunk, Text.size() - i)))
          << Parser.Error;
    // The end of the input is known only here, so this call has to come before the log is looked
    // at.
    ASSERT_TRUE(FinishScanLog(&Parser)) << Parser.Error;
    EXPECT_EQ(Describe(Parser.Log, Reads), Whole) << Chunk;
  }
}

// Runs that ended in different ways, and runs with extra lines between the usual ones. The rows
// about a killed run cut the same progress text at different points, to show from where on a read
// counts.
TEST(ScanLogParse, TableOfRuns) {
  const GEO& F = kFloppy;
  const GEO& V = kVolume;
  std::string Head = Checking('A') + Report(F);
  // Read 5 starts at sector 180, so this text begins "180/2879 Ok ( 12.50KB/sec". Its first 20
  // characters end behind the K and the read is lost; 30 go past the unit and the read counts,
  // which is why the expected number goes from 5 to 6.
  std::string Progress5 = Progress(F, 5, 12.5);
  struct {
    const char* Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"stopped by a key", Head + Body(F, {2}, 4) + kAbort,
       std::string(kFloppyHead) + "reads=4 failed=72, stopped"},
      {"killed inside the rate", Head + Body(F, {}, 5) + Progress5.substr(0, 20),
       std::string(kFloppyHead) + "reads=5 failed= cut"},
      {"killed after the rate: the read is whole", Head + Body(F, {}, 5) + Progress5.substr(0, 30),
       std::string(kFloppyHead) + "reads=6 failed= cut"},
      {"killed inside the trailing spaces: the read is whole",
       Head + Body(F, {}, 5) + Progress5.substr(0, Progress5.size() - 4),
       std::string(kFloppyHead) + "reads=6 failed= cut"},
      {"killed before the \\r of a whole text", Head + Body(F, {}, 5) + Progress5.substr(0, Progress5.size() - 1),
       std::string(kFloppyHead) + "reads=6 failed= cut"},
      {"killed inside a failure line", Head + Body(F, {}, 5) + Failed(F, 5).substr(0, 12),
       std::string(kFloppyHead) + "reads=5 failed= cut"},
      {"killed inside the verdict", Head + Body(F, {}, 80) + Verdict(F, 0).substr(0, 9),
       std::string(kFloppyHead) + "reads=80 failed= cut"},
      {"killed after the report", Head, "Removeable Disk 512x18x2 cyl=80 bytes=1474560 "
                                        "sectors=2880? reads=0 failed="},
      {"killed inside the report", Head.substr(0, Head.size() - 20),
       "error: line 6: the log ends inside the drive's geometry report"},
      {"every read failed: the size is the report's", WholeRun(V, {0, 1, 2}),
       "Hard Drive 512x63x255 cyl=2 bytes=20971520 sectors=40960? reads=3 failed=0,16065,32130, "
       "verdict=3 prompt"},
      {"a drive of no size", Report({"Hard Drive", 512, 63, 255, 0}) + Verdict(V, 0) + kPrompt,
       "Hard Drive 512x63x255 cyl=0 bytes=0 sectors=0? reads=0 failed= verdict=0 prompt"},
      {"dump mode with a failed write",
       Checking('A') + DumpFileModeLine() + Report(F) + Body(F, {}, 3) +
           DumpWriteFailedText(55296) + LastErrorText(28, "No space left on device\n") +
           Body(F, {}, 80).substr(Body(F, {}, 3).size()) + Verdict(F, 0) +
           CylindersMissingLine(77) + kPrompt,
       std::string(kFloppyHead) + "reads=80 failed= verdict=0 prompt dump writefail=1 missing=77"},
      {"pre-size that failed",
       Checking('A') + PreSizeAskedLine() + DumpFileModeLine() + Report(F) +
           PreSizeText(1474560, 0, 1474560) + PreSizeFailLine() +
           LastErrorText(28, "No space left on device\n") + Body(F, {}, 80) + Verdict(F, 0) +
           kPrompt,
       std::string(kFloppyHead) + "reads=80 failed= verdict=0 prompt dump presize"},
      {"a dump file that did not open, and why", Checking('A') + DumpFileNotOpenedLine("/x/y") +
           LastErrorNoDirectoryLine(2, "/x") + Report(F) + Body(F, {}) + Verdict(F, 0) + kPrompt,
       std::string(kFloppyHead) + "reads=80 failed= verdict=0 prompt"},
      {"a rate of no measurable time, and no rate at all",
       Head + "0/2879 Ok ( infKB/sec = infx speed ) 0:0 to go          \r"
              "36/2879 Ok ( -nanKB/sec = -nanx speed ) 0:0 to go          \r",
       std::string(kFloppyHead) + "reads=2 failed="},
      {"no Checking line", Report(F) + Body(F, {}, 2),
       std::string(kFloppyHead) + "reads=2 failed="},
      // Names and system texts at the end of a line, or before its last
      // text, hold anything, format characters and the text after them too.
      {"odd names and system texts",
       Checking('A') + DumpFileNotOpenedLine("100%s: x.img") +
           LastErrorText(13, "Permission denied at 100%s\n") + DumpFileModeLine() +
           MapfileModeLine("a: b %d.map") + Report(F) + Body(F, {}, 2) +
           MapfileSaveFailedText("a: b %d.map") + LastErrorText(5, "Error: at 100% now\n") +
           DumpWriteFailedText(0) + LastErrorWithoutTextLine(5) + Body(F, {}, 3).substr(Body(F, {}, 2).size()),
       std::string(kFloppyHead) + "reads=3 failed= dump map=a: b %d.map writefail=1 missing=0"},
  };
  // Rows that put lines into the middle of a scan use substr to go on where the first part
  // stopped: the body of 80 reads without the length of its first 3 starts at read 3. In the row
  // where all reads failed the size carries a "?", because no progress text has named the last
  // sector.
  for (const auto& C : Cases) EXPECT_EQ(ParseOk(C.Text), C.Expected) << C.Name;
}

// A drive named by its device path: the same path twice, or no such line.
TEST(ScanLogParse, CheckingLineOfADevicePath) {
  // Everything but the checking line, which each row puts in front.
  const std::string Run = Report(kFloppy) + Body(kFloppy, {}) + Verdict(kFloppy, 0) + kPrompt;
  struct CASE {
    std::string Line;
    bool Ok;
    std::string Path;
  } Cases[] = {
      {CheckingPathLine("/dev/sdb"), true, "/dev/sdb"},
      {CheckingPathLine("/dev/disk/by-id/usb-X 1 as 'y'"), true, "/dev/disk/by-id/usb-X 1 as 'y'"},
      {"Checking /dev/sdb as '/dev/sdc'\n", false, ""},
      {"Checking /dev/sdb as '/dev/sdb\n", false, ""},
      {"Checking dev/sdb as 'dev/sdb'\n", false, ""},
  };
  // The path is printed twice, and a path may itself contain " as '", so the line can be split
  // only where both halves are the same. Refused are two different paths, a missing closing quote
  // and a path that does not begin with a slash.
  for (const CASE& C : Cases) {
    SCAN_LOG Log;
    std::vector<SCAN_LOG_READ> Reads;
    std::string Error;
    // The outcome itself is compared, so a refused row also passes through here; its log is not
    // looked at afterwards.
    EXPECT_EQ(ParseScanLogText(C.Line + Run, &Log, &Reads, &Error), C.Ok) << C.Line << Error;
    if (C.Ok) {
      EXPECT_EQ(Log.DrivePath, C.Path);
      // A drive is named by letter or by path. With a path the letter stays 0.
      EXPECT_EQ(Log.DriveLetter, 0);
      EXPECT_EQ(Reads.size(), 80u);
    }
  }
}

TEST(ScanLogParse, OddRatesComeBackAsNumbers) {
  // Written by hand, because these rates need exact spellings. The sectors still go up by 36, or
  // the log would be refused for its order. The last text has the largest 32-bit signed number in
  // its time.
  std::string Text = Report(kFloppy) + "0/2879 Ok ( infKB/sec = infx speed ) 0:0 to go          \r"
                     "36/2879 Ok ( nanKB/sec = nanx speed ) 0:0 to go          \r"
                     "72/2879 Ok ( 0.00KB/sec = 0.00x speed ) 2147483647:7 to go          \r";
  SCAN_LOG Log;
  std::vector<SCAN_LOG_READ> Reads;
  std::string Error;
  ASSERT_TRUE(ParseScanLogText(Text, &Log, &Reads, &Error)) << Error;
  // Must hold before the three reads are indexed.
  ASSERT_EQ(Reads.size(), 3u);
  EXPECT_TRUE(std::isinf(Reads[0].KBPerSecond));
  // A NaN is not equal even to itself, so it has to be asked for with isnan.
  EXPECT_TRUE(std::isnan(Reads[1].KBPerSecond));
  EXPECT_EQ(Reads[2].KBPerSecond, 0.0);
}

// The progress buffer holds 99 characters: a longer text is cut there, and
// the read still counts with its sector and rate.
TEST(ScanLogParse, ProgressTextCutAtItsBuffer) {
  // 2^62 bytes make 2^53 sectors, a number of 16 digits. Together with the 18 digits of the rate
  // this makes the text longer than the buffer.
  GEO Big = {"Hard Drive", 512, 63, 255, (int64_t)1 << 62};
  std::string Text = Progress(Big, 1, 123456789012345678.0);
  // Drops the end of text that Progress adds behind the buffer's content and keeps the 99
  // characters.
  std::string Cut = Text.substr(0, 99);
  // The setup is of use only if the cut falls behind the unit of the rate; before it the read
  // could not count.
  ASSERT_LT(Cut.find("KB/sec"), 99u);
  SCAN_LOG Log;
  std::vector<SCAN_LOG_READ> Reads;
  std::string Error;
  // A whole progress text for read 0 comes first, so the cut one is read 1 and stands where the
  // scan expects it. The carriage return shows that the text was ended and not broken off with the
  // log.
  std::string Log1 = Report(Big) + Progress(Big, 0, 5.0) + Cut + "\r";
  ASSERT_TRUE(ParseScanLogText(Log1, &Log, &Reads, &Error)) << Error;
  ASSERT_EQ(Reads.size(), 2u);
  EXPECT_DOUBLE_EQ(Reads[1].KBPerSecond, 123456789012345678.0);
  // Not at 99 characters, the same cut is no progress text; nor is one
  // longer than the buffer holds.
  std::string Log2 = Report(Big) + Progress(Big, 0, 5.0) + Cut.substr(0, 98) + "\r";
  EXPECT_FALSE(ParseScanLogText(Log2, &Log, &Reads, &Error));
  // Format has a larger buffer than the progress text, so this is the same kind of text at full
  // length.
  std::string Long = Format("%u/%" PRId64 " Ok ( %.2fKB/sec = %.2fx speed ) 0:0 to go          ",
                            Big.SectorsPerRead(), Big.TotalSectors() - 1, 123456789012345678.0,
                            123456789012345678.0 / 150);
  // Makes sure that the text really is over the limit, as the refusal below would otherwise prove
  // nothing.
  ASSERT_GT(Long.size(), 99u);
  std::string Log3 = Report(Big) + Progress(Big, 0, 5.0) + Long + "\r";
  EXPECT_FALSE(ParseScanLogText(Log3, &Log, &Reads, &Error));
}

// The rows share one scan with two failed reads and differ in how the rescue after it ended, or in
// what is wrong with its lines.
TEST(ScanLogParse, RescueLines) {
  const GEO& F = kFloppy;
  // Reads 2 and 40 fail, at sectors 72 and 1440. The heading has to name as many cylinders as
  // there were failures, and two progress texts follow, hence "rescue=2/2" below.
  std::string Scan = Checking('A') + DumpFileModeLine() + Report(F) + Body(F, {2, 40}) +
                     Verdict(F, 2) + RescueHeadingLine(2) + RescueProgress(72, 2880, 2, 0) +
                     RescueProgress(1440, 2880, 1, 35);
  // Two cylinders of 36 sectors are 72: 70 rescued and 2 unreadable. The rows that stopped early
  // have one cylinder not reached, which leaves 35 + 1 = 36 for the other. The newline in front
  // ends the last progress text.
  std::string Summary = "\n" + RescueSummaryLine(2, 70, 2, 0);
  std::string Head = std::string(kFloppyHead) + "reads=80 failed=72,1440, verdict=2";
  struct {
    const char* Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"finished", Scan + Summary + UnreadableSectorsLine(80, 80) +
                       UnreadableSectorsLine(1470, 1470) + kPrompt,
       Head + " prompt dump rescue=2/2 summary=2,70,2,0 80-80 1470-1470"},
      {"stopped", Scan + RescueAbortingLine() + "\n" + RescueSummaryLine(2, 35, 1, 1) +
                      UnreadableSectorsLine(80, 80) + kPrompt,
       Head + " prompt dump rescue=2/2 rstopped summary=2,35,1,1 80-80"},
      {"the drive gone", Scan + DriveGoneText(80) + LastErrorText(6, "No such device\n") +
                             RescueSummaryLine(2, 35, 0, 1) + kPrompt,
       Head + " prompt dump rescue=2/2 gone summary=2,35,0,1"},
      {"a sector that read before fails", Scan + DriveFailsReadSectorLine(80) +
                                              RescueSummaryLine(2, 35, 0, 1) + kPrompt,
       Head + " prompt dump rescue=2/2 silent summary=2,35,0,1"},
      {"nothing ever read", Scan + DriveNeverReadLine(256) + RescueSummaryLine(2, 35, 0, 1) + kPrompt,
       Head + " prompt dump rescue=2/2 silent summary=2,35,0,1"},
      {"cut in the ranges", Scan + Summary + UnreadableSectorsLine(80, 80) + "Unreadable sec",
       Head + " cut dump rescue=2/2 summary=2,70,2,0 80-80"},
      {"heading count differs from the failures", Scan.substr(0, Scan.find("\nRescuing 2")) +
                                                      RescueHeadingLine(3),
       "error: line 16: rescue of 3 cylinder(s) after 2 failed read(s)"},
      {"ranges out of order", Scan + Summary + UnreadableSectorsLine(1470, 1470) +
                                  UnreadableSectorsLine(80, 80),
       "error: line 20: unreadable sectors 80-80 out of order or past the drive's end"},
      {"ranges short of the summary", Scan + Summary + UnreadableSectorsLine(80, 80) + kPrompt,
       "error: line 20: ranges hold 1 of the 2 unreadable sector(s) of the summary"},
      {"more ranges without the full list", Scan + Summary + MoreRangesLine(2),
       "error: line 19: \"more ranges\" after 0 range line(s)"},
  };
  // The error rows each break one rule: the heading agrees with the failures, ranges go up and
  // stay on the drive, they add up to the summary's unreadable sectors, and "more ranges" comes
  // only behind a full list. The first of them cuts the scan before its heading and puts one for 3
  // cylinders there.
  for (const auto& C : Cases) EXPECT_EQ(ParseOk(C.Text), C.Expected) << C.Name;
}

// A run that went on from the mapfile beside the image reads only what is
// left, from any sector on, and its verdict counts what the record holds.
TEST(ScanLogParse, ResumedRuns) {
  const GEO& F = kFloppy;
  // What the runs have in common up to the mapfile. The refused row goes on from here, without a
  // resume line or a geometry report.
  std::string Head = Checking('A') + PreSizeAskedLine() + DumpFileModeLine() +
                     MapfileModeLine("a.map");
  // The four figures are bytes and cover the whole drive: 1024 + 512 + 0 + 1473024 = 1474560.
  std::string Resumed = Head + ResumingLine(1024, 512, 0, 1473024) + PreSizeSkippedLine() +
                        Report(F);
  struct {
    const char* Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"the rest of a scan", Resumed + ProgressAt(F, 3, 900) + ProgressAt(F, 36, 1000) +
                                 Failed(F, 2) + Verdict(F, 2) + kPrompt,
       std::string(kFloppyHead) + "reads=3 failed=72, verdict=2 prompt dump map=a.map presize resumed=1024,"
                                  "512,0,1473024 at 3,36,72"},
      {"nothing left", Resumed + Verdict(F, 1) + kPrompt,
       "Removeable Disk 512x18x2 cyl=80 bytes=1474560 sectors=2880? reads=0 failed= verdict=1 prompt dump map=a.map presize resumed=1024,512,0,1473024 at "},
      {"reads out of order", Resumed + ProgressAt(F, 36, 1000) + ProgressAt(F, 3, 900),
       "error: line 12, text 2: read 2 is at sector 3, before the read that came first"},
      {"a mapfile refused", Head + MapfileRefusedLine("a.map", "it covers 5 bytes, the drive has 6") +
                                MapfileLeftAloneLine("a.map"),
       "error: line 5: the run ended before the scan: \"Mapfile a.map does not fit: it covers 5 "
       "bytes, the drive has\"..."},
  };
  // Sectors 3, 36, 72 are accepted although 3 is no multiple of 36; going back from 36 to 3 is
  // not. The verdict may count 2 with a single failure in this log, which a run from the start
  // could not. With no reads at all the size has a "?" again. The last row also shows that a
  // quoted line is cut after 60 characters.
  for (const auto& C : Cases) EXPECT_EQ(ParseOk(C.Text), C.Expected) << C.Name;
}

TEST(ScanLogParse, ThousandRangesThenMore) {
  // Ten cylinders of 8225280 bytes, the first of which fails and is rescued in part.
  GEO G = {"Hard Drive", 512, 63, 255, 8225280 * 10};
  // 14000 rescued and 2065 unreadable sectors make up the one cylinder of 16065.
  std::string Text = Report(G) + Body(G, {0}) + Verdict(G, 1) + RescueHeadingLine(1) + "\n" +
                     RescueSummaryLine(1, 14000, 2065, 0);
  // Two sectors to a range and a gap between neighbours: with the limit of 1000 these lines
  // account for 2000 sectors, up to sector 9991.
  for (uint64_t i = 0; i < kUnreadableLinesShown; i++)
    Text += UnreadableSectorsLine(i * 10, i * 10 + 1);
  // 65 further ranges fit the 2065 - 2000 = 65 sectors still open, one sector in each.
  std::string More = Text + MoreRangesLine(65) + kPrompt;
  EXPECT_NE(ParseOk(More).find(" more=65"), std::string::npos) << ParseOk(More);
  // One more range line in place of the "more ranges" line goes over the limit, and the error has
  // to name that very line.
  EXPECT_EQ(ParseOk(Text + UnreadableSectorsLine(20000, 20000)),
            "error: line 1015: more than 1000 unreadable ranges listed");
}

// A row is a log with one thing wrong and the message for it. "Text 2" in a message is the second
// progress text on the same line, as those end in a carriage return and do not start a new line.
TEST(ScanLogParse, BadLogsNameTheirLine) {
  const GEO& F = kFloppy;
  // Kept apart from the reads so that a row can put its own first read, stop or failure behind a
  // report that is in order.
  std::string Head = Checking('A') + Report(F);  // 5 lines
  std::string Body3 = Body(F, {}, 3);            // on line 6
  struct {
    const char* Name;
    // The row of random bytes is built with a length of 10, since it contains zero bytes at which
    // a plain C string would end.
    std::string Text;
    // Without the "error: " that ParseOk puts in front; the comparison adds it.
    std::string Error;
  } Cases[] = {
      {"empty", "", "line 1: the log ends before the drive's geometry report"},
      {"the usage listing", "Usage: spinchk drive [[!]dumpfile]\n",
       "line 1: not a line of a saved scan: \"Usage: spinchk drive [[!]dumpfile]\""},
      {"random bytes", std::string("\x7f" "ELF\x02\x01\x01\0\0\n", 10),
       "line 1: not a line of a saved scan: \"\\x7fELF\\x02\\x01\\x01\\x00\\x00\""},
      {"a drive that did not open", Checking('E') + DriveNotOpenedLine("\\\\.\\E:"),
       "line 2: the run ended before the scan: \"Failed to open \\x5c\\x5c.\\x5cE:\""},
      {"a scan that refused to start", Head + ZeroSectorsPerCylinderLine(),
       "line 7: the run ended before the scan: \"Drive reports zero sectors per cylinder; "
       "nothing can be read\""},
      {"ends inside the report", Checking('A') + "Hard Drive has 512 bytes per sector\n",
       "line 3: the log ends inside the drive's geometry report"},
      {"cylinder size not the product", Report(F).replace(Report(F).find("18432"), 5, "18433"),
       "line 5: cylinders of 18433 bytes do not match the report's 512 x 18 x 2"},
      {"a read skipped", Head + Progress(F, 0, 1) + Progress(F, 2, 1),
       "line 7, text 2: read 2 is at sector 72, expected 36"},
      {"a read twice", Head + Progress(F, 0, 1) + Failed(F, 0),
       "line 8: read 2 is at sector 0, expected 36"},
      {"texts disagree on the last sector",
       Head + Progress(F, 0, 1) + "36/2878 Ok ( 1.00KB/sec = 0.01x speed ) 1:5 to go          \r",
       "line 7, text 2: progress text names 2878 as the last sector, earlier ones 2879"},
      {"last sector beyond the report's size",
       Head + "0/2882 Ok ( 1.00KB/sec = 0.01x speed ) 1:5 to go          \r",
       "line 7: progress text names 2882 as the last sector, which does not fit the report's "
       "1440KB"},
      {"verdict short of the drive's end", Head + Body3 + Verdict(F, 0),
       "line 9: verdict after 3 read(s); the drive takes 80"},
      {"verdict that miscounts", Head + Body(F, {4}) + Verdict(F, 2),
       "line 11: verdict counts 2 bad track(s), the log has 1 failure line(s)"},
      {"verdict on another drive", Head + Body(F, {}) + "\n\nHard Drive checked out OK\n",
       "line 9: verdict names the drive 'Hard Drive', the report 'Removeable Disk'"},
      {"a stop before any read", Head + kAbort, "line 8: a stop before the first read"},
      {"a read after the stop", Head + Body3 + kAbort + Progress(F, 3, 1),
       "line 9: not a line after the scan: \"108/2879 Ok ( 1.00KB/sec = 0.01x speed ) 1:5 to go "
       "         \""},
      {"text after the exit prompt", WholeRun(F, {}) + "more\n",
       "line 11: text after the exit prompt: \"more\""},
      {"a failure line padded wrongly", Head + "\n**** Failed to read 0 ****\n",
       "line 8: not a line of the scan: \"**** Failed to read 0 ****\""},
      {"a sector beyond 63 bits", Head + "\n**** Failed to read 9223372036854775808 ****\n",
       "line 8: not a line of the scan: \"**** Failed to read 9223372036854775808 ****\""},
      {"a rate with one decimal", Head + "0/2879 Ok ( 1.0KB/sec = 0.01x speed ) 1:5 to go      "
                                         "    \r1\n",
       "line 7: not a line of the scan: \"0/2879 Ok ( 1.0KB/sec = 0.01x speed ) 1:5 to go        "
       "  \""},
      {"a line too long", Head + std::string(70000, 'x'),
       "line 7: longer than 65536 bytes: not a saved scan"},
  };
  // Quoted text shows backslashes and unprintable bytes as \x and two digits, so the drive path
  // comes out with \x5c. The spoiled numbers are just off: 18433 for 512 x 18 x 2 = 18432, and
  // sector 2^63, one more than the signed 64-bit sector of a read can hold. The overlong line has
  // 70000 characters against a limit of 65536.
  for (const auto& C : Cases) EXPECT_EQ(ParseOk(C.Text), "error: " + C.Error) << C.Name;
}

}  // namespace

namespace {

// Every line the tool can print is known to the parser at its place: the
// lines that end a run early end it, the others pass.
TEST(ScanLogParse, EveryLineOfTheToolIsKnown) {
  // Goes through the lines by the place where they are printed: before the report, after it, and
  // in a scan that runs to its end.
  const GEO& F = kFloppy;
  // The common part of the message. The checks below search for it behind the line number and
  // leave the quoted text open, as that differs from line to line.
  std::string Ends = "the run ended before the scan";
  const std::string OpenFailures[] = {
      DriveNotOpenedLine("\\\\.\\A:"), NoGeometryLine("\\\\.\\A:"), BootSectorUnreadableLine(),
      ZeroSizeLine(), UnusableGeometryLine("\\\\.\\A:"), NoMemoryForDriveLine()};
  for (const std::string& Line : OpenFailures) {
    EXPECT_NE(ParseOk(Checking('A') + Line).find("line 2: " + Ends), std::string::npos) << Line;
    // With the system's error text behind it the failure has to be blamed on the same line, not on
    // the one that explains it.
    EXPECT_NE(ParseOk(Checking('A') + Line + LastErrorText(2, "No such file or directory\n"))
                  .find("line 2: " + Ends),
              std::string::npos)
        << Line;
  }
  const std::string Refusals[] = {CylinderTooLargeLine(1u << 24, 512),
                                  CylinderBeyondDosCallLine(70000), ZeroSectorsPerCylinderLine(),
                                  NoReadBufferLine(18432)};
  for (const std::string& Line : Refusals)
    EXPECT_NE(ParseOk(Checking('A') + Report(F) + Line).find("line 7: " + Ends),
              std::string::npos) << Line;

  // One run with the lines that let it go on, each at a place where it can be printed. The first
  // two reads come before the write failures and the rest after them, so the scan has to carry on
  // as if nothing stood between.
  std::string Text = Checking('A') + PartitionQueryFailedLine() + PreSizeAskedLine() +
                     DumpFileNotOpenedLine("x") + LastErrorText(2, "No such file\n") +
                     DumpFileModeLine() + MapfileModeLine("x.map") +
                     Report(F) + MapfileFrozenLine("x.map") +
                     PreSizeText(1474560, 0, 1474560) + PreSizeOkLine() + Body(F, {}, 2) +
                     MapfileSaveFailedText("x.map") + LastErrorText(28, "No space left\n") +
                     DumpShortWriteLine(0, 512, 18432) + DumpWriteFailedText(18432) +
                     LastErrorWithoutTextLine(5) + Body(F, {}).substr(Body(F, {}, 2).size()) +
                     Verdict(F, 0) + DumpFlushFailedText() + LastErrorText(5, "I/O error\n") +
                     CylindersMissingLine(2) + kPrompt;
  // The short write and the failed write count one each, which makes 2. The failed save of the
  // mapfile and the failed flush leave that count alone, and all 80 reads are still found.
  EXPECT_EQ(ParseOk(Text), std::string(kFloppyHead) +
                               "reads=80 failed= verdict=0 prompt dump map=x.map presize writefail=2 missing=2");
}

}  // namespace
