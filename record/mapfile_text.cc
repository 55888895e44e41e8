/*
 * Writes the parts of a mapfile as text and reads such text back into a position, a status, a pass
 * and blocks. For reading, FeedMapfile cuts the input at line feeds and hands whole lines to
 * ParseMapfileLine, which takes the first line with any fields as the status line and later ones
 * as blocks. What must last between calls sits in MAPFILE_PARSER, so the input may be cut at any
 * byte. InitMapfileParser comes first and FinishMapfile last; the first error sets bFailed, and
 * the parse stays failed. ParseMapfile runs that sequence over one string.
 */
#include "record/mapfile_text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

const size_t kLine = 96;  // larger than any line of figures these texts make

std::string TimeText(const MAP_TIME& T) {
  char Text[kLine];
  snprintf(Text, sizeof(Text), "%04d-%02d-%02d %02d:%02d:%02d", T.Year, T.Month, T.Day, T.Hour,
           T.Minute, T.Second);
  return Text;
}

// One field of a line, in place.
typedef struct _FIELD {
  const char* Text;
  size_t Size;
} FIELD;

// CR counts as a blank, so a CRLF line end falls away without a step of its own.
bool Blank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\v' || C == '\f'; }

// The first (up to) three fields of one line of a mapfile, blank-separated,
// up to the comment; the rest of a line is never needed. Returns how many.
size_t Fields(const char* Line, size_t Size, FIELD Out[3]) {
  size_t Count = 0, I = 0;
  while (I < Size && Count < 3) {
    while (I < Size && Blank(Line[I])) I++;
    // '#' is tested only where a field would begin: "+ #x" gives the field "+", while "+#x" stays
    // one field and is left to ReadStatus.
    if (I == Size || Line[I] == '#') break;
    size_t Start = I;
    while (I < Size && !Blank(Line[I])) I++;
    // Fields point into the line and have no terminator, so they are good only as long as its
    // buffer is unchanged.
    Out[Count].Text = Line + Start;
    Out[Count].Size = I - Start;
    Count++;
  }
  return Count;
}

int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  // Above every base in use, so ReadNumber's digit check refuses the character.
  return 99;
}

// A non-negative integer written as a C++ constant: decimal, "0x" hex or
// "0" octal (Decimal: decimal only). False when it is none, or past int64.
bool ReadNumber(const FIELD& Field, bool Decimal, int64_t* Value) {
  const char* Text = Field.Text;
  size_t I = 0;
  int Base = 10;
  // A lone "0" stays decimal. "010" is 8 here but 10 when Decimal is set.
  if (!Decimal && Field.Size > 1 && Text[0] == '0') {
    if (Text[1] == 'x' || Text[1] == 'X') {
      Base = 16;
      I = 2;
    } else {
      Base = 8;
      I = 1;
    }
  }
  // Refuses an empty field and a bare "0x".
  if (I == Field.Size) return false;
  uint64_t V = 0;
  for (; I < Field.Size; I++) {
    int D = DigitValue(Text[I]);
    if (D >= Base) return false;
    // Tested before multiplying, so V never passes INT64_MAX. In decimal, with V at
    // 922337203685477580, a next digit 7 gives exactly INT64_MAX and is taken; for 8 the limit
    // drops to 922337203685477579 and the number is refused.
    if (V > ((uint64_t)INT64_MAX - (uint64_t)D) / (uint64_t)Base) return false;
    V = V * (uint64_t)Base + (uint64_t)D;
  }
  *Value = (int64_t)V;
  return true;
}

// The status field: one character, or one directly followed by a comment.
bool ReadStatus(const FIELD& Field, char* Status) {
  if (Field.Size == 0 || (Field.Size > 1 && Field.Text[1] != '#')) return false;
  *Status = Field.Text[0];
  return true;
}

}  // namespace

bool IsMapPhaseStatus(char C) { return IsMapBlockStatus(C) || C == 'F' || C == 'G'; }

