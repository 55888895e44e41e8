/*
 * Decides for one read request at a time whether it fails, with which errno and after what delay.
 * DecideRead first brings the bad-ranges file's state up to date, then lets a gone disk answer
 * before any range is looked at. It writes to the plan as it goes (read count, struck decay
 * ranges, weak failure counts, file state) and takes no lock, so calls on one plan must not
 * overlap. The parsers turn colon-separated text into ranges whose ends the overlap test can
 * compute without wrapping.
 */
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Overlaps(uint64_t Offset, uint64_t Size, const BYTE_RANGE& Range) {
  // Neighbours do not overlap: for the range 512:512, a read of 512 bytes at 0 gives 512 < 512,
  // which is false.
  if (Size == 0 || Range.Length == 0) return false;
  // Half-open intervals [Offset, Offset+Size) and [Range.Offset, Range.Offset+Range.Length).
  return Offset < Range.Offset + Range.Length && Range.Offset < Offset + Size;
}

bool SameTime(const struct timespec& A, const struct timespec& B) {
  return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

// The errors a pulled disk can answer with, by name.
int GoneErrnoOf(const char* Name) {
  if (strcmp(Name, "enodev") == 0) return ENODEV;
  if (strcmp(Name, "enxio") == 0) return ENXIO;
  if (strcmp(Name, "enomedium") == 0) return ENOMEDIUM;
  if (strcmp(Name, "eio") == 0) return EIO;
  return 0;
}

// Reads the file's lines: "OFFSET:LENGTH" for a bad range, "gone" for a disk
// that has been pulled out, blank lines and "#" comments ignored. A line that
// parses as neither keeps the ranges read before and says so on stderr.
void ParseBadFile(const std::string& Path, BAD_FILE_STATE* State) {
  FILE* File = fopen(Path.c_str(), "re");
  if (File == nullptr) {
    State->Present = false;
    State->Bad.clear();
    State->Gone = false;
    return;
  }
  // Collected apart from State, so that one unparsable line leaves the previous plan whole, Gone
  // included.
  std::vector<BYTE_RANGE> Bad;
  bool Gone = false;
  int GoneErrno = EIO;
  bool Valid = true;
  char Line[256];
  int Number = 0;
  while (fgets(Line, sizeof(Line), File) != nullptr) {
    Number++;
    size_t Length = strlen(Line);
    while (Length > 0 && (Line[Length - 1] == '\n' || Line[Length - 1] == '\r' ||
                          Line[Length - 1] == ' ' || Line[Length - 1] == '\t'))
      Line[--Length] = '\0';
    const char* Text = Line;
    while (*Text == ' ' || *Text == '\t') Text++;
    if (*Text == '\0' || *Text == '#') continue;
    BYTE_RANGE Range;
    if (strcmp(Text, "gone") == 0) {
      Gone = true;
      GoneErrno = EIO;
    } else if (strncmp(Text, "gone ", 5) == 0 && GoneErrnoOf(Text + 5) != 0) {
      Gone = true;
      GoneErrno = GoneErrnoOf(Text + 5);
    } else if (ParseByteRange(Text, &Range)) {
      Bad.push_back(Range);
    } else {
      fprintf(stderr, "faultdisk: %s:%d: not OFFSET:LENGTH or gone [enodev|enxio|enomedium]: %s\n", Path.c_str(), Number,
              Text);
      Valid = false;
    }
  }
  fclose(File);
  // Set even for a file with a bad line: RefreshBadFile would otherwise parse it again, and repeat
  // the message, at the next read.
  State->Present = true;
  if (!Valid) return;
  State->Bad.swap(Bad);
  State->Gone = Gone;
  State->GoneErrno = GoneErrno;
}

void RefreshBadFile(FAULT_PLAN* Plan) {
  if (Plan->BadFile.empty()) return;
  BAD_FILE_STATE* State = &Plan->FileState;
  struct stat St;
  if (stat(Plan->BadFile.c_str(), &St) != 0) {
    if (State->Known && !State->Present) return;
    State->Known = true;
    ParseBadFile(Plan->BadFile, State);  // finds it missing: nothing is bad
    // The file may have appeared between stat and fopen. With Present false the next call reads it
    // again instead of comparing it with identity fields that were not filled in.
    State->Present = false;
    return;
  }
  // A test replaces the file (write beside it, rename over it), which gives
  // it a new inode: that, or any change of size or times, means a new plan.
  if (State->Known && State->Present && State->Device == St.st_dev && State->Inode == St.st_ino &&
      State->Size == St.st_size && SameTime(State->Modified, St.st_mtim) &&
      SameTime(State->Changed, St.st_ctim))
    return;
  State->Known = true;
  // Taken from the stat before the parse, so a file renamed into place meanwhile differs at the
  // next call and is read then.
  State->Device = St.st_dev;
  State->Inode = St.st_ino;
  State->Size = St.st_size;
  State->Modified = St.st_mtim;
  State->Changed = St.st_ctim;
  ParseBadFile(Plan->BadFile, State);
}

}  // namespace

