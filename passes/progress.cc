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
