#include "record/map_record.h"

#include <cstdlib>
#include <cstring>

namespace {

// The mark of the block that holds Sector (0 <= Sector < Extent).
size_t BlockAt(const MAP_RECORD* Record, int64_t Sector) {
  // The last block first: a record is loaded and a drive read from its
  // start on, so most marks land there.
  if (Record->Marks[Record->Count - 1].Sector <= Sector) return Record->Count - 1;
  size_t Low = 0, High = Record->Count;  // the answer lies in [Low, High)
  while (High - Low > 1) {
    size_t Middle = Low + (High - Low) / 2;
    if (Record->Marks[Middle].Sector <= Sector)
      Low = Middle;
    else
      High = Middle;
  }
  return Low;
}

// Where block Index ends.
int64_t BlockEnd(const MAP_RECORD* Record, size_t Index) {
  return Index + 1 < Record->Count ? Record->Marks[Index + 1].Sector : Record->Extent;
}

// A set of statuses as bits, so that a walk over many blocks tests each
// with one mask.
typedef unsigned STATUS_SET;

unsigned StatusBit(char Status) {
  switch (Status) {
    case kMapNonTried: return 1u;
    case kMapNonTrimmed: return 2u;
    case kMapNonScraped: return 4u;
    case kMapBadSector: return 8u;
    case kMapFinished: return 16u;
    default: return 0u;
  }
}

STATUS_SET SetOf(const char* Statuses) {
  STATUS_SET Set = 0;
  for (; *Statuses != '\0'; Statuses++) Set |= StatusBit(*Statuses);
  return Set;
}

bool InSet(char Status, STATUS_SET Set) { return (StatusBit(Status) & Set) != 0; }

bool MakeRoom(MAP_RECORD* Record, size_t Needed) {
  if (Needed <= Record->Capacity) return true;
  size_t Capacity = Record->Capacity ? Record->Capacity : 16;
  while (Capacity < Needed) Capacity *= 2;
  MAP_MARK* Grown = (MAP_MARK*)realloc(Record->Marks, Capacity * sizeof(MAP_MARK));
  if (Grown == NULL) return false;
  Record->Marks = Grown;
  Record->Capacity = Capacity;
  return true;
}

// Sectors First to End - 1 (inside the record, First < End) become Status,
// whatever they were.
bool Overwrite(MAP_RECORD* Record, int64_t Position, int64_t End, char Status) {
  // Blocks First to Last hold the range; they give way to at most three:
  // the part of First before the range, the range, the part of Last after it.
  size_t First = BlockAt(Record, Position);
  size_t Last = BlockAt(Record, End - 1);
  if (First == Last && Record->Marks[First].Status == Status) return true;
  MAP_MARK Head = Record->Marks[First];
  MAP_MARK Tail = {End, Record->Marks[Last].Status};
  bool TailLeft = End < Record->Extent &&
                  (Last + 1 == Record->Count || Record->Marks[Last + 1].Sector > End);
  MAP_MARK New[3];
  size_t NewCount = 0;
  char Before = First > 0 ? Record->Marks[First - 1].Status : '\0';
  auto Add = [&](MAP_MARK Mark) {
    char Previous = NewCount ? New[NewCount - 1].Status : Before;
    if (Mark.Status != Previous) New[NewCount++] = Mark;
  };
  if (Head.Sector < Position) Add(Head);
  Add(MAP_MARK{Position, Status});
  if (TailLeft) Add(Tail);

  // The block after them joins the last one when it has its status.
  size_t Replaced = Last + 1;
  char LastStatus = NewCount ? New[NewCount - 1].Status : Before;
  if (Replaced < Record->Count && Record->Marks[Replaced].Status == LastStatus) Replaced++;

  size_t Removed = Replaced - First;
  // The same marks again: nothing changes, and nothing is counted as a change.
  if (Removed == NewCount) {
    size_t Same = 0;
    while (Same < NewCount && Record->Marks[First + Same].Sector == New[Same].Sector &&
           Record->Marks[First + Same].Status == New[Same].Status)
      Same++;
    if (Same == NewCount) return true;
  }
  size_t Count = Record->Count - Removed + NewCount;
  if (!MakeRoom(Record, Count)) return false;
  memmove(Record->Marks + First + NewCount, Record->Marks + Replaced,
          (Record->Count - Replaced) * sizeof(MAP_MARK));
  memcpy(Record->Marks + First, New, NewCount * sizeof(MAP_MARK));
  Record->Count = Count;
  Record->Changes++;
  return true;
}

// The part of First, Count inside the record, as First to *End; false when
// there is none.
bool Clip(const MAP_RECORD* Record, int64_t First, int64_t Count, int64_t* End) {
  if (Count <= 0 || First < 0 || First >= Record->Extent) return false;
  *End = Count > Record->Extent - First ? Record->Extent : First + Count;
  return true;
}

}  // namespace

