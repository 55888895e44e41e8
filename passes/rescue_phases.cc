#include "passes/rescue_phases.h"

#include "log/lines.h"

namespace {

// The longest skip: a hundredth of the drive, at least a cylinder, at most
// 1 GiB worth of sectors: a dead area of any size is crossed in a few dozen
// failed reads, and a skip never leaves much good data behind for long.
int64_t LongestSkip(const RESCUE* R) {
  int64_t Skip = R->Total / 100;
  int64_t Cylinder = (int64_t)R->Run->Plan->SectorsPerRead;
  int64_t GiB = (int64_t)((1ull << 30) / R->Run->Drive->BytesPerSector);
  if (Skip > GiB) Skip = GiB;
  if (Skip < Cylinder) Skip = Cylinder;
  return Skip;
}

// Sectors Low to High (inclusive, inside one track) one at a time, edges
// first: forward until a read fails, backward until one fails, then those
// between. Returns 0 when the rescue must end.
int ReadEdgesFirst(RESCUE* R, int64_t Low, int64_t High) {
  int64_t Forward = Low;
  for (; Forward <= High; Forward++) {
    READ_RESULT Result = ReadPiece(R, Forward, 1);
    if (Result == READ_END) return 0;
    if (Result == READ_FAILED) break;
  }
  if (Forward > High) return 1;
  int64_t Backward = High;
  for (; Backward > Forward; Backward--) {
    READ_RESULT Result = ReadPiece(R, Backward, 1);
    if (Result == READ_END) return 0;
    if (Result == READ_FAILED) break;
  }
  for (int64_t Sector = Forward + 1; Sector < Backward; Sector++)
    if (ReadPiece(R, Sector, 1) == READ_END) return 0;
  return 1;
}

// Sectors First to End - 1 (inside one track) after a bad sector: one at a
// time from First until one reads, then the rest in one read; if that
// fails, the rest edges first.
int ReadCarried(RESCUE* R, int64_t First, int64_t End) {
  int64_t Sector = First;
  for (; Sector < End; Sector++) {
    READ_RESULT Result = ReadPiece(R, Sector, 1);
    if (Result == READ_END) return 0;
    if (Result == READ_GOOD) break;
  }
  int64_t Rest = Sector + 1;
  if (Rest >= End) return 1;
  READ_RESULT Result = ReadPiece(R, Rest, (DWORD)(End - Rest));
  if (Result == READ_END) return 0;
  if (Result == READ_GOOD) return 1;
  return ReadEdgesFirst(R, Rest, End - 1);
}

// Every '*' area forward, a track (its part in the area) per read. After a
// failed track the walk skips ahead, two tracks at first (as ddrescue's
// 64 KiB) and twice as far after each further failure, up to LongestSkip;
// the skipped part stays '*' (the tracks backward read it where the skip
// landed on good ground). A good read ends the skipping; each area begins
// afresh (the drive read well before it), but with bGoOnSkipping an area
// after a failed sector is entered as after a failed track, with a skip
// first: it lies inside a bad run, where the tracks next to a failure are
// all but surely bad (and what a skip leaves is read sector by sector).
// *bFound is set when a track read.
int ReadAreasSkipping(RESCUE* R, int bGoOnSkipping, int* bFound) {
  const int64_t FirstSkip = 2 * (int64_t)R->PerTrack;
  const int64_t Longest = LongestSkip(R);
  // The walk goes on after each area's end: what a skip left inside it is
  // for a later pass.
  MAP_RANGE Area;
  for (int64_t From = 0; FindMapRange(R->Run->Record, From, "*", &Area);) {
    const int64_t End = Area.First + Area.Count;
    int64_t Skip = FirstSkip;
    int64_t Sector = Area.First;
    char Before = StatusAt(R, Area.First - 1);
    if (bGoOnSkipping && (Before == kMapNonScraped || Before == kMapBadSector)) {
      Sector = End - Sector > Skip ? Sector + Skip : End;
      Skip = Skip * 2 < Longest ? Skip * 2 : Longest;
    }
    while (Sector < End) {
      int64_t PieceEnd = TrackEnd(R, Sector);
      if (PieceEnd > End) PieceEnd = End;
      READ_RESULT Result = ReadPiece(R, Sector, (DWORD)(PieceEnd - Sector));
      if (Result == READ_END) return 0;
      Sector = PieceEnd;
      if (Result == READ_GOOD) {
        *bFound = 1;
        Skip = FirstSkip;
        continue;
      }
      CountRescueSkip(&R->Pace, (End - Sector > Skip ? Skip : End - Sector));
      Sector = End - Sector > Skip ? Sector + Skip : End;
      Skip = Skip * 2 < Longest ? Skip * 2 : Longest;
    }
    From = End;
  }
  return 1;
}

// The '-' sectors from the last before Before, backward.
int RetryBackward(RESCUE* R) {
  MAP_RANGE Bad;
  for (int64_t Before = R->Total; FindMapRangeBackward(R->Run->Record, Before, "-", &Bad);
       Before = Bad.First)
    for (int64_t Sector = Bad.First + Bad.Count - 1; Sector >= Bad.First; Sector--)
      if (ReadPiece(R, Sector, 1) == READ_END) return 0;
  return 1;
}

int RetryForward(RESCUE* R) {
  MAP_RANGE Bad;
  for (int64_t From = 0; FindMapRange(R->Run->Record, From, "-", &Bad);
       From = Bad.First + Bad.Count)
    for (int64_t Sector = Bad.First; Sector < Bad.First + Bad.Count; Sector++)
      if (ReadPiece(R, Sector, 1) == READ_END) return 0;
  return 1;
}

}  // namespace

