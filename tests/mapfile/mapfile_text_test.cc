// The mapfile's text as ddrescue writes and reads it, and our reading of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/mapfile_text.h"

namespace {

// Month, day, hour, minute and second are all single digits here, so the exact text shows each
// padded to two: 2024-05-01 09:07:03. kNow has two digits in every field.
const MAP_TIME kStart = {2024, 5, 1, 9, 7, 3};
const MAP_TIME kNow = {2024, 12, 31, 23, 59, 58};

TEST(MapfileText, WholeMapfileIsByteExact) {
  // The pieces join in file order: heading, status line, column heading, blocks. Each block begins
  // where the last ended: 0x117000 + 0x200 = 0x117200, and 0x117200 + 0x7E00 = 0x11F000. Numbers
  // are padded to eight hex digits but not cut to eight, as the last size with its eleven digits
  // shows.
  std::string Text = MapfileHeading("spinchk E: image", kStart, kNow, "Scanning") +
                     MapfileStatusLines(0x120000, '?', 1) + MapfileBlocksHeading() +
                     MapfileBlockLine({0, 0x117000, '+'}) +
                     MapfileBlockLine({0x117000, 0x200, '-'}) +
                     MapfileBlockLine({0x117200, 0x7E00, '*'}) +
                     MapfileBlockLine({0x11F000, 0x1D1A94A2000LL, '?'});
  EXPECT_EQ(Text,
            "# Mapfile. Created by spinchk\n"
            "# Command line: spinchk E: image\n"
            "# Start time:   2024-05-01 09:07:03\n"
            "# Current time: 2024-12-31 23:59:58\n"
            "# Scanning\n"
            "# current_pos  current_status  current_pass\n"
            "0x00120000     ?               1\n"
            "#      pos        size  status\n"
            "0x00000000  0x00117000  +\n"
            "0x00117000  0x00000200  -\n"
            "0x00117200  0x00007E00  *\n"
            "0x0011F000  0x1D1A94A2000  ?\n");
}

// A name with a line end in it must not end the comment: the next line
// would be read as the status line.
TEST(MapfileText, CommandLineCannotBreakTheComment) {
  std::string Heading = MapfileHeading("spinchk E: a\nb\r\x1b", kStart, kNow, "Scanning");
  EXPECT_NE(Heading.find("# Command line: spinchk E: a?b??\n"), std::string::npos);
  MAPFILE_CONTENTS Got;
  std::string Error;
  ASSERT_TRUE(ParseMapfile(Heading + "0 + 1\n0 512 +\n", &Got, &Error)) << Error;
  // The '+' comes from the hand-written "0 + 1", so that was the first line the parser did not
  // skip as a comment.
  EXPECT_EQ(Got.CurrentStatus, '+');
}

TEST(MapfileText, RoundTrip) {
  // Each of the five statuses appears once and each block starts at the end of the one before:
  // 4096 + 512 = 4608, then 5120, then 5121. The last one ends exactly at INT64_MAX, the highest
  // end a signed 64-bit position can hold.
  std::vector<MAP_BLOCK> Blocks = {{0, 4096, '+'}, {4096, 512, '-'}, {4608, 512, '/'},
                                   {5120, 1, '*'}, {5121, INT64_MAX - 5121, '?'}};
  std::string Text = MapfileHeading("x", kStart, kNow, "Rescuing") +
                     MapfileStatusLines(5120, '*', 1) + MapfileBlocksHeading();
  for (const MAP_BLOCK& B : Blocks) Text += MapfileBlockLine(B);
  MAPFILE_CONTENTS Got;
  std::string Error;
  ASSERT_TRUE(ParseMapfile(Text, &Got, &Error)) << Error;
  EXPECT_EQ(Got.CurrentPosition, 5120);
  EXPECT_EQ(Got.CurrentStatus, '*');
  EXPECT_EQ(Got.CurrentPass, 1);
  ASSERT_EQ(Got.Blocks.size(), Blocks.size());
  for (size_t I = 0; I < Blocks.size(); I++) {
    EXPECT_EQ(Got.Blocks[I].Position, Blocks[I].Position) << I;
    EXPECT_EQ(Got.Blocks[I].Size, Blocks[I].Size) << I;
    EXPECT_EQ(Got.Blocks[I].Status, Blocks[I].Status) << I;
  }

  // Taken block by block as they come (in pieces that cut lines anywhere),
  // the same blocks, none kept in the contents; a gap is still refused.
  for (const std::string& Fed : {Text, Text + "0x100000 512 +\n"}) {
    // The second text adds a block at 0x100000, which is not the previous end, INT64_MAX. It is
    // refused only after the five good blocks have gone to the callback, so Taken holds five in
    // both rounds.
    MAPFILE_CONTENTS Streamed;
    MAPFILE_PARSER Parser;
    // The parser is tied to Streamed first. The callback and its context must be in place before
    // the first piece is fed, or blocks would collect in Streamed.Blocks instead.
    InitMapfileParser(&Parser, &Streamed);
    std::vector<MAP_BLOCK> Taken;
    // The lambda captures nothing. It reaches the vector only through Context, so Context must
    // point to the very type named in the cast.
    Parser.OnBlock = [](void* Into, const MAP_BLOCK& B) {
      static_cast<std::vector<MAP_BLOCK>*>(Into)->push_back(B);
    };
    Parser.Context = &Taken;
    bool Ok = true;
    // Seven bytes are fewer than any block line has, so every one of them is split across calls
    // and must be put together again. The loop ends at the first refusal, and FinishMapfile is
    // then not called.
    for (size_t At = 0; Ok && At < Fed.size(); At += 7)
      Ok = FeedMapfile(&Parser, Fed.data() + At, std::min<size_t>(7, Fed.size() - At));
    Ok = Ok && FinishMapfile(&Parser);
    EXPECT_TRUE(Streamed.Blocks.empty());
    ASSERT_EQ(Taken.size(), Blocks.size());
    for (size_t I = 0; I < Blocks.size(); I++)
      EXPECT_EQ(Taken[I].Position + Taken[I].Size, Blocks[I].Position + Blocks[I].Size) << I;
    if (Fed == Text) {
      EXPECT_TRUE(Ok) << Parser.Error;
      // BlocksEnd is the end of the last block taken: 5121 + (INT64_MAX - 5121).
      EXPECT_EQ(Parser.BlocksEnd, INT64_MAX);
    } else {
      EXPECT_FALSE(Ok);
      EXPECT_NE(Parser.Error.find("blocks are not contiguous"), std::string::npos);
    }
  }
}

// What ddrescuelog 1.27 accepts and refuses, case by case.
TEST(MapfileText, ParsesAsDdrescueDoes) {
  // For a refused text, Blocks and LastEnd are not looked at and stand as 0; LastEnd is also
  // unused when an accepted text has no blocks.
  struct Case {
    const char* Name;
    const char* Text;
    bool Accepted;
    size_t Blocks;
    int64_t LastEnd;  // end of the last block, when accepted
  };
  // A leading 0 means octal: 01000 is 512, so the next block may start there and end at 1024,
  // while 09 is a bad digit. Blocks must follow one another, but the first may start anywhere.
  // 0x7FFFFFFFFFFFFF00 + 0x200 passes INT64_MAX by 257 and is refused.
  const Case Cases[] = {
      {"status line without pass", "0 +\n0 512 +\n", true, 1, 512},
      {"first block after 0", "0 + 1\n512 512 +\n", true, 1, 1024},
      {"octal and hex", "0 + 1\n0 01000 +\n01000 0x200 -\n", true, 2, 1024},
      {"comments after fields", "0 + 1 # x\n0 512 +# y\n512 512 -\n", true, 2, 1024},
      {"CRLF", "0 + 1\r\n0 512 +\r\n", true, 1, 512},
      {"fields past the third ignored", "0 + 1\n0 512 + more\n", true, 1, 512},
      {"comments and blank lines only around", "# a\n\n  # b\n0 ? 1\n\n0 1 ?\n# c\n", true, 1, 1},
      {"no blocks", "0 + 1\n", true, 0, 0},
      {"a block of the largest size", "0 + 1\n0 0x7FFFFFFFFFFFFFFF +\n", true, 1, INT64_MAX},
      {"filling status", "0 F 3\n0 1 +\n", true, 1, 1},
      {"empty text", "", false, 0, 0},
      {"gap", "0 + 1\n0 512 +\n1024 512 -\n", false, 0, 0},
      {"overlap", "0 + 1\n0 1024 +\n512 512 -\n", false, 0, 0},
      {"block of size 0", "0 + 1\n0 512 +\n512 0 -\n", false, 0, 0},
      {"pass 0", "0 + 0\n0 512 +\n", false, 0, 0},
      {"pass in hex", "0 + 0x1\n0 512 +\n", false, 0, 0},
      {"unknown phase", "0 X 1\n0 512 +\n", false, 0, 0},
      {"'F' is no block status", "0 + 1\n0 512 F\n", false, 0, 0},
      {"negative position", "0 + 1\n-1 512 +\n", false, 0, 0},
      {"end past 64 bits", "0 + 1\n0x7FFFFFFFFFFFFF00 0x200 +\n", false, 0, 0},
      {"number past 64 bits", "0 + 1\n0 0x10000000000000000 +\n", false, 0, 0},
      {"bad digit", "0 + 1\n0 09 +\n", false, 0, 0},
      {"short block line", "0 + 1\n0 512\n", false, 0, 0},
      {"status of two characters", "0 + 1\n0 512 ++\n", false, 0, 0},
  };
  for (const Case& C : Cases) {
    MAPFILE_CONTENTS Got;
    std::string Error;
    bool Accepted = ParseMapfile(C.Text, &Got, &Error);
    EXPECT_EQ(Accepted, C.Accepted) << C.Name << ": " << Error;
    if (!Accepted) {
      EXPECT_FALSE(Error.empty()) << C.Name;
    }
    // Contents are compared only when the parser and the table both accept; a disagreement has
    // already been reported above.
    if (!Accepted || !C.Accepted) continue;
    EXPECT_EQ(Got.Blocks.size(), C.Blocks) << C.Name;
    // The "no blocks" text is accepted with an empty list, on which back() would be undefined.
    if (!Got.Blocks.empty()) {
      EXPECT_EQ(Got.Blocks.back().Position + Got.Blocks.back().Size, C.LastEnd) << C.Name;
    }
  }
}

TEST(MapfileText, ErrorNamesTheLine) {
  MAPFILE_CONTENTS Got;
  std::string Error;
  EXPECT_FALSE(ParseMapfile("# heading\n0 ? 1\n0 512 +\n\n1024 512 -\n", &Got, &Error));
  EXPECT_EQ(Error, "line 5: blocks are not contiguous");
}

// Every line is capped, comments and the lines that end the text included,
// and a line past the cap is refused as soon as its bytes arrive: fed a
// byte at a time, the reader stops at the first byte over the cap, having
// held no more than the cap.
TEST(MapfileText, LinesAreCappedWhereverTheyAre) {
  // The expected messages below spell out 65536, so a change to the constant needs the same change
  // there.
  const size_t Cap = kMapfileMaxLine;
  const std::string Head = "0 ? 1\n";
  struct Case {
    const char* Name;
    std::string Text;
    const char* Error;  // null: accepted
  };
  // The line end does not count towards the cap: '#' and Cap - 1 more characters pass with either
  // "\n" or "\r\n".
  const Case Cases[] = {
      {"comment at the cap", "#" + std::string(Cap - 1, 'x') + "\n" + Head, nullptr},
      {"comment at the cap, CRLF", "#" + std::string(Cap - 1, 'x') + "\r\n" + Head, nullptr},
      {"comment past the cap", "#" + std::string(Cap + 1, 'x') + "\n" + Head,
       "line 1: longer than 65536 bytes: not a mapfile"},
      {"blanks in a block line", Head + "0" + std::string(Cap, ' ') + "512 +\n",
       "line 2: longer than 65536 bytes: not a mapfile"},
      {"last line without a line end", Head + "0 1 +\n#" + std::string(Cap + 9, 'x'),
       "line 3: longer than 65536 bytes: not a mapfile"},
  };
  for (const Case& C : Cases) {
    // 4093 does not divide the cap, so a long line crosses the limit in the middle of a piece.
    for (size_t Piece : {C.Text.size(), (size_t)1, (size_t)4093}) {
      MAPFILE_CONTENTS Got;
      MAPFILE_PARSER Parser;
      InitMapfileParser(&Parser, &Got);
      bool Ok = true;
      size_t Fed = 0;
      // Fed still advances after a refused piece, so with pieces of one byte it counts the bytes
      // handed over, the refused one included.
      for (; Ok && Fed < C.Text.size(); Fed += Piece)
        Ok = FeedMapfile(&Parser, C.Text.data() + Fed, std::min(Piece, C.Text.size() - Fed));
      Ok = Ok && FinishMapfile(&Parser);
      EXPECT_EQ(Ok, C.Error == nullptr) << C.Name << ", pieces of " << Piece;
      if (C.Error == nullptr) continue;
      EXPECT_EQ(Parser.Error, C.Error) << C.Name;
      // The one byte over the cap leaves room for a '\r', which can't be told from an overlong
      // line until the next byte comes.
      EXPECT_LE(Parser.Line.size(), Cap + 1) << C.Name;
      // Byte by byte, the reading stops before the text's end.
      if (Piece == 1) {
        EXPECT_LT(Fed, C.Text.size()) << C.Name;
      }
    }
  }
}

// The mapfiles spinchk writes stay within the cap whatever its command line.
TEST(MapfileText, LongCommandLineStillReadsBack) {
  // At three times the cap, this command line would make its comment unreadable if MapfileHeading
  // wrote it out in full.
  std::string Command = "spinchk E: " + std::string(3 * kMapfileMaxLine, 'a');
  std::string Text = MapfileHeading(Command.c_str(), kStart, kNow, "Scanning") +
                     MapfileStatusLines(0, '?', 1) + MapfileBlockLine({0, 512, '?'});
  MAPFILE_CONTENTS Got;
  std::string Error;
  EXPECT_TRUE(ParseMapfile(Text, &Got, &Error)) << Error;
}

}  // namespace
