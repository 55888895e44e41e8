#include "passes/progress.h"

#include <climits>
#include <cmath>

#include "log/lines.h"

int TruncateToInt(double Value) {
  if (std::isnan(Value) || std::isinf(Value)) return 0;
  if (Value >= (double)INT_MAX) return INT_MAX;
  if (Value <= (double)INT_MIN) return INT_MIN;
  return (int)Value;
}

PROGRESS_FIGURES ComputeFigures(uint32_t BytesRead, int64_t Ticks, int64_t Frequency,
                                int64_t BytesLeft) {
  PROGRESS_FIGURES Figures;
  double ElapsedSeconds = (double)Ticks / (double)Frequency;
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

void CountRescueRead(RESCUE_PACE* Pace, uint32_t Count, int bGood, int64_t Ticks) {
  if (bGood) {
    Pace->GoodTicks += Ticks;
    Pace->GoodSectors += Count;
  } else {
    Pace->FailedTicks += Ticks;
    Pace->FailedReads++;
    Pace->FailedSectors += Count;
  }
  if (Count == 1) {
    Pace->SingleReads++;
    Pace->SingleFailed += bGood ? 0 : 1;
  }
}

double RescueSecondsLeft(const RESCUE_PACE* Pace, int64_t SectorsLeft, int64_t RetryReads,
                         int64_t Frequency) {
  if (Frequency <= 0) return 0.0;
  double PerGoodSector =
      Pace->GoodSectors != 0 ? (double)Pace->GoodTicks / (double)Pace->GoodSectors : 0.0;
  double PerFailedRead =
      Pace->FailedReads != 0 ? (double)Pace->FailedTicks / (double)Pace->FailedReads : 0.0;
  double BadShare = 0.0;
  if (Pace->SingleReads != 0)
    BadShare = (double)Pace->SingleFailed / (double)Pace->SingleReads;
  else if (Pace->FailedSectors + Pace->GoodSectors != 0)
    BadShare = (double)Pace->FailedSectors / (double)(Pace->FailedSectors + Pace->GoodSectors);
  double Ticks = (double)SectorsLeft * (BadShare * PerFailedRead + (1.0 - BadShare) * PerGoodSector) +
                 (double)RetryReads * PerFailedRead;
  return Ticks / (double)Frequency;
}
