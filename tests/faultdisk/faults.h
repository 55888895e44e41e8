// The fault plan of the fault disk: which reads fail, which are slow, and
// whether the disk has gone. Byte ranges, so a test can make single sectors
// of any size bad; a read fails when it touches one bad byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

struct BYTE_RANGE {
  uint64_t Offset;
  uint64_t Length;
};

struct SLOW_RANGE {
  BYTE_RANGE Range;
  unsigned DelayMs;
};

// A weak range: the reads that touch it fail until it has failed Fails
// times, then they read.
struct WEAK_RANGE {
  BYTE_RANGE Range;
  uint64_t Fails;
  uint64_t Failed = 0;
};

// A dead area that appears once the reads get far enough: after the first
// read that begins at or beyond Trigger, Range fails as a bad one does.
struct DECAY_RANGE {
  uint64_t Trigger;
  BYTE_RANGE Range;
  bool Struck = false;
};

// What the bad-ranges file held when it was last read.
struct BAD_FILE_STATE {
  bool Known = false;  // read at least once (or found missing)
  bool Present = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  struct timespec Modified = {0, 0};
  struct timespec Changed = {0, 0};
  std::vector<BYTE_RANGE> Bad;
  bool Gone = false;
  int GoneErrno = 5;  // EIO; "gone enodev" and the like name another
};

struct FAULT_PLAN {
  std::vector<BYTE_RANGE> Bad;   // from the command line, for the whole run
  std::vector<SLOW_RANGE> Slow;  // from the command line
  std::vector<WEAK_RANGE> Weak;  // from the command line
  std::vector<DECAY_RANGE> Decay;  // from the command line
  std::string BadFile;           // re-read whenever it changes; empty: none
  BAD_FILE_STATE FileState;
  unsigned DelayMs = 0;     // every read that is not answered at once
  unsigned BadDelayMs = 0;  // a read that fails on a bad range, in addition
  bool FailAfter = false;
  uint64_t FailAfterReads = 0;
  uint64_t ReadsSeen = 0;
};

// What to do with one read request.
struct READ_FATE {
  bool Fail;         // answer with an error
  unsigned DelayMs;  // wait this long before answering
  int Errno = 5;     // the error (EIO, or a gone disk's)
};

// Counts the read and decides it: a gone disk (after --fail-after-reads, or
// "gone" in the bad-ranges file) fails at once; otherwise the read waits
// DelayMs, plus BadDelayMs when it touches a bad range or a weak one that has
// not failed enough yet (and then fails; each weak range it touches counts
// the failure), plus
// the longest delay of the slow ranges it touches. The bad-ranges file is
// looked at first and read again if it has changed since the last request.
READ_FATE DecideRead(FAULT_PLAN* Plan, uint64_t Offset, uint64_t Size);

// Parses "OFFSET:LENGTH" (numbers in C notation). Returns false on anything
// else, or when the range would end beyond 2^64.
bool ParseByteRange(const char* Text, BYTE_RANGE* Range);

// Parses "OFFSET:LENGTH:MS".
bool ParseSlowRange(const char* Text, SLOW_RANGE* Range);

// Parses "OFFSET:LENGTH:K".
bool ParseWeakRange(const char* Text, WEAK_RANGE* Range);

// Parses "TRIGGER:OFFSET:LENGTH".
bool ParseDecayRange(const char* Text, DECAY_RANGE* Range);

// Parses a non-negative number in C notation, the whole text.
bool ParseNumber(const char* Text, uint64_t* Value);
