/*
 * Turns counter ticks and sector counts into speeds and times to go. For the scan, ComputeProgress
 * finds the bytes left, ComputeFigures derives rate and time, and FormatProgressText passes them
 * to the text builder. The rescue instead gathers running sums in a RESCUE_PACE, which
 * InitRescuePace must set up before CountRescueRead and CountRescueSkip add to it.
 * RescueSecondsLeft prices the remaining work from those sums without changing them.
 */
#include "passes/progress.h"

#include <climits>
#include <cmath>

#include "log/lines.h"

int TruncateToInt(double Value) {
  // NaN would slip past both range checks into an undefined cast, and an infinity would be clamped
  // instead of giving 0.
  if (std::isnan(Value) || std::isinf(Value)) return 0;
  if (Value >= (double)INT_MAX) return INT_MAX;
  if (Value <= (double)INT_MIN) return INT_MIN;
  return (int)Value;
}

PROGRESS_FIGURES ComputeFigures(uint32_t BytesRead, int64_t Ticks, int64_t Frequency,
                                int64_t BytesLeft) {
  PROGRESS_FIGURES Figures;
  double ElapsedSeconds = (double)Ticks / (double)Frequency;
  // 65536 bytes in 1000 ticks at 10000 ticks per second is 655360 bytes per second; with 65536000
  // bytes left that is 100 seconds, shown as 1 minute 40.
  Figures.BytesPerSecond = (double)BytesRead / ElapsedSeconds;
  Figures.SecondsLeft = (double)BytesLeft / Figures.BytesPerSecond;
  Figures.MinutesLeft = TruncateToInt(Figures.SecondsLeft / 60.0);
  Figures.SecondsLeftInMinute = TruncateToInt(std::fmod(Figures.SecondsLeft, 60.0));
  return Figures;
}

PROGRESS_FIGURES ComputeProgress(int64_t CurrentSector, int64_t TotalSectors,
                                 uint32_t BytesPerRead, uint32_t BytesPerSector, int64_t Ticks,
                                 int64_t Frequency) {
  uint64_t BytesLeft = (uint64_t)(TotalSectors - CurrentSector - 1) * (uint64_t)BytesPerSector;
  return ComputeFigures(BytesPerRead, Ticks, Frequency, (int64_t)BytesLeft);
}

void FormatProgressText(char* Text, size_t Size, int64_t CurrentSector, int64_t TotalSectors,
                        const PROGRESS_FIGURES* Figures) {
  ProgressText(Text, Size, (uint64_t)CurrentSector, (uint64_t)(TotalSectors - 1),
               Figures->BytesPerSecond, Figures->MinutesLeft, Figures->SecondsLeftInMinute);
}

void InitRescuePace(RESCUE_PACE* Pace) {
  *Pace = RESCUE_PACE();
  Pace->InsideBadShare = 1.0;
}

// InsideBadShare is a moving average: one good inside read takes it from 1.0 to 0.96875, and 32 in
// a row to about 0.36.
void CountRescueRead(RESCUE_PACE* Pace, uint32_t Count, int bGood, int bInside, int64_t Ticks) {
  if (bGood) {
    Pace->GoodTicks += Ticks;
    Pace->GoodSectors += Count;
    // Single-sector reads count in both sums, so their own cost per read can be told from the
    // cheaper pace of long runs.
    if (Count == 1) {
      Pace->SingleGoodTicks += Ticks;
      Pace->SingleGoodReads++;
    }
  } else {
    Pace->FailedTicks += Ticks;
    Pace->FailedReads++;
  }
  if (Count > 1) (bGood ? Pace->TrackGoodSectors : Pace->TrackFailedSectors) += Count;
  // Lately: a new dead area or the end of one shows within some dozens of
  // reads.
  if (bInside) Pace->InsideBadShare += ((bGood ? 0.0 : 1.0) - Pace->InsideBadShare) / 32.0;
}

// No read took place, so FailedTicks and FailedReads stay as they are: only the bad share moves,
// not the cost of a failure.
void CountRescueSkip(RESCUE_PACE* Pace, int64_t Sectors) { Pace->TrackFailedSectors += Sectors; }

double RescueSecondsLeft(const RESCUE_PACE* Pace, int64_t Untried, int bBySector, int64_t Inside,
                         int64_t RetryReads, int64_t Frequency) {
  if (Frequency <= 0) return 0.0;
  // Counts that went below zero (reads that could not be kept, as on a
  // stream) mean no work left of that kind, never a time below zero.
  if (Untried < 0) Untried = 0;
  if (Inside < 0) Inside = 0;
  if (RetryReads < 0) RetryReads = 0;
  double PerGoodSector =
      Pace->GoodSectors != 0 ? (double)Pace->GoodTicks / (double)Pace->GoodSectors : 0.0;
  double PerGoodRead = Pace->SingleGoodReads != 0
                           ? (double)Pace->SingleGoodTicks / (double)Pace->SingleGoodReads
                           : PerGoodSector;
  double PerFailedRead =
      Pace->FailedReads != 0 ? (double)Pace->FailedTicks / (double)Pace->FailedReads : 0.0;
  int64_t TrackSectors = Pace->TrackGoodSectors + Pace->TrackFailedSectors;
  double TrackBadShare =
      TrackSectors != 0 ? (double)Pace->TrackFailedSectors / (double)TrackSectors : 0.0;
  // With 300 good and 100 failed track sectors the share is 0.25; at 1000 ticks a failure and 4 a
  // good sector, each untried sector costs 250 + 3 = 253 ticks.
  double PerUntried = TrackBadShare * PerFailedRead +
                      (1.0 - TrackBadShare) * (bBySector ? PerGoodRead : PerGoodSector);
  double PerInside =
      Pace->InsideBadShare * PerFailedRead + (1.0 - Pace->InsideBadShare) * PerGoodRead;
  double Ticks = (double)Untried * PerUntried + (double)Inside * PerInside +
                 (double)RetryReads * PerFailedRead;
  return Ticks / (double)Frequency;
}
