#include "passes/rescue_stop.h"

namespace {

// The sector that read before nearest Point: the last one at or before it,
// else the first after it; -1 when none ever read.
int64_t NearestRead(const MAP_RECORD* Record, int64_t Point) {
  MAP_RANGE Good;
  if (FindMapRangeBackward(Record, Point + 1, "+", &Good)) return Good.First + Good.Count - 1;
  if (FindMapRange(Record, Point, "+", &Good)) return Good.First;
  return -1;
}

void AddPlace(int64_t* Sectors, size_t* Count, int64_t Sector) {
  if (Sector < 0 || *Count >= kProbePlaces) return;
  for (size_t K = 0; K < *Count; K++)
    if (Sectors[K] == Sector) return;
  Sectors[(*Count)++] = Sector;
}

// The places that read before spread over the drive: the nearest to each
// eighth of it.
const int kSpread = 8;

}  // namespace

void NoteBeforeRead(RESCUE_UNDO* Undo, const MAP_RECORD* Record, int64_t First, int64_t Count) {
  Undo->Before.clear();
  for (int64_t Sector = First; Sector < First + Count;) {
    char Status = MapStatusAt(Record, Sector);
    int64_t End = Sector + 1;
    while (End < First + Count && MapStatusAt(Record, End) == Status) End++;
    Undo->Before.push_back({Sector, End - Sector, Status});
    Sector = End;
  }
}

void KeepFailedRead(RESCUE_UNDO* Undo) {
  Undo->Row.insert(Undo->Row.end(), Undo->Before.begin(), Undo->Before.end());
  Undo->Before.clear();
}

void ForgetFailedReads(RESCUE_UNDO* Undo) {
  Undo->Row.clear();
  Undo->Before.clear();
}

int64_t RevertLastFailures(RESCUE_UNDO* Undo, MAP_RECORD* Record) {
  int64_t Reverted = 0;
  // Latest first: a sector read twice in the row gets the status it had
  // before the first of them.
  for (size_t K = Undo->Row.size(); K-- > 0;) {
    const UNDO_RUN& Run = Undo->Row[K];
    int64_t Changed = Run.Count - CountMapSectors(Record, Run.First, Run.Count, "+") -
                      CountMapSectors(Record, Run.First, Run.Count, std::string(1, Run.Status).c_str());
    MarkMapRange(Record, Run.First, Run.Count, Run.Status);
    Reverted += Changed;
  }
  ForgetFailedReads(Undo);
  return Reverted;
}

size_t ProbeSectors(const MAP_RECORD* Record, int64_t Total, int64_t Near, int64_t* Sectors,
                    int64_t* FirstRead) {
  size_t Count = 0;
  *FirstRead = -1;
  MAP_RANGE Any;
  if (!FindMapRange(Record, 0, "+", &Any)) return 0;
  // A new dead area lies around the failures: the far end first.
  int64_t Far = NearestRead(Record, Near < Total / 2 ? Total - 1 : 0);
  AddPlace(Sectors, &Count, Far);
  *FirstRead = Far;
  MAP_RANGE Untried;
  if (FindMapRange(Record, Near + 1, "*", &Untried) || FindMapRange(Record, 0, "*", &Untried))
    AddPlace(Sectors, &Count, Untried.First);
  for (int K = 0; K <= kSpread; K++)
    AddPlace(Sectors, &Count, NearestRead(Record, (Total - 1) / kSpread * K));
  AddPlace(Sectors, &Count, NearestRead(Record, Near));
  return Count;
}
