// The histogram of read times: a read's time is one cylinder's bytes at its
// rate. Times spread over decades on a failing drive, and a few slow reads
// among thousands matter most, so both axes are logarithmic.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <vector>

#include "map/svg_out.h"

namespace {

const int kBins = 45;
const int kHistogramHeight = 150;

}  // namespace

int DrawHistogram(SVG_OUT* Out, const SURFACE* S, int Top) {
  double Low = HUGE_VAL, High = 0;
  uint64_t Timed = 0;  // good reads with a figure
  for (float Rate : S->Rates) {
    if (!(Rate >= 0)) continue;
    double Ms = ReadMilliseconds(S, Rate);
    Timed++;
    if (Ms > 0 && std::isfinite(Ms)) {
      Low = std::min(Low, Ms);
      High = std::max(High, Ms);
    }
  }
  Put(Out, "<g id=\"histogram\"><text x=\"20\" y=\"%d\" class=\"h2\">Read times (ms, one "
      "cylinder of %" PRIu32 " bytes per read; both axes logarithmic)</text>\n", Top + 16,
      S->Log.Geometry.BytesPerCylinder);
  int PlotTop = Top + 26;
  int Bottom = PlotTop + kHistogramHeight;
  if (Timed == 0 || !(High > 0)) {
    Put(Out, "<text x=\"%d\" y=\"%d\">no read with a measured time</text></g>\n", kPlotLeft,
        PlotTop + 20);
    return PlotTop + 30;
  }
  // At least a factor of four across the median read, so that a drive of
  // even times shows one bar, not a spread of nearly equal ones.
  double Median = S->MedianMBPerSecond > 0 ? ReadMilliseconds(S, (float)(S->MedianMBPerSecond * 1024))
                                           : std::sqrt(Low * High);
  if (!(Median > 0) || !std::isfinite(Median)) Median = std::sqrt(Low * High);
  // Whole decades, so that each has its tick at 1 (and 2 and 5 between).
  double LogLow = std::floor(std::min(std::log10(Low), std::log10(Median) - 0.3));
  double LogHigh = std::ceil(std::max(std::log10(High), std::log10(Median) + 0.3));
  double Width = (LogHigh - LogLow) / kBins;
  std::vector<uint64_t> Count(kBins, 0);
  for (float Rate : S->Rates) {
    if (!(Rate >= 0)) continue;
    double Ms = ReadMilliseconds(S, Rate);
    int Bin = 0;
    if (!(Ms > 0)) Bin = 0;  // no measurable time
    else if (!std::isfinite(Ms)) Bin = kBins - 1;  // a rate of 0.00 KB/s
    else Bin = (int)std::floor((std::log10(Ms) - LogLow) / Width);
    Count[(size_t)std::max(0, std::min(kBins - 1, Bin))]++;
  }
  uint64_t Most = *std::max_element(Count.begin(), Count.end());
  double Scale = std::log10(1.0 + (double)Most);
  double BarWidth = (double)kPlotWidth / kBins;
  // Counts at the powers of ten (and at 2 and 5 of each for a few reads),
  // times at 1, 2 and 5 of each decade.
  for (uint64_t Decade = 1; Decade <= Most; Decade *= 10) {
    for (uint64_t Factor : {1, 2, 5}) {
      uint64_t N = Decade * Factor;
      if (N > Most || (Factor != 1 && Most >= 100)) break;
      double Y = Bottom - kHistogramHeight * std::log10(1.0 + (double)N) / Scale;
      Put(Out, "<path class=\"grid\" d=\"M%d %.1fH%d\"/><text x=\"%d\" y=\"%.1f\" "
          "text-anchor=\"end\">%" PRIu64 "</text>\n", kPlotLeft, Y, kPlotLeft + kPlotWidth,
          kPlotLeft - 6, Y + 4, N);
    }
    if (Decade > UINT64_MAX / 10) break;
  }
  for (int b = 0; b < kBins; b++) {
    if (Count[(size_t)b] == 0) continue;
    double From = std::pow(10.0, LogLow + b * Width), To = std::pow(10.0, LogLow + (b + 1) * Width);
    double Centre = std::pow(10.0, LogLow + (b + 0.5) * Width);
    // A read of Centre ms runs at median rate x (median time / Centre).
    int Class = RateClass(S, S->MedianMBPerSecond * (Median / Centre));
    double H = std::max(1.0, kHistogramHeight * std::log10(1.0 + (double)Count[(size_t)b]) / Scale);
    Put(Out, "<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%s-%s "
        "ms: %" PRIu64 " read(s)</title></rect>\n", ClassName(Class), kPlotLeft + b * BarWidth,
        Bottom - H, BarWidth - 1, H, Label(From).c_str(), Label(To).c_str(), Count[(size_t)b]);
  }
  int Ticks = 0;
  for (int Decade = (int)std::floor(LogLow); Decade <= (int)std::ceil(LogHigh) && Ticks < 40;
       Decade++) {
    for (double Factor : {1.0, 2.0, 5.0}) {
      double Ms = Factor * std::pow(10.0, Decade);
      double L = std::log10(Ms);
      if (L < LogLow || L > LogHigh) continue;
      double X = kPlotLeft + (L - LogLow) / (LogHigh - LogLow) * kPlotWidth;
      Put(Out, "<path class=\"axis\" d=\"M%.1f %dv5\"/><text x=\"%.1f\" y=\"%d\" "
          "text-anchor=\"middle\">%s</text>\n", X, Bottom, X, Bottom + 18, Label(Ms).c_str());
      Ticks++;
    }
  }
  Put(Out, "<path class=\"axis\" d=\"M%d %dV%dH%d\"/>\n", kPlotLeft, PlotTop, Bottom,
      kPlotLeft + kPlotWidth);
  Put(Out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">read time (ms)</text>\n",
      kPlotLeft + kPlotWidth / 2, Bottom + 34);
  Put(Out, "<text transform=\"translate(18 %d) rotate(-90)\" text-anchor=\"middle\">reads"
      "</text></g>\n", PlotTop + kHistogramHeight / 2);
  return Bottom + 40;
}