std::string MapfileHeading(const char* CommandLine, const MAP_TIME& Start, const MAP_TIME& Now,
                           const char* Phase, const char* Identity, const char* ImageIdentity) {
  auto Shown = [](const char* Text) {
    std::string Out(Text);
    // The comment stays within what a reader of mapfiles takes as a line.
    const size_t Most = kMapfileMaxLine - 64;
    if (Out.size() > Most) Out = Out.substr(0, Most) + "...";
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // UTF-8 text would turn into '?'.
    for (char& C : Out)
      if ((unsigned char)C < 0x20 || C == 0x7f) C = '?';
    return Out;
  };
  std::string Drive;
  if (Identity != nullptr && Identity[0] != '\0') Drive = "# Drive: " + Shown(Identity) + "\n";
  if (ImageIdentity != nullptr && ImageIdentity[0] != '\0')
    Drive += "# Image: " + Shown(ImageIdentity) + "\n";
  return "# Mapfile. Created by spinchk\n"
         "# Command line: " + Shown(CommandLine) + "\n" + Drive +
         "# Start time:   " + TimeText(Start) + "\n"
         "# Current time: " + TimeText(Now) + "\n"
         "# " + Phase + "\n";
}

std::string MapfileStatusLines(int64_t Position, char Status, int Pass) {
  char Text[kLine];
  // Eight digits are a minimum: 1179648 gives 0x00120000, and larger positions simply grow wider.
  snprintf(Text, sizeof(Text), "0x%08" PRIX64 "     %c               %d\n", (uint64_t)Position,
           Status, Pass);
  return std::string("# current_pos  current_status  current_pass\n") + Text;
}

std::string MapfileBlocksHeading() { return "#      pos        size  status\n"; }

std::string MapfileBlockLine(const MAP_BLOCK& Block) {
  char Text[kLine];
  snprintf(Text, sizeof(Text), "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", (uint64_t)Block.Position,
           (uint64_t)Block.Size, Block.Status);
  return Text;
}

namespace {

// Returns false so that callers can fail and report in one statement.
bool ParserFail(MAPFILE_PARSER* Parser, const std::string& Why) {
  Parser->bFailed = true;
  Parser->Error = "line " + std::to_string(Parser->LineNumber) + ": " + Why;
  return false;
}

// One whole line, its line end taken off.
bool ParseMapfileLine(MAPFILE_PARSER* Parser, const char* Line, size_t Size) {
  MAPFILE_CONTENTS* Contents = Parser->Contents;
  FIELD F[3];
  size_t Count = Fields(Line, Size, F);
  if (Count == 0) return true;

  if (!Parser->bHaveStatus) {
    int64_t Pass = 1;
    // The count is checked first because Fields leaves the entries past it unset. A missing pass
    // keeps the 1 set above.
    if (Count < 2 || !ReadNumber(F[0], false, &Contents->CurrentPosition) ||
        !ReadStatus(F[1], &Contents->CurrentStatus) ||
        !IsMapPhaseStatus(Contents->CurrentStatus) ||
        (Count > 2 && (!ReadNumber(F[2], true, &Pass) || Pass < 1 || Pass > INT32_MAX)))
      return ParserFail(Parser, "bad status line");
    Contents->CurrentPass = (int)Pass;
    Parser->bHaveStatus = true;
    return true;
  }

  MAP_BLOCK Block;
  if (Count < 3 || !ReadNumber(F[0], false, &Block.Position) ||
      !ReadNumber(F[1], false, &Block.Size) || !ReadStatus(F[2], &Block.Status) ||
      !IsMapBlockStatus(Block.Status) || Block.Size < 1)
    return ParserFail(Parser, "bad block line");
  // Both numbers are non-negative here, so the subtraction cannot overflow, and passing it means
  // the sum below fits.
  if (Block.Size > INT64_MAX - Block.Position)
    return ParserFail(Parser, "block ends past 64 bits");
  // The first block may begin anywhere; after 0x0 with size 0x120000 the next must begin at
  // exactly 0x120000.
  if (Parser->Blocks > 0 && Block.Position != Parser->BlocksEnd)
    return ParserFail(Parser, "blocks are not contiguous");
  Parser->Blocks++;
  Parser->BlocksEnd = Block.Position + Block.Size;
  // A block is handed over before later lines are read, so a receiver may already hold blocks of a
  // text that then fails.
  if (Parser->OnBlock != nullptr)
    Parser->OnBlock(Parser->Context, Block);
  else
    Contents->Blocks.push_back(Block);
  return true;
}

}  // namespace

