/*
 * Keeps one status for every byte from 0 to Extent as a sorted array of marks. A block runs from
 * its mark to the next one, or to Extent, so gaps and overlaps cannot arise. SetMapRange finds the
 * touched blocks by binary search, replaces them and merges equal neighbours, which keeps the
 * array short. InitMapRecord must run before the other functions.
 */
#include "console/map_record.h"

#include <cstdlib>
#include <cstring>

namespace {

// The mark of the block that holds byte Position (0 <= Position < Extent).
size_t BlockAt(const MAP_RECORD* Record, int64_t Position) {
  // Needs at least one mark; the first sits at 0, so Low starts as a valid answer.
  size_t Low = 0, High = Record->Count;  // the answer lies in [Low, High)
  while (High - Low > 1) {
    size_t Middle = Low + (High - Low) / 2;
    if (Record->Marks[Middle].Position <= Position)
      Low = Middle;
    else
      High = Middle;
  }
  return Low;
}

bool MakeRoom(MAP_RECORD* Record, size_t Needed) {
  if (Needed <= Record->Capacity) return true;
  size_t Capacity = Record->Capacity ? Record->Capacity : 16;
  while (Capacity < Needed) Capacity *= 2;
  MAP_MARK* Grown = (MAP_MARK*)realloc(Record->Marks, Capacity * sizeof(MAP_MARK));
  // Marks and Capacity are still the old, matching pair here.
  if (Grown == NULL) return false;
  Record->Marks = Grown;
  Record->Capacity = Capacity;
  return true;
}

}  // namespace

int InitMapRecord(MAP_RECORD* Record, int64_t Extent) {
  Record->Marks = NULL;
  Record->Count = 0;
  Record->Capacity = 0;
  Record->Extent = 0;
  if (Extent <= 0) return 1;
  if (!MakeRoom(Record, 1)) return 0;
  Record->Marks[0].Position = 0;
  Record->Marks[0].Status = kMapNonTried;
  Record->Count = 1;
  Record->Extent = Extent;
  return 1;
}

int SetMapRange(MAP_RECORD* Record, int64_t Position, int64_t Size, char Status) {
  if (Size <= 0 || Position >= Record->Extent) return 1;
  // Comparing with the room left avoids overflow in Position + Size.
  int64_t End = Size > Record->Extent - Position ? Record->Extent : Position + Size;

  // Blocks First to Last hold the range; they give way to at most three:
  // the part of First before the range, the range, the part of Last after it.
  size_t First = BlockAt(Record, Position);
  size_t Last = BlockAt(Record, End - 1);
  MAP_MARK Head = Record->Marks[First];
  MAP_MARK Tail = {End, Record->Marks[Last].Status};
  // Block Last reaches past the range only if the next mark, or Extent when there is none, lies
  // beyond End.
  bool TailLeft = End < Record->Extent &&
                  (Last + 1 == Record->Count || Record->Marks[Last + 1].Position > End);
  MAP_MARK New[3];
  size_t NewCount = 0;
  char Before = First > 0 ? Record->Marks[First - 1].Status : '\0';
  // Drops a mark that repeats the status before it. Setting 100 to 200 to '+' inside a single '?'
  // block of 0 to 300 yields three marks: 0 '?', 100 '+', 200 '?'. Setting it back to '?' adds
  // none, and the block at 200 is absorbed too, leaving one mark.
  auto Add = [&](MAP_MARK Mark) {
    char Previous = NewCount ? New[NewCount - 1].Status : Before;
    if (Mark.Status != Previous) New[NewCount++] = Mark;
  };
  if (Head.Position < Position) Add(Head);
  Add(MAP_MARK{Position, Status});
  if (TailLeft) Add(Tail);

  // The block after them joins the last one when it has its status.
  size_t Replaced = Last + 1;
  char LastStatus = NewCount ? New[NewCount - 1].Status : Before;
  if (Replaced < Record->Count && Record->Marks[Replaced].Status == LastStatus) Replaced++;

  size_t Removed = Replaced - First;
  size_t Count = Record->Count - Removed + NewCount;
  // Room is secured before any mark moves, so a failure leaves the record unchanged.
  if (!MakeRoom(Record, Count)) return 0;
  // The tail must shift before the new marks are copied in, or they could overwrite it; source and
  // target may overlap.
  memmove(Record->Marks + First + NewCount, Record->Marks + Replaced,
          (Record->Count - Replaced) * sizeof(MAP_MARK));
  memcpy(Record->Marks + First, New, NewCount * sizeof(MAP_MARK));
  Record->Count = Count;
  return 1;
}

// Index must be below Count.
MAP_BLOCK GetMapBlock(const MAP_RECORD* Record, size_t Index) {
  MAP_BLOCK Block;
  Block.Position = Record->Marks[Index].Position;
  int64_t End = Index + 1 < Record->Count ? Record->Marks[Index + 1].Position : Record->Extent;
  Block.Size = End - Block.Position;
  Block.Status = Record->Marks[Index].Status;
  return Block;
}

void FreeMapRecord(MAP_RECORD* Record) {
  free(Record->Marks);
  Record->Marks = NULL;
  Record->Count = 0;
  Record->Capacity = 0;
  Record->Extent = 0;
}
