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