// Keeps the pointer to Contents, which must outlive the parsing, and drops any blocks already in
// it.
void InitMapfileParser(MAPFILE_PARSER* Parser, MAPFILE_CONTENTS* Contents) {
  Parser->Contents = Contents;
  Parser->Line.clear();
  Parser->LineNumber = 1;
  Parser->bHaveStatus = false;
  Parser->bFailed = false;
  Parser->Error.clear();
  Parser->OnBlock = nullptr;
  Parser->Context = nullptr;
  Parser->Blocks = 0;
  Parser->BlocksEnd = 0;
  Contents->CurrentPosition = 0;
  Contents->CurrentStatus = '\0';
  Contents->CurrentPass = 1;
  Contents->Blocks.clear();
}

bool FeedMapfile(MAPFILE_PARSER* Parser, const char* Data, size_t Size) {
  if (Parser->bFailed) return false;
  const char* End = Data + Size;
  while (Data < End) {
    const char* Stop = (const char*)memchr(Data, '\n', (size_t)(End - Data));
    if (Stop == nullptr) Stop = End;
    // Room for the CR of a CRLF line end beside the cap.
    if (Parser->Line.size() + (size_t)(Stop - Data) > (size_t)kMapfileMaxLine + 1)
      return ParserFail(Parser, "longer than " + std::to_string((int)kMapfileMaxLine) +
                                    " bytes: not a mapfile");
    // The tail waits in Line for the next piece: "0x0 5" and then "12 +\n" are read as "0x0 512
    // +".
    if (Stop == End) {
      Parser->Line.append(Data, Stop);
      break;
    }
    // A line whole in this piece is read where it lies.
    if (Parser->Line.empty()) {
      if (!ParseMapfileLine(Parser, Data, (size_t)(Stop - Data))) return false;
    } else {
      Parser->Line.append(Data, Stop);
      if (!ParseMapfileLine(Parser, Parser->Line.data(), Parser->Line.size())) return false;
      Parser->Line.clear();
    }
    // Raised only after the line has parsed, so an error names the line it is in.
    Parser->LineNumber++;
    Data = Stop + 1;
  }
  return true;
}

bool FinishMapfile(MAPFILE_PARSER* Parser) {
  if (Parser->bFailed) return false;
  if (!Parser->Line.empty()) {
    if (!ParseMapfileLine(Parser, Parser->Line.data(), Parser->Line.size())) return false;
    Parser->Line.clear();
  } else {
    Parser->LineNumber--;
  }
  // Checked after the tail, which may itself be the status line. A mapfile without blocks passes.
  if (!Parser->bHaveStatus) return ParserFail(Parser, "no status line");
  return true;
}

bool ParseMapfile(const std::string& Text, MAPFILE_CONTENTS* Contents, std::string* Error) {
  MAPFILE_PARSER Parser;
  InitMapfileParser(&Parser, Contents);
  // A failed feed skips FinishMapfile. Contents may then hold the blocks read before the bad line.
  if (FeedMapfile(&Parser, Text.data(), Text.size()) && FinishMapfile(&Parser)) return true;
  if (Error != nullptr) *Error = Parser.Error;
  return false;
}
