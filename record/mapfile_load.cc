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

namespace {

// The sector a block begins or ends inside takes the lowest status of its
// bytes; it is marked once no later block can reach it.
void Settle(MAP_LOADER* Loader) {
  if (Loader->Edge >= 0 && !ForceMapRange(Loader->Record, Loader->Edge, 1, Loader->EdgeStatus))
    Loader->bOk = false;
  Loader->Edge = -1;
}

void Touch(MAP_LOADER* Loader, int64_t Sector, char Status) {
  Loader->bExact = false;
  if (Loader->Edge == Sector) {
    Loader->EdgeStatus = Lower(Loader->EdgeStatus, Status);
    return;
  }
  Settle(Loader);
  Loader->Edge = Sector;
  Loader->EdgeStatus = Status;
}

}  // namespace

void StartMapLoad(MAP_LOADER* Loader, MAP_RECORD* Record) {
  Loader->Record = Record;
  Loader->Edge = -1;
  Loader->EdgeStatus = kMapNonTried;
  Loader->bFirst = true;
  Loader->bOk = true;
  Loader->bExact = true;
  Loader->End = 0;
  Loader->FinishedEnd = 0;
}

void LoadMapBlock(MAP_LOADER* Loader, const MAP_BLOCK& Block) {
  const int64_t Size = (int64_t)Loader->Record->SectorSize;
  int64_t End = Block.Position + Block.Size;
  if (Block.Status == kMapFinished) Loader->FinishedEnd = End;
  bool First = Loader->bFirst;
  Loader->bFirst = false;
  Loader->End = End;
  if (!Loader->bOk) return;
  // A sector that ended inside a block before is whole once a block begins
  // past it: its status is what its blocks said.
  if (Loader->Edge >= 0 && Block.Position >= (Loader->Edge + 1) * Size) Settle(Loader);
  // Bytes before the first block are not tried.
  if (First && Block.Position != 0) Loader->bExact = false;
  if (First && Block.Position % Size != 0) Touch(Loader, Block.Position / Size, kMapNonTried);
  if (Block.Position % Size != 0) Touch(Loader, Block.Position / Size, Block.Status);
  int64_t WholeFirst = Block.Position / Size + (Block.Position % Size != 0);
  int64_t WholeEnd = End / Size;
  if (WholeEnd > WholeFirst &&
      !ForceMapRange(Loader->Record, WholeFirst, WholeEnd - WholeFirst, Block.Status))
    Loader->bOk = false;
  if (End % Size != 0) Touch(Loader, WholeEnd, Block.Status);
}

int FinishMapLoad(MAP_LOADER* Loader) {
  // The bytes of the last sector past the last block are not tried (a drive's
  // own last, partial sector lies outside the record).
  if (Loader->Edge >= 0 && Loader->End < (Loader->Edge + 1) * (int64_t)Loader->Record->SectorSize)
    Loader->EdgeStatus = Lower(Loader->EdgeStatus, kMapNonTried);
  Settle(Loader);
  return Loader->bOk ? 1 : 0;
}

bool MapLoadExact(const MAP_LOADER* Loader) {
  const MAP_RECORD* Record = Loader->Record;
  return Loader->bOk && Loader->bExact &&
         Loader->End == Record->Extent * (int64_t)Record->SectorSize;
}

int LoadMapRecord(const MAPFILE_CONTENTS& Contents, MAP_RECORD* Record) {
  MAP_LOADER Loader;
  StartMapLoad(&Loader, Record);
  for (const MAP_BLOCK& Block : Contents.Blocks) {
    LoadMapBlock(&Loader, Block);
    if (!Loader.bOk) return 0;
  }
  return FinishMapLoad(&Loader);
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