READ_FATE DecideRead(FAULT_PLAN* Plan, uint64_t Offset, uint64_t Size) {
  // This read is counted before the test below, so FailAfterReads = 3 lets three reads through and
  // fails the fourth.
  Plan->ReadsSeen++;
  RefreshBadFile(Plan);
  // A pulled disk answers at once, without the delay of a working one.
  if (Plan->FailAfter && Plan->ReadsSeen > Plan->FailAfterReads) return {true, 0};
  if (Plan->FileState.Gone) return {true, 0, Plan->FileState.GoneErrno};

  // Struck before the ranges are checked: the read that reaches Trigger already fails if it
  // touches the decayed range itself.
  for (DECAY_RANGE& Decay : Plan->Decay)
    if (Offset >= Decay.Trigger) Decay.Struck = true;
  READ_FATE Fate = {false, Plan->DelayMs};
  for (const DECAY_RANGE& Decay : Plan->Decay)
    if (Decay.Struck && Overlaps(Offset, Size, Decay.Range)) Fate.Fail = true;
  for (const BYTE_RANGE& Range : Plan->Bad)
    if (Overlaps(Offset, Size, Range)) Fate.Fail = true;
  for (const BYTE_RANGE& Range : Plan->FileState.Bad)
    if (Overlaps(Offset, Size, Range)) Fate.Fail = true;
  for (const WEAK_RANGE& Weak : Plan->Weak)
    if (Overlaps(Offset, Size, Weak.Range) && Weak.Failed < Weak.Fails) Fate.Fail = true;
  // A failure from any cause uses up one count of the weak ranges touched. With Fails = 2 and
  // nothing else in the way, two reads fail and the third succeeds.
  if (Fate.Fail) {
    Fate.DelayMs += Plan->BadDelayMs;
    for (WEAK_RANGE& Weak : Plan->Weak)
      if (Overlaps(Offset, Size, Weak.Range) && Weak.Failed < Weak.Fails) Weak.Failed++;
  }
  // Slow ranges do not add up: overlapping ones of 100 and 250 ms cost 250.
  unsigned Slowest = 0;
  for (const SLOW_RANGE& Slow : Plan->Slow)
    if (Overlaps(Offset, Size, Slow.Range) && Slow.DelayMs > Slowest) Slowest = Slow.DelayMs;
  Fate.DelayMs += Slowest;
  return Fate;
}

bool ParseNumber(const char* Text, uint64_t* Value) {
  // strtoull would take a sign and turn -1 into the largest value, so signs are refused first.
  // Base 0 below reads 0x200 as 512 and 010 as 8.
  if (Text == nullptr || *Text == '\0' || *Text == '-' || *Text == '+' || *Text == ' ')
    return false;
  char* End = nullptr;
  errno = 0;
  unsigned long long Parsed = strtoull(Text, &End, 0);
  if (errno != 0 || End == Text || *End != '\0') return false;
  *Value = Parsed;
  return true;
}

bool ParseByteRange(const char* Text, BYTE_RANGE* Range) {
  const char* Colon = strchr(Text, ':');
  if (Colon == nullptr) return false;
  std::string Offset(Text, (size_t)(Colon - Text));
  if (!ParseNumber(Offset.c_str(), &Range->Offset)) return false;
  if (!ParseNumber(Colon + 1, &Range->Length)) return false;
  // Keeps Offset + Length from wrapping in Overlaps: offset 2^64-1 with length 1 is refused. Range
  // has been written to even when this returns false.
  return Range->Length <= UINT64_MAX - Range->Offset;
}

bool ParseSlowRange(const char* Text, SLOW_RANGE* Range) {
  // The last colon splits off the delay: 0:512:250 leaves 0:512 for ParseByteRange and 250 ms.
  const char* Last = strrchr(Text, ':');
  if (Last == nullptr) return false;
  std::string Head(Text, (size_t)(Last - Text));
  uint64_t Ms;
  if (!ParseNumber(Last + 1, &Ms) || Ms > 600000) return false;
  Range->DelayMs = (unsigned)Ms;
  return ParseByteRange(Head.c_str(), &Range->Range);
}

bool ParseWeakRange(const char* Text, WEAK_RANGE* Range) {
  const char* Last = strrchr(Text, ':');
  if (Last == nullptr) return false;
  std::string Head(Text, (size_t)(Last - Text));
  if (!ParseNumber(Last + 1, &Range->Fails)) return false;
  Range->Failed = 0;
  return ParseByteRange(Head.c_str(), &Range->Range);
}

bool ParseDecayRange(const char* Text, DECAY_RANGE* Range) {
  const char* Colon = strchr(Text, ':');
  if (Colon == nullptr) return false;
  std::string Trigger(Text, (size_t)(Colon - Text));
  if (!ParseNumber(Trigger.c_str(), &Range->Trigger)) return false;
  Range->Struck = false;
  return ParseByteRange(Colon + 1, &Range->Range);
}