int TrackPhase(RESCUE* R) {
  BeginPhase(R, kRescueTracksPhase, CountMapStatus(R->Run->Record, "*"));
  int bFound = 0;
  return ReadAreasSkipping(R, 0, &bFound);
}

int BackwardTrackPhase(RESCUE* R) {
  BeginPhase(R, kRescueBackPhase, CountMapStatus(R->Run->Record, "*"));
  MAP_RANGE Area;
  for (int64_t Before = R->Total; FindMapRangeBackward(R->Run->Record, Before, "*", &Area);
       Before = Area.First) {
    // A skip that a good read ended: the good data just before that read
    // comes first. One that a failed read ended lies inside a bad run; the
    // skipped areas' pass crosses it.
    if (StatusAt(R, Area.First + Area.Count) != kMapFinished) continue;
    int64_t Sector = Area.First + Area.Count;
    while (Sector > Area.First) {
      int64_t PieceFirst = (Sector - 1) / (int64_t)R->PerTrack * (int64_t)R->PerTrack;
      if (PieceFirst < Area.First) PieceFirst = Area.First;
      READ_RESULT Result = ReadPiece(R, PieceFirst, (DWORD)(Sector - PieceFirst));
      if (Result == READ_END) return 0;
      if (Result == READ_FAILED) break;
      Sector = PieceFirst;
    }
  }
  return 1;
}

int SkippedPhase(RESCUE* R, int* bFound) {
  BeginPhase(R, kRescueSkippedPhase, CountMapStatus(R->Run->Record, "*"));
  *bFound = 0;
  return ReadAreasSkipping(R, 1, bFound);
}

int SectorPhase(RESCUE* R) {
  BeginPhase(R, kRescueSectorsPhase, CountMapStatus(R->Run->Record, "*/"));
  // Each hole's edges first, sector by sector inward from either side until
  // a read fails: the good data at every bad run's ends before the insides
  // of any.
  MAP_RANGE Hole;
  // For the time to go: the hole at hand counts as an inside.
  R->Untrimmed = R->SectorsLeft;
  for (int64_t From = 0; FindMapRange(R->Run->Record, From, "*/", &Hole);) {
    const int64_t End = Hole.First + Hole.Count;
    R->Untrimmed -= Hole.Count;
    int64_t Forward = Hole.First;
    for (; Forward < End; Forward++) {
      READ_RESULT Result = ReadPiece(R, Forward, 1);
      if (Result == READ_END) return 0;
      if (Result == READ_FAILED) break;
    }
    for (int64_t Backward = End - 1; Backward > Forward; Backward--) {
      READ_RESULT Result = ReadPiece(R, Backward, 1);
      if (Result == READ_END) return 0;
      if (Result == READ_FAILED) break;
    }
    From = End;
  }
  // Then what is left of each, a track at a time: sector by sector until
  // one reads, then the rest of the track in one read. A row of failures
  // after which the drive still answers leaves the hole at hand for the next
  // round, so a new dead area does not hold up the others. A round that no
  // such row cut short was the last (a sector whose write failed stays '/').
  R->Untrimmed = 0;
  R->bInside = 1;
  R->bSkipAhead = 0;
  for (int bCut = 1; bCut;) {
    bCut = 0;
    // The sectors read so far are '+' (written) before the holes are looked
    // for again.
    SettleRescueWrites(R);
    for (int64_t From = 0; FindMapRange(R->Run->Record, From, "*/", &Hole);) {
      const int64_t End = Hole.First + Hole.Count;
      for (int64_t Sector = Hole.First; Sector < End && !R->bSkipAhead;) {
        int64_t PieceEnd = TrackEnd(R, Sector);
        if (PieceEnd > End) PieceEnd = End;
        if (!ReadCarried(R, Sector, PieceEnd)) return 0;
        Sector = PieceEnd;
      }
      if (R->bSkipAhead) bCut = 1;
      R->bSkipAhead = 0;
      From = End;
    }
  }
  R->bInside = 0;
  return 1;
}

int RetryPhase(RESCUE* R, uint32_t Pass, uint32_t Passes) {
  BeginRetryPass(R, Pass, Passes, CountMapStatus(R->Run->Record, "-"));
  return Pass % 2 == 1 ? RetryBackward(R) : RetryForward(R);
}