bool IsMapBlockStatus(char C) { return C != '\0' && strchr("?*/-+", C) != nullptr; }

int InitMapRecord(MAP_RECORD* Record, int64_t Extent, uint32_t SectorSize) {
  Record->Marks = NULL;
  Record->Count = 0;
  Record->Capacity = 0;
  Record->Extent = 0;
  Record->SectorSize = SectorSize;
  Record->Changes = 0;
  if (Extent <= 0) return 1;
  if (!MakeRoom(Record, 1)) return 0;
  Record->Marks[0].Sector = 0;
  Record->Marks[0].Status = kMapNonTried;
  Record->Count = 1;
  Record->Extent = Extent;
  return 1;
}

void FreeMapRecord(MAP_RECORD* Record) {
  free(Record->Marks);
  Record->Marks = NULL;
  Record->Count = 0;
  Record->Capacity = 0;
  Record->Extent = 0;
}

int ForceMapRange(MAP_RECORD* Record, int64_t First, int64_t Count, char Status) {
  int64_t End;
  if (!Clip(Record, First, Count, &End)) return 1;
  return Overwrite(Record, First, End, Status);
}

int MarkMapRange(MAP_RECORD* Record, int64_t First, int64_t Count, char Status) {
  int64_t End;
  if (!Clip(Record, First, Count, &End)) return 1;
  if (Status == kMapFinished) return Overwrite(Record, First, End, Status);
  // Piece by piece between the '+' blocks, which stay as they are.
  for (int64_t At = First; At < End;) {
    size_t Block = BlockAt(Record, At);
    int64_t Stop = BlockEnd(Record, Block);
    if (Record->Marks[Block].Status == kMapFinished) {
      At = Stop;
      continue;
    }
    // The piece reaches over the blocks after it up to the next '+' one.
    while (Stop < End) {
      size_t Next = BlockAt(Record, Stop);
      if (Record->Marks[Next].Status == kMapFinished) break;
      Stop = BlockEnd(Record, Next);
    }
    if (Stop > End) Stop = End;
    if (!Overwrite(Record, At, Stop, Status)) return 0;
    At = Stop;
  }
  return 1;
}

char MapStatusAt(const MAP_RECORD* Record, int64_t Sector) {
  if (Sector < 0 || Sector >= Record->Extent) return '\0';
  return Record->Marks[BlockAt(Record, Sector)].Status;
}

