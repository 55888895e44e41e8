#include "record/mapfile_load.h"

#include <cstring>

namespace {

// How far a status has come: a sector of mixed bytes takes the lowest.
int Progress(char Status) {
  static const char kOrder[] = "?*/-+";
  const char* At = strchr(kOrder, Status);
  return At == nullptr ? 0 : (int)(At - kOrder);
}

char Lower(char A, char B) { return Progress(A) <= Progress(B) ? A : B; }

const char kIdentityPrefix[] = "# Drive: ";
const char kImageIdentityPrefix[] = "# Image: ";

}  // namespace

int64_t MapfileExtent(const MAPFILE_CONTENTS& Contents) {
  if (Contents.Blocks.empty()) return 0;
  const MAP_BLOCK& Last = Contents.Blocks.back();
  return Last.Position + Last.Size;
}

int64_t MapfileFinishedEnd(const MAPFILE_CONTENTS& Contents) {
  for (size_t I = Contents.Blocks.size(); I-- > 0;)
    if (Contents.Blocks[I].Status == kMapFinished)
      return Contents.Blocks[I].Position + Contents.Blocks[I].Size;
  return 0;
}

int LoadMapRecord(const MAPFILE_CONTENTS& Contents, MAP_RECORD* Record) {
  const int64_t Size = (int64_t)Record->SectorSize;
  // A sector that a block begins or ends inside, with the lowest status of
  // its bytes so far; set once no later block can reach it.
  int64_t Edge = -1;
  char EdgeStatus = kMapNonTried;
  bool Ok = true;
  auto Settle = [&]() {
    if (Edge >= 0 && !ForceMapRange(Record, Edge, 1, EdgeStatus)) Ok = false;
    Edge = -1;
  };
  auto Touch = [&](int64_t Sector, char Status) {
    if (Edge == Sector) {
      EdgeStatus = Lower(EdgeStatus, Status);
      return;
    }
    Settle();
    Edge = Sector;
    EdgeStatus = Status;
  };
  for (size_t I = 0; I < Contents.Blocks.size() && Ok; I++) {
    const MAP_BLOCK& Block = Contents.Blocks[I];
    int64_t End = Block.Position + Block.Size;
    // A sector that ended inside a block before is whole once a block
    // begins past it: its status is what its blocks said.
    if (Edge >= 0 && Block.Position >= (Edge + 1) * Size) Settle();
    // Bytes before the first block are not tried.
    if (I == 0 && Block.Position % Size != 0) Touch(Block.Position / Size, kMapNonTried);
    if (Block.Position % Size != 0) Touch(Block.Position / Size, Block.Status);
    int64_t WholeFirst = Block.Position / Size + (Block.Position % Size != 0);
    int64_t WholeEnd = End / Size;
    if (WholeEnd > WholeFirst &&
        !ForceMapRange(Record, WholeFirst, WholeEnd - WholeFirst, Block.Status))
      return 0;
    if (End % Size != 0) Touch(WholeEnd, Block.Status);
  }
  // The bytes of the last sector past the last block are not tried (a drive's
  // own last, partial sector lies outside the record).
  if (Edge >= 0 && MapfileExtent(Contents) < (Edge + 1) * Size)
    EdgeStatus = Lower(EdgeStatus, kMapNonTried);
  Settle();
  return Ok ? 1 : 0;
}

namespace {

// The text after Prefix on its line of the heading, before the status line.
bool HeadingField(const std::string& Text, const char* Prefix, std::string* Field) {
  const size_t Length = strlen(Prefix);
  for (size_t Start = 0; Start < Text.size();) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    size_t First = Line.find_first_not_of(" \t");
    if (First == std::string::npos) continue;
    if (Line[First] != '#') return false;  // the status line: the heading is over
    if (Line.compare(0, Length, Prefix) == 0) {
      *Field = Line.substr(Length);
      return true;
    }
  }
  return false;
}

}  // namespace

bool MapfileDriveIdentity(const std::string& Text, std::string* Identity) {
  return HeadingField(Text, kIdentityPrefix, Identity);
}

bool MapfileImageIdentity(const std::string& Text, std::string* Identity) {
  return HeadingField(Text, kImageIdentityPrefix, Identity);
}
