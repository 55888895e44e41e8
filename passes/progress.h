#pragma once

#include <cstddef>
#include <cstdint>

// Figures of one progress line, worked out from the pass just timed.
typedef struct _PROGRESS_FIGURES {
  double BytesPerSecond;
  double SecondsLeft;
  int MinutesLeft;
  int SecondsLeftInMinute;
} PROGRESS_FIGURES;

// Rate and time to go of a read of BytesRead bytes that took Ticks counter
// ticks at Frequency ticks per second, with BytesLeft bytes still to read at
// that rate. Infinite and NaN times (zero ticks, zero frequency) give 0
// minutes and seconds; finite times beyond int are clamped.
PROGRESS_FIGURES ComputeFigures(uint32_t BytesRead, int64_t Ticks, int64_t Frequency,
                                int64_t BytesLeft);

// The scan's figures: rate and time to go of the read of BytesPerRead bytes at CurrentSector
// that took Ticks counter ticks at Frequency ticks per second; the bytes
// left are those of the sectors after CurrentSector.
PROGRESS_FIGURES ComputeProgress(int64_t CurrentSector, int64_t TotalSectors,
                                 uint32_t BytesPerRead, uint32_t BytesPerSector, int64_t Ticks,
                                 int64_t Frequency);

// Formats the scan's progress text of the read at CurrentSector into Text
// (Size bytes, cut to fit, always ended by a zero).
void FormatProgressText(char* Text, size_t Size, int64_t CurrentSector, int64_t TotalSectors,
                        const PROGRESS_FIGURES* Figures);

// Truncates toward zero; NaN and infinities give 0, finite values beyond int
// give INT_MAX or INT_MIN.
int TruncateToInt(double Value);

// The rescue's pace so far: its reads' cost, good and failed apart, from
// which its time to go counts the reads still ahead, failed ones included.
typedef struct _RESCUE_PACE {
  int64_t GoodTicks;         // of the reads that gave every sector asked for
  int64_t GoodSectors;
  int64_t SingleGoodTicks;   // of those of one sector
  int64_t SingleGoodReads;
  int64_t FailedTicks;       // of the reads that failed
  int64_t FailedReads;
  int64_t TrackGoodSectors;  // sectors of the good and of the failed reads of
  int64_t TrackFailedSectors;  // more than one sector
  double InsideBadShare;     // of the reads inside the holes, lately (1 at first)
} RESCUE_PACE;

// A rescue's pace before its first read.
void InitRescuePace(RESCUE_PACE* Pace);

// Counts a read of Count sectors that took Ticks; bInside: a read of what
// is left inside a hole after its edges were read.
void CountRescueRead(RESCUE_PACE* Pace, uint32_t Count, int bGood, int bInside, int64_t Ticks);

// Counts Sectors that a skip after a failed track jumped over as ground the
// track reads found bad: a skip stands for the bad run it crosses.
void CountRescueSkip(RESCUE_PACE* Pace, int64_t Sectors);

// Seconds to go, at Frequency counter ticks per second, for the work still
// ahead: Untried sectors not yet read nor found bad outside the holes' insides
// (in the share of bad sectors that the track reads found, each a failed
// read; the rest at the pace of good reads, of one sector each when
// bBySector), Inside sectors left inside holes whose edges were read (in
// the share of bad sectors the reads there found lately, all at first), and
// RetryReads reads of bad sectors (each a failed read). 0 without a clock.
double RescueSecondsLeft(const RESCUE_PACE* Pace, int64_t Untried, int bBySector, int64_t Inside,
                         int64_t RetryReads, int64_t Frequency);
