#include "passes/rescue_phases.h"

#include "log/lines.h"

namespace {

// A skip of more than this many tracks is a long one.
const int64_t kLongSkipTracks = 8;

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

// A track's piece First to End - 1 that its own read did not give, sector by
// sector: carried on when the sector before it is bad, else edges first.
int ReadSectorsOf(RESCUE* R, int64_t First, int64_t End) {
  if (StatusAt(R, First - 1) == kMapBadSector) return ReadCarried(R, First, End);
  return ReadEdgesFirst(R, First, End - 1);
}

// The carry from a bad sector at Sector - 1 into the untried ('*') tracks
// after it, until a sector reads. Returns where it ended (0 from *bGoOn
// when the rescue must end).
int64_t CarryOn(RESCUE* R, int64_t Sector, int* bGoOn) {
  MAP_RANGE Untried;
  while (StatusAt(R, Sector - 1) == kMapBadSector &&
         FindMapRange(R->Run->Record, Sector, "*", &Untried) && Untried.First == Sector) {
    int64_t End = TrackEnd(R, Sector);
    if (End > Untried.First + Untried.Count) End = Untried.First + Untried.Count;
    if (!ReadCarried(R, Sector, End)) {
      *bGoOn = 0;
      return End;
    }
    Sector = End;
  }
  return Sector;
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
  const int64_t FirstSkip = (int64_t)R->PerTrack;
  const int64_t Longest = LongestSkip(R);
  MAP_RANGE Area;
  for (int64_t From = 0; FindMapRange(R->Run->Record, From, "*", &Area);) {
    // Each area begins afresh: the drive read well before it.
    const int64_t End = Area.First + Area.Count;
    int64_t Skip = FirstSkip;
    int64_t Sector = Area.First;
    while (Sector < End) {
      int64_t PieceEnd = TrackEnd(R, Sector);
      if (PieceEnd > End) PieceEnd = End;
      READ_RESULT Result = ReadPiece(R, Sector, (DWORD)(PieceEnd - Sector));
      if (Result == READ_END) return 0;
      Sector = PieceEnd;
      if (Result == READ_GOOD) {
        Skip = FirstSkip;
        continue;
      }
      // Left '*' for the later phases.
      Sector = End - Sector > Skip ? Sector + Skip : End;
      Skip = Skip * 2 < Longest ? Skip * 2 : Longest;
    }
    From = End;
  }
  return 1;
}

int BackwardTrackPhase(RESCUE* R) {
  BeginPhase(R, kRescueBackPhase, CountMapStatus(R->Run->Record, "*"));
  const int64_t FirstSkip = (int64_t)R->PerTrack;
  MAP_RANGE Area;
  for (int64_t Before = R->Total; FindMapRangeBackward(R->Run->Record, Before, "*", &Area);
       Before = Area.First) {
    // Only the last, long skip over a bad area can have jumped over much
    // good data: one that a failed track read ends lies inside the bad area,
    // and a short one's tracks wait for the carry of the failed track before
    // them, which costs no failed track read where the bad run goes on.
    if (Area.Count <= kLongSkipTracks * FirstSkip ||
        StatusAt(R, Area.First + Area.Count) == kMapNonScraped)
      continue;
    int64_t Sector = Area.First + Area.Count;
    while (Sector > Area.First + FirstSkip) {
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

int SectorPhase(RESCUE* R) {
  BeginPhase(R, kRescueSectorsPhase, CountMapStatus(R->Run->Record, "/"));
  MAP_RANGE Area;
  int bGoOn = 1;
  for (int64_t From = 0; bGoOn && FindMapRange(R->Run->Record, From, "/", &Area);) {
    const int64_t End = Area.First + Area.Count;
    for (int64_t Sector = Area.First; Sector < End;) {
      int64_t PieceEnd = TrackEnd(R, Sector);
      if (PieceEnd > End) PieceEnd = End;
      if (!ReadSectorsOf(R, Sector, PieceEnd)) return 0;
      Sector = PieceEnd;
    }
    From = CarryOn(R, End, &bGoOn);
  }
  return bGoOn;
}

int SkippedPhase(RESCUE* R) {
  BeginPhase(R, kRescueSkippedPhase, CountMapStatus(R->Run->Record, "*"));
  MAP_RANGE Area;
  for (int64_t From = 0; FindMapRange(R->Run->Record, From, "*", &Area);) {
    const int64_t End = Area.First + Area.Count;
    for (int64_t Sector = Area.First; Sector < End;) {
      int64_t PieceEnd = TrackEnd(R, Sector);
      if (PieceEnd > End) PieceEnd = End;
      if (StatusAt(R, Sector - 1) == kMapBadSector) {
        if (!ReadCarried(R, Sector, PieceEnd)) return 0;
      } else {
        READ_RESULT Result = ReadPiece(R, Sector, (DWORD)(PieceEnd - Sector));
        if (Result == READ_END) return 0;
        if (Result == READ_FAILED && !ReadEdgesFirst(R, Sector, PieceEnd - 1)) return 0;
      }
      Sector = PieceEnd;
    }
    From = End;
  }
  return 1;
}

int RetryPhase(RESCUE* R, uint32_t Pass, uint32_t Passes) {
  BeginRetryPass(R, Pass, Passes, CountMapStatus(R->Run->Record, "-"));
  return Pass % 2 == 1 ? RetryBackward(R) : RetryForward(R);
}