int FindMapRangeUpTo(const MAP_RECORD* Record, int64_t From, int64_t Limit, const char* Statuses,
                     MAP_RANGE* Range) {
  const STATUS_SET Set = SetOf(Statuses);
  if (From < 0) From = 0;
  if (Limit > Record->Extent) Limit = Record->Extent;
  if (From >= Limit) return 0;
  size_t Block = BlockAt(Record, From);
  // No further than Limit: a record of many blocks is not walked to its end
  // for each cylinder.
  while (Block < Record->Count && Record->Marks[Block].Sector < Limit &&
         !InSet(Record->Marks[Block].Status, Set))
    Block++;
  if (Block == Record->Count || Record->Marks[Block].Sector >= Limit) return 0;
  int64_t First = Record->Marks[Block].Sector > From ? Record->Marks[Block].Sector : From;
  if (First >= Limit) return 0;
  size_t Last = Block;
  while (Last + 1 < Record->Count && BlockEnd(Record, Last) < Limit &&
         InSet(Record->Marks[Last + 1].Status, Set))
    Last++;
  int64_t End = BlockEnd(Record, Last);
  if (End > Limit) End = Limit;
  Range->First = First;
  Range->Count = End - First;
  return 1;
}

int FindMapRange(const MAP_RECORD* Record, int64_t From, const char* Statuses, MAP_RANGE* Range) {
  return FindMapRangeUpTo(Record, From, Record->Extent, Statuses, Range);
}

int FindMapRangeBackward(const MAP_RECORD* Record, int64_t Before, const char* Statuses,
                         MAP_RANGE* Range) {
  const STATUS_SET Set = SetOf(Statuses);
  if (Before > Record->Extent) Before = Record->Extent;
  if (Before <= 0) return 0;
  size_t Block = BlockAt(Record, Before - 1);
  for (;;) {
    if (InSet(Record->Marks[Block].Status, Set)) break;
    if (Block == 0) return 0;
    Block--;
  }
  int64_t End = BlockEnd(Record, Block) < Before ? BlockEnd(Record, Block) : Before;
  size_t First = Block;
  while (First > 0 && InSet(Record->Marks[First - 1].Status, Set)) First--;
  Range->First = Record->Marks[First].Sector;
  Range->Count = End - Range->First;
  return 1;
}

int64_t CountMapSectors(const MAP_RECORD* Record, int64_t First, int64_t Count,
                        const char* Statuses) {
  const STATUS_SET Set = SetOf(Statuses);
  int64_t End;
  if (!Clip(Record, First, Count, &End)) return 0;
  int64_t Total = 0;
  for (size_t Block = BlockAt(Record, First); Block < Record->Count; Block++) {
    int64_t Begin = Record->Marks[Block].Sector;
    if (Begin >= End) break;
    if (!InSet(Record->Marks[Block].Status, Set)) continue;
    int64_t Stop = BlockEnd(Record, Block);
    Total += (Stop < End ? Stop : End) - (Begin > First ? Begin : First);
  }
  return Total;
}

int64_t CountMapStatus(const MAP_RECORD* Record, const char* Statuses) {
  return CountMapSectors(Record, 0, Record->Extent, Statuses);
}

uint64_t CountMapUnits(const MAP_RECORD* Record, int64_t Unit, const char* Statuses) {
  if (Unit <= 0) return 0;
  uint64_t Units = 0;
  int64_t Counted = -1;  // the last unit counted
  MAP_RANGE Range;
  for (int64_t From = 0; FindMapRange(Record, From, Statuses, &Range);
       From = Range.First + Range.Count) {
    int64_t FirstUnit = Range.First / Unit;
    int64_t LastUnit = (Range.First + Range.Count - 1) / Unit;
    if (FirstUnit <= Counted) FirstUnit = Counted + 1;
    if (LastUnit >= FirstUnit) Units += (uint64_t)(LastUnit - FirstUnit + 1);
    Counted = LastUnit;
  }
  return Units;
}

MAP_BLOCK GetMapBlock(const MAP_RECORD* Record, size_t Index) {
  const int64_t Size = (int64_t)Record->SectorSize;
  MAP_BLOCK Block;
  Block.Position = Record->Marks[Index].Sector * Size;
  Block.Size = (BlockEnd(Record, Index) - Record->Marks[Index].Sector) * Size;
  Block.Status = Record->Marks[Index].Status;
  return Block;
}
