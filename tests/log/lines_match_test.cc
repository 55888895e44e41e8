/*
 * Checks that a printed line can be taken apart again by the printf format that wrote it. Fields
 * and Try turn a match into a short string, so that the tables can compare one expected text
 * instead of single fields. The tests go from single conversions, through figures compared with
 * strtod and pieces that are cut short or only partly matched, to a table that prints each kind of
 * line with its own function and matches the result piece by piece.
 */
#include "log/lines_match.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/lines.h"
#include "log/mapfile_lines.h"

namespace {

// The fields of a match in one line: u7 d-3 f1.5 c'x' s"text".
std::string Fields(const std::string& Piece, const LINE_MATCH& M) {
  // With no fields the result is empty. Hexadecimal fields are shown in decimal with a u, as both
  // kinds arrive in Unsigned: 0xff gives u255. A field is rendered into 64 bytes, which leaves
  // room for a text of 60 characters between s" and the closing quote; longer ones would be shown
  // cut.
  std::string Out;
  char Text[64];
  for (int i = 0; i < M.Count; i++) {
    const LINE_FIELD& F = M.Fields[i];
    if (i) Out += ' ';
    switch (F.Type) {
      case 'u':
      case 'x': snprintf(Text, sizeof(Text), "u%" PRIu64, F.Unsigned); break;
      case 'd': snprintf(Text, sizeof(Text), "d%" PRId64, F.Signed); break;
      case 'f': snprintf(Text, sizeof(Text), "f%g", F.Real); break;
      case 'c': snprintf(Text, sizeof(Text), "c'%c'", (char)F.Unsigned); break;
      default: snprintf(Text, sizeof(Text), "s\"%s\"", FieldText(Piece, F).c_str());
    }
    Out += Text;
  }
  return Out;
}

// "no" when the piece does not match; else its fields, and where a prefix
// match stopped.
std::string Try(const char* Format, const std::string& Piece, int Mode = kMatchWhole,
                const char* CutAfter = nullptr) {
  // The cut point is the offset in Format just behind CutAfter, which must occur there because the
  // result of strstr is used unchecked. For "%u Ok ( %.2fKB/sec" and "KB/sec" it is 12 + 6 = 18.
  // Without CutAfter the largest size_t stands for no cut point.
  size_t Cut = CutAfter ? (size_t)(strstr(Format, CutAfter) - Format) + strlen(CutAfter)
                        : (size_t)-1;
  LINE_MATCH M;
  if (!MatchFormatPiece(Format, strlen(Format), Cut, Piece.data(), Piece.size(), Mode, &M))
    return "no";
  std::string Out = Fields(Piece, M);
  // These modes may stop before the end of the piece, so the place where they stopped is part of
  // the result.
  if (Mode & (kMatchPrefix | kMatchLead | kMatchEnds)) Out += " @" + std::to_string(M.End);
  return Out;
}

// The padding cases follow from the width: 12 in %4u lacks two characters and takes exactly two
// spaces, while 12345 is wider than 4 and takes none. The cases with two "has" show how a text
// grows: "A" alone would leave "B has 5 bytes" for the number, so the text becomes "A has B". In
// the next one "A" and 5 would match, but " has 6 bytes" would be left over, so the text grows to
// "A has 5 bytes".
TEST(LineMatch, ConversionsMatchWhatPrintfWrites) {
  struct {
    const char* Format;
    const char* Piece;
    const char* Expected;
  } Cases[] = {
      // A literal percent sign, and text after the last field.
      {"100%% of %u done", "100% of 7 done", "u7"},
      {"100%% of %u done", "100%% of 7 done", "no"},
      {"100%% of %u done", "100% of 7 don", "no"},
      // Unsigned decimal: no leading zeros, within its type.
      {"%u", "0", "u0"},
      {"%u", "007", "no"},
      {"%u", "4294967295", "u4294967295"},
      {"%u", "4294967296", "no"},
      {"%" PRIu64, "18446744073709551615", "u18446744073709551615"},
      {"%" PRIu64, "18446744073709551616", "no"},
      {"%u", "-1", "no"},
      {"%u", "", "no"},
      // Padding to a width: spaces exactly as many as the width lacks.
      {"[%4u]", "[  12]", "u12"},
      {"[%4u]", "[ 12]", "no"},
      {"[%4u]", "[   12]", "no"},
      {"[%4u]", "[12345]", "u12345"},
      {"[%4u]", "[ 12345]", "no"},
      {"%02u:%02u", "05:07", "u5 u7"},
      {"%02u:%02u", "5:07", "no"},
      {"%02u:%02u", "123:00", "u123 u0"},
      {"%02u:%02u", "0123:00", "no"},
      // Signed, hexadecimal, fixed point, one character.
      {"%d:%d", "-5:2147483647", "d-5 d2147483647"},
      {"%d", "-2147483648", "d-2147483648"},
      {"%d", "2147483648", "no"},
      {"%d", "-0", "no"},
      {"0x%" PRIx64, "0xffffffffffffffff", "u18446744073709551615"},
      {"0x%x", "0xFF", "no"},
      {"0x%x", "0x0f", "no"},
      {"%.2f/%.3f", "1.50/0.125", "f1.5 f0.125"},
      {"%.2f", "1.5", "no"},
      {"%.2f", "01.50", "no"},
      {"%.2f %.2f", "-inf nan", "f-inf fnan"},
      {"%c: %c", "x: %", "c'x' c'%'"},
      {"%c: %c", ": x", "no"},
      // Text: possibly empty, any length, padded to its width; the shortest
      // that lets the rest of the line match.
      {"open %s", "open ", "s\"\""},
      {"open %s", "open a b%s", "s\"a b%s\""},
      {"%s has %u bytes", "A has B has 5 bytes", "s\"A has B\" u5"},
      {"%s has %u bytes", "A has 5 bytes has 6 bytes", "s\"A has 5 bytes\" u6"},
      {"[%8s]", "[     abc]", "s\"abc\""},
      {"[%8s]", "[abc]", "no"},
      {"[%8s]", "[abcdefghij]", "s\"abcdefghij\""},
  };
  // The message names format and piece, since the table rows have no names of their own.
  for (const auto& C : Cases) EXPECT_EQ(Try(C.Format, C.Piece), C.Expected) << C.Format << " | " << C.Piece;
}

// A figure reads back as the double the C library reads from its text, to
// the last bit, short or long.
TEST(LineMatch, FiguresReadAsStrtodReadsThem) {
  // A fixed seed gives the same 20000 values in each run, so a failure can be repeated.
  uint64_t Seed = 12345;
  for (int i = 0; i < 20000; i++) {
    Seed = Seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly, and dividing by a power of two loses
    // nothing. The divisor runs from 1 to 2^52, so the values range from 16 digits before the
    // point down to below 2, which gives both long and short texts.
    double Value = (double)(Seed >> 11) / (double)(1ull << (i % 53));
    for (const char* Format : {"%.2f", "%.3f"}) {
      char Text[400];
      snprintf(Text, sizeof(Text), Format, Value);
      LINE_MATCH M;
      // An assertion rather than an expectation: Fields[0] means nothing without a match, and one
      // bad figure is enough to stop at.
      ASSERT_TRUE(MatchFormatPiece(Format, strlen(Format), (size_t)-1, Text, strlen(Text),
                                   kMatchWhole, &M))
          << Text;
      // Compared with what strtod makes of the text, not with Value, because printing has already
      // rounded that to two or three decimals. The comparison is exact: a result one bit off
      // fails.
      ASSERT_EQ(M.Fields[0].Real, strtod(Text, nullptr)) << Text;
    }
  }
}

TEST(LineMatch, PrefixAndCutPieces) {
  // The cut point used below lies behind "KB/sec". A piece that ends before it has not shown its
  // rate in full, one that ends behind it has.
  const char* Rate = "%u Ok ( %.2fKB/sec = %.2fx ) %d to go  ";
  struct {
    const char* Piece;
    int Mode;
    const char* Expected;
  } Cases[] = {
      {"5 Ok ( 1.50KB/sec = 0.01x ) 3 to go  ", kMatchWhole, "u5 f1.5 f0.01 d3"},
      {"5 Ok ( 1.50KB/sec = 0.01x ) 3 to go  ", kMatchCut, "u5 f1.5 f0.01 d3"},
      // Cut inside the rate or its unit: not whole.
      {"5 Ok ( 1.5", kMatchCut, "no"},
      {"5 Ok ( 1.50KB/s", kMatchCut, "no"},
      // Cut after the rate: its fields, without a number that may have lost digits.
      {"5 Ok ( 1.50KB/sec", kMatchCut, "u5 f1.5"},
      {"5 Ok ( 1.50KB/sec = 0.0", kMatchCut, "u5 f1.5"},
      {"5 Ok ( 1.50KB/sec = 0.01x ) 3 to go ", kMatchCut, "u5 f1.5 f0.01 d3"},
      {"5 Ok ( 1.50KB/sec = 0.01x ) 3 to go ", kMatchWhole, "no"},
      {"5 Ok ( 1.50KB/sec = x", kMatchCut, "no"},
      {"5 Ok ( 1.50KB/sec = 0.01x ) 3 to go  !", kMatchCut, "no"},
  };
  // A cut piece must still agree with the format as far as it goes: "= x" stands where a number
  // belongs and is refused, as is the extra "!" at the end. In "= 0.0" the second figure could
  // have gone on, so it is left out while the rate before it stays.
  for (const auto& C : Cases)
    EXPECT_EQ(Try(Rate, C.Piece, C.Mode, "KB/sec"), C.Expected) << C.Piece;
  // A prefix match needs the whole format but lets the piece go on: "Failed at " is 10 characters,
  // the 5 one and ": " two, which makes 13. The next case lacks the last space and fails.
  EXPECT_EQ(Try("Failed at %u: ", "Failed at 5: GetLastError 5", kMatchPrefix), "u5 @13");
  EXPECT_EQ(Try("Failed at %u: ", "Failed at 5:", kMatchPrefix), "no");
  // A lead match looks only at the literal text before the first conversion, so the x where a
  // number belongs does not matter and no field comes back. A format without conversions is all
  // lead, hence 5 for "Done.".
  EXPECT_EQ(Try("Failed at %u: ", "Failed at x", kMatchLead), " @10");
  EXPECT_EQ(Try("Failed at %u: ", "Failed a", kMatchLead), "no");
  EXPECT_EQ(Try("Done.", "Done. More", kMatchLead), " @5");
  // Here the piece has to begin with the text before the first conversion and end with the text
  // after the last; what lies between is not held against the format. The end reported is that of
  // the leading text, 4 for "Set ".
  EXPECT_EQ(Try("Set %u (%x)...OK", "Set x)...OK", kMatchEnds), " @4");
  EXPECT_EQ(Try("Set %u (%x)...OK", "Set x)...O", kMatchEnds), "no");
}

// Line N (from 0) of Text, with its line end.
std::string NthLine(const std::string& Text, int N) {
  // find + 1 steps behind a line end. Text must have more than N lines: past the last one find
  // returns npos, and npos + 1 wraps to 0, back to the first line. For "a\nb\n" and N = 1, Start
  // is 2 and the result "b\n".
  size_t Start = 0;
  for (int i = 0; i < N; i++) Start = Text.find('\n', Start) + 1;
  return Text.substr(Start, Text.find('\n', Start) + 1 - Start);
}

// Every line of the tool, printed by its own function, reads back through
// its format piece by piece; the table has an entry for every kind.
TEST(LineMatch, EveryPrintedLineMatchesItsFormat) {
  // Holds conversions and a colon, so a name that was used as a format, or split at the first
  // colon, would not come back the same.
  const char* Odd = "name with %s, %d and: colons";
  // These three texts are written into a buffer of the caller's instead of being returned, so they
  // are made ahead of the table.
  char Progress[100], Rescue[100], Retry[100];
  ProgressText(Progress, sizeof(Progress), 16065, 41942654, 123456.0, 7, 3);
  RescueProgressText(Rescue, sizeof(Rescue), kRescueSectorsPhase, 32130, 41942655, 5, 2016, 0,
                     41);
  RetryProgressText(Retry, sizeof(Retry), 1, 2, 32130, 41942655, 12, 2016, 0, 41);
  struct {
    LINE_KIND Kind;
    std::string Text;
  } Cases[] = {
      {kLineUsage, UsageLine()},
      {kLineListedDrive, ListedDriveLine('C', "CD-Rom", kFixedMarker, "/dev/sr0")},
      {kLineFixedFootnote, FixedFootnoteLine()},
      {kLineRemoteFootnote, RemoteFootnoteLine()},
      {kLineDumpFileHint, DumpFileHintLine()},
      {kLineChecking, CheckingLine('D', "\\\\.\\D:")},
      {kLineCheckingPath, CheckingPathLine("/dev/disk/by-id/usb-name with %s as 'x'")},
      {kLinePreSizeAsked, PreSizeAskedLine()},
      {kLineDumpFileMode, DumpFileModeLine()},
      {kLineDumpFileNotOpened, DumpFileNotOpenedLine(Odd)},
      {kLineDriveNotOpened, DriveNotOpenedLine("\\\\.\\D:")},
      {kLineNoGeometry, NoGeometryLine("\\\\.\\D:")},
      {kLinePartitionQueryFailed, PartitionQueryFailedLine()},
      {kLineBootSectorUnreadable, BootSectorUnreadableLine()},
      {kLineZeroSize, ZeroSizeLine()},
      {kLineUnusableGeometry, UnusableGeometryLine("\\\\.\\D:")},
      {kLineNoMemoryForDrive, NoMemoryForDriveLine()},
      {kLineGeometryReport, GeometryReportText("Hard Drive", 4096, 63, 255)},
      {kLineSizeReport, SizeReportLine("Hard Drive", 243201, 8225280, 2000396321280)},
      {kLineCylinderTooLarge, CylinderTooLargeLine(9000000, 512)},
      {kLineCylinderBeyondDosCall, CylinderBeyondDosCallLine(70000)},
      {kLineZeroSectorsPerCylinder, ZeroSectorsPerCylinderLine()},
      {kLineNoReadBuffer, NoReadBufferLine(4294967295u)},
      {kLinePreSize, PreSizeText(0x1234567890, 0x12, 0x34567890)},
      {kLinePreSizeOk, PreSizeOkLine()},
      {kLinePreSizeFail, PreSizeFailLine()},
      {kLineLastError, LastErrorText(-5, "Text with %n and 100% in it\n")},
      {kLineLastErrorWithoutText, LastErrorWithoutTextLine(2147483647)},
      {kLineLastErrorNoDirectory, LastErrorNoDirectoryLine(3, "C:\\no dir")},
      {kLineProgress, Progress},
      {kLineFailedRead, FailedReadLine(18446744073709551615ull)},
      {kLineAborting, AbortingLine()},
      {kLineBadTracks, BadTracksLine("Removeable Disk", 3)},
      {kLineCheckedOut, CheckedOutLine("Removeable Disk")},
      {kLineExitPrompt, ExitPromptLine()},
      {kLineDumpWriteFailed, DumpWriteFailedText(8225280)},
      {kLineDumpShortWrite, DumpShortWriteLine(8225280, 4096, 8225280)},
      {kLineDumpFlushFailed, DumpFlushFailedText()},
      {kLineCylindersMissing, CylindersMissingLine(12)},
      {kLineMapfileMode, MapfileModeLine(Odd)},
      {kLineMapfileSaveFailed, MapfileSaveFailedText(Odd)},
      {kLineMapfileFrozen, MapfileFrozenLine(Odd)},
      {kLineMapfileNotSaved, MapfileNotSavedText(Odd, 1, 4294967295u)},
      {kLineNoMapfile, NoMapfileLine(Odd)},
      {kLineResuming, ResumingLine(268102656, 332800, 0, 18446744073709551615ull)},
      {kLinePreSizeSkipped, PreSizeSkippedLine()},
      {kLineMapfileRefused, MapfileRefusedLine(Odd, "it covers 5 bytes, the drive has 6")},
      {kLineMapfileUnreadable, MapfileUnreadableText(Odd)},
      {kLineMapfileLeftAlone, MapfileLeftAloneLine(Odd)},
      {kLineRescueHeading, RescueHeadingLine(5)},
      {kLineRescueProgress, Rescue},
      {kLineRetryProgress, Retry},
      {kLineRescueAborting, RescueAbortingLine()},
      {kLineDriveGone, DriveGoneText(32130)},
      {kLineDriveFailsReadSector, DriveFailsReadSectorLine(32129)},
      {kLineDriveNeverRead, DriveNeverReadLine(256)},
      {kLineRescueSummary, RescueSummaryLine(5, 79675, 650, 0)},
      {kLineUnreadableSectors, UnreadableSectorsLine(32230, 32230)},
      {kLineMoreRanges, MoreRangesLine(800)},
      {kLineOutputFailed, OutputFailedLine("No space left on device")},
      {kLineDevicePathUsage, DevicePathUsageLine()},
      {kLineHelpPreSize, NthLine(HelpText(0), 0)},
      {kLineHelpMapfile, NthLine(HelpText(0), 1) + NthLine(HelpText(0), 2) + NthLine(HelpText(0), 3)},
      {kLineOptionsHeading, NthLine(HelpText(0), 4)},
      {kLineHelpOption, NthLine(HelpText(0), 5)},
      {kLineHelpOptionSlash, NthLine(HelpText(1), 5)},
      {kLineVersionOption, NthLine(HelpText(0), 6)},
      {kLineRetriesOption, NthLine(HelpText(0), 7)},
      {kLineHelpExitStatus, NthLine(HelpText(0), 8) + NthLine(HelpText(0), 9) + NthLine(HelpText(0), 10)},
      {kLineHelpExitStatusWindows, NthLine(HelpText(1), 8) + NthLine(HelpText(1), 9) +
                                       NthLine(HelpText(1), 10) + NthLine(HelpText(1), 11)},
      {kLineHelpManual, NthLine(HelpText(0), 11)},
      {kLineVersion, VersionLine("spinchk-map", "0.1.0")},
      {kLineBadOption, BadOptionText("spinchk", "unrecognized option '--x'")},
      {kLineNoDevicePaths, NoDevicePathsError(Odd)},
  };
  // Counts the table rows for each kind; the loop at the end wants exactly one, which catches a
  // kind left out as well as one listed twice.
  std::vector<int> Seen(kLineKinds);
  for (const auto& C : Cases) {
    Seen[C.Kind]++;
    std::vector<std::string> Pieces;
    std::string Piece;
    // Carriage returns end a piece just as newlines do. The added newline closes a last piece that
    // has no line end of its own, which would otherwise be dropped.
    for (char Ch : C.Text + "\n") {
      if (Ch != '\n' && Ch != '\r') {
        Piece += Ch;
        continue;
      }
      // Empty and all-space pieces are left out and do not count in the index that MatchLine is
      // given.
      if (Piece.find_first_not_of(' ') != std::string::npos) Pieces.push_back(Piece);
      Piece.clear();
    }
    ASSERT_FALSE(Pieces.empty()) << C.Text;
    for (size_t i = 0; i < Pieces.size(); i++) {
      LINE_MATCH M;
      EXPECT_TRUE(MatchLine(C.Kind, (int)i, Pieces[i], kMatchWhole, &M)) << Pieces[i];
    }
    // One index past the last piece must not match, so a kind cannot have more format pieces than
    // its function prints.
    LINE_MATCH M;
    EXPECT_FALSE(MatchLine(C.Kind, (int)Pieces.size(), Pieces.back(), kMatchWhole, &M));
  }
  for (int k = 0; k < kLineKinds; k++) EXPECT_EQ(Seen[k], 1) << kLineFormats[k].Format;

  // Caller texts come back in whole, whatever they hold.
  std::string Saved = MapfileSaveFailedText(Odd).substr(1) + LastErrorText(28, "No space\n");
  Saved.pop_back();
  LINE_MATCH M;
  // Two texts share this piece: the failed save and, right behind it, the system error, whose kind
  // is passed as the last argument. The fields of both come back in printing order, and the name
  // is still whole although it holds a colon and a percent sign.
  ASSERT_TRUE(MatchLine(kLineMapfileSaveFailed, 0, Saved, kMatchWhole, &M, kLineLastError));
  EXPECT_EQ(Fields(Saved, M), std::string("s\"") + Odd + "\" d28 s\"No space\"");
}

}  // namespace
