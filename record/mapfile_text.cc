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

// The fields of one line of a mapfile: blank-separated, up to the comment.
std::vector<std::string> Fields(const std::string& Line) {
  std::vector<std::string> Out;
  size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && isspace((unsigned char)Line[I])) I++;
    if (I == Line.size() || Line[I] == '#') break;
    size_t Start = I;
    while (I < Line.size() && !isspace((unsigned char)Line[I])) I++;
    Out.push_back(Line.substr(Start, I - Start));
  }
  return Out;
}

int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return 99;
}

// A non-negative integer written as a C++ constant: decimal, "0x" hex or
// "0" octal (Decimal: decimal only). False when it is none, or past int64.
bool ReadNumber(const std::string& Text, bool Decimal, int64_t* Value) {
  size_t I = 0;
  int Base = 10;
  if (!Decimal && Text.size() > 1 && Text[0] == '0') {
    if (Text[1] == 'x' || Text[1] == 'X') {
      Base = 16;
      I = 2;
    } else {
      Base = 8;
      I = 1;
    }
  }
  if (I == Text.size()) return false;
  uint64_t V = 0;
  for (; I < Text.size(); I++) {
    int D = DigitValue(Text[I]);
    if (D >= Base) return false;
    if (V > ((uint64_t)INT64_MAX - (uint64_t)D) / (uint64_t)Base) return false;
    V = V * (uint64_t)Base + (uint64_t)D;
  }
  *Value = (int64_t)V;
  return true;
}

// The status field: one character, or one directly followed by a comment.
bool ReadStatus(const std::string& Text, char* Status) {
  if (Text.empty() || (Text.size() > 1 && Text[1] != '#')) return false;
  *Status = Text[0];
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

bool ParserFail(MAPFILE_PARSER* Parser, const std::string& Why) {
  Parser->bFailed = true;
  Parser->Error = "line " + std::to_string(Parser->LineNumber) + ": " + Why;
  return false;
}

// One whole line, its line end taken off.
bool ParseMapfileLine(MAPFILE_PARSER* Parser, const std::string& Line) {
  MAPFILE_CONTENTS* Contents = Parser->Contents;
  std::vector<std::string> F = Fields(Line);
  if (F.empty()) return true;

  if (!Parser->bHaveStatus) {
    int64_t Pass = 1;
    if (F.size() < 2 || !ReadNumber(F[0], false, &Contents->CurrentPosition) ||
        !ReadStatus(F[1], &Contents->CurrentStatus) ||
        !IsMapPhaseStatus(Contents->CurrentStatus) ||
        (F.size() > 2 && (!ReadNumber(F[2], true, &Pass) || Pass < 1 || Pass > INT32_MAX)))
      return ParserFail(Parser, "bad status line");
    Contents->CurrentPass = (int)Pass;
    Parser->bHaveStatus = true;
    return true;
  }

  MAP_BLOCK Block;
  if (F.size() < 3 || !ReadNumber(F[0], false, &Block.Position) ||
      !ReadNumber(F[1], false, &Block.Size) || !ReadStatus(F[2], &Block.Status) ||
      !IsMapBlockStatus(Block.Status) || Block.Size < 1)
    return ParserFail(Parser, "bad block line");
  if (Block.Size > INT64_MAX - Block.Position)
    return ParserFail(Parser, "block ends past 64 bits");
  if (!Contents->Blocks.empty()) {
    const MAP_BLOCK& Last = Contents->Blocks.back();
    if (Block.Position != Last.Position + Last.Size)
      return ParserFail(Parser, "blocks are not contiguous");
  }
  Contents->Blocks.push_back(Block);
  return true;
}

}  // namespace

void InitMapfileParser(MAPFILE_PARSER* Parser, MAPFILE_CONTENTS* Contents) {
  Parser->Contents = Contents;
  Parser->Line.clear();
  Parser->LineNumber = 1;
  Parser->bHaveStatus = false;
  Parser->bFailed = false;
  Parser->Error.clear();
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
    Parser->Line.append(Data, Stop);
    if (Stop == End) break;
    if (!ParseMapfileLine(Parser, Parser->Line)) return false;
    Parser->Line.clear();
    Parser->LineNumber++;
    Data = Stop + 1;
  }
  return true;
}

bool FinishMapfile(MAPFILE_PARSER* Parser) {
  if (Parser->bFailed) return false;
  if (!Parser->Line.empty()) {
    if (!ParseMapfileLine(Parser, Parser->Line)) return false;
    Parser->Line.clear();
  } else {
    Parser->LineNumber--;
  }
  if (!Parser->bHaveStatus) return ParserFail(Parser, "no status line");
  return true;
}

bool ParseMapfile(const std::string& Text, MAPFILE_CONTENTS* Contents, std::string* Error) {
  MAPFILE_PARSER Parser;
  InitMapfileParser(&Parser, Contents);
  if (FeedMapfile(&Parser, Text.data(), Text.size()) && FinishMapfile(&Parser)) return true;
  if (Error != nullptr) *Error = Parser.Error;
  return false;
}
