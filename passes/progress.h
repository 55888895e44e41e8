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
  int64_t GoodTicks;      // of the reads that gave every sector asked for
  int64_t GoodSectors;
  int64_t FailedTicks;    // of the reads that failed
  int64_t FailedReads;
  int64_t FailedSectors;  // the sectors those reads asked for
  int64_t SingleReads;    // one-sector reads, and how many of them failed
  int64_t SingleFailed;
} RESCUE_PACE;

// Counts a read of Count sectors that took Ticks.
void CountRescueRead(RESCUE_PACE* Pace, uint32_t Count, int bGood, int64_t Ticks);

// Seconds to go for SectorsLeft sectors not yet read nor found bad (each
// read in a good read's time per sector, or, in the share of them that the
// reads so far found bad, in a failed read's time) and RetryReads reads of
// bad sectors still ahead (each a failed read's time), at Frequency counter
// ticks per second. The share found bad is that of the one-sector reads
// once there are some, else that of the sectors in failed reads. 0 without
// a clock or with nothing read yet.
double RescueSecondsLeft(const RESCUE_PACE* Pace, int64_t SectorsLeft, int64_t RetryReads,
                         int64_t Frequency);
