// The transfer rate against the position on the drive. Up to one read per
// pixel column, each read is its own mark (with its figures as a tooltip);
// beyond that, each column shows the lowest and highest rate of its reads,
// so that one slow read among thousands still shows.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <vector>

#include "map/svg_out.h"

namespace {

const int kPlotHeight = 220;
const int kBandGap = 6;      // between the plot and the band of failed reads
const int kBandHeight = 10;

typedef struct _PLOT {
  int Top;
  double YMax;           // MB/s at the top
  long double Bytes;     // position at the right end
  long double Unit;      // bytes per x-axis unit
  const char* UnitName;  // "GB", "MB" or "KB"
} PLOT;

double X(const PLOT* P, long double Position) {
  long double Fraction = Position / P->Bytes;
  if (Fraction > 1) Fraction = 1;
  return kPlotLeft + (double)(Fraction * kPlotWidth);
}

double Y(const PLOT* P, double MBPerSecond) {
  double Fraction = MBPerSecond / P->YMax;
  if (!(Fraction >= 0)) Fraction = 0;
  if (Fraction > 1) Fraction = 1;
  return P->Top + kPlotHeight - Fraction * kPlotHeight;
}

void DrawAxes(SVG_OUT* Out, const PLOT* P) {
  int Bottom = P->Top + kPlotHeight;
  double YStep = NiceStep(P->YMax, 5);
  for (double V = 0; V <= P->YMax * 1.0001; V += YStep) {
    double Y0 = Y(P, V);
    Put(Out, "<path class=\"grid\" d=\"M%d %.1fH%d\"/><text x=\"%d\" y=\"%.1f\" "
        "text-anchor=\"end\">%s</text>\n", kPlotLeft, Y0, kPlotLeft + kPlotWidth, kPlotLeft - 6,
        Y0 + 4, Label(V).c_str());
  }
  double Span = (double)(P->Bytes / P->Unit);
  double XStep = NiceStep(Span, 10);
  int LabelY = Bottom + kBandGap + kBandHeight + 16;
  for (double V = 0; V <= Span * 1.0001; V += XStep) {
    double X0 = X(P, (long double)V * P->Unit);
    Put(Out, "<path class=\"axis\" d=\"M%.1f %dv5\"/><text x=\"%.1f\" y=\"%d\" "
        "text-anchor=\"middle\">%s</text>\n", X0, Bottom, X0, LabelY, Label(V).c_str());
  }
  Put(Out, "<path class=\"axis\" d=\"M%d %dV%dH%d\"/>\n", kPlotLeft, P->Top, Bottom,
      kPlotLeft + kPlotWidth);
  Put(Out, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">position on the drive (%s)</text>\n",
      kPlotLeft + kPlotWidth / 2, LabelY + 16, P->UnitName);
  Put(Out, "<text transform=\"translate(18 %d) rotate(-90)\" text-anchor=\"middle\">MB/s</text>\n",
      P->Top + kPlotHeight / 2);
}

// The mark of a failed read: in the band below the plot, and faintly across
// the plot so that it lines up with the curve.
void FailureMark(SVG_OUT* Out, const PLOT* P, int Class, double X0, double X1,
                 const std::string& Title) {
  double W = std::max(1.0, X1 - X0);
  // A cylinder an earlier run read has no rate here: shaded more faintly.
  Put(Out, "<g class=\"%s\"><rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" "
      "opacity=\"%s\"/><rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\"/>%s</g>\n",
      ClassName(Class), X0, P->Top, W, kPlotHeight, Class == kReadBefore ? "0.2" : "0.35", X0, P->Top + kPlotHeight + kBandGap, W,
      kBandHeight, Title.c_str());
}

std::string ReadTitle(const SURFACE* S, uint64_t k, int Class) {
  char Text[200];
  int64_t Sector = (int64_t)(k * S->Log.Geometry.SectorsPerRead);
  float Rate = S->Rates[k];
  if (Rate >= 0)
    snprintf(Text, sizeof(Text), "<title>cylinder %" PRIu64 " (sector %" PRId64 "): %s MB/s, %s ms"
             "</title>", k, Sector, Label(MBPerSecond(Rate)).c_str(),
             Label(ReadMilliseconds(S, Rate)).c_str());
  else
    snprintf(Text, sizeof(Text), "<title>cylinder %" PRIu64 " (sector %" PRId64 "): %s%s</title>",
             k, Sector, ClassLabel(Class),
             IsBeforeRate(Rate) && Class != kReadBefore ? " (an earlier run)" : "");
  return Text;
}

void DrawEachRead(SVG_OUT* Out, const SURFACE* S, const PLOT* P) {
  SVG_OUT Join;
  bool bOpen = false;
  for (uint64_t k = 0; k < S->Rates.size(); k++) {
    double X0 = X(P, ReadPosition(S, k));
    double X1 = X(P, ReadPosition(S, k + 1));
    float Rate = S->Rates[k];
    if (Rate >= 0) {
      double Y0 = Y(P, MBPerSecond(Rate));
      Put(&Join, "%c%.1f %.1fH%.1f", bOpen ? 'L' : 'M', X0, Y0, X1);
      bOpen = true;
    } else if (!std::isnan(Rate)) {
      bOpen = false;  // a failure, or a cylinder not read
    }
  }
  if (!Join.Text.empty()) Put(Out, "<path class=\"join\" d=\"%s\"/>\n", Join.Text.c_str());
  for (uint64_t k = 0; k < S->Rates.size(); k++) {
    double X0 = X(P, ReadPosition(S, k));
    double X1 = X(P, ReadPosition(S, k + 1));
    float Rate = S->Rates[k];
    int Class = ReadClass(S, k);
    if (std::isnan(Rate) || Rate == kEarlierRate) continue;
    if (Rate < 0) {
      FailureMark(Out, P, Class, X0, X1, ReadTitle(S, k, Class));
      continue;
    }
    Put(Out, "<path class=\"rate %s\" d=\"M%.1f %.1fH%.1f\">%s</path>\n", ClassName(Class), X0,
        Y(P, MBPerSecond(Rate)), std::max(X1, X0 + 1), ReadTitle(S, k, Class).c_str());
  }
}

typedef struct _COLUMN {
  double Low, High;  // MB/s of its good reads; Low > High when it has none
  int LowClass;      // class of its slowest good read
  int FailClass;     // the worst failure class of its reads, 0 for none
} COLUMN;

void DrawColumns(SVG_OUT* Out, const SURFACE* S, const PLOT* P) {
  std::vector<COLUMN> Columns(kPlotWidth, COLUMN{HUGE_VAL, -HUGE_VAL, kFast, 0});
  for (uint64_t k = 0; k < S->Rates.size(); k++) {
    float Rate = S->Rates[k];
    if (std::isnan(Rate) || Rate == kEarlierRate) continue;
    long double Fraction = ReadPosition(S, k) / P->Bytes;
    int C = (int)std::min<long double>(kPlotWidth - 1, Fraction * kPlotWidth);
    COLUMN& Col = Columns[(size_t)C];
    int Class = ReadClass(S, k);
    if (Rate < 0) {
      Col.FailClass = std::max(Col.FailClass, Class);
      continue;
    }
    double MB = MBPerSecond(Rate);
    if (MB < Col.Low) {
      Col.Low = MB;
      Col.LowClass = Class;
    }
    Col.High = std::max(Col.High, MB);
  }
  // One path per class: the columns whose slowest read is of that class.
  std::vector<SVG_OUT> Paths(kClassCount);
  for (int C = 0; C < kPlotWidth; C++) {
    const COLUMN& Col = Columns[(size_t)C];
    if (Col.Low > Col.High) continue;
    double Y0 = Y(P, Col.High), Y1 = Y(P, Col.Low);
    if (Y1 - Y0 < 1) Y0 = Y1 - 1;
    Put(&Paths[(size_t)Col.LowClass], "M%d.5 %.1fV%.1f", kPlotLeft + C, Y0, Y1);
  }
  for (int Class = 0; Class < kClassCount; Class++)
    if (!Paths[(size_t)Class].Text.empty())
      Put(Out, "<path class=\"col %s\" d=\"%s\"/>\n", ClassName(Class),
          Paths[(size_t)Class].Text.c_str());
  for (int C = 0; C < kPlotWidth; C++)
    if (Columns[(size_t)C].FailClass != 0)
      FailureMark(Out, P, Columns[(size_t)C].FailClass, kPlotLeft + C, kPlotLeft + C + 1, "");
}

}  // namespace

int DrawRateCurve(SVG_OUT* Out, const SURFACE* S, int Top) {
  PLOT P;
  P.Top = Top + 24;
  double Max = S->MaxMBPerSecond > 0 ? S->MaxMBPerSecond * 1.05 : 1.0;
  double Step = NiceStep(Max, 5);
  P.YMax = std::ceil(Max / Step) * Step;
  P.Bytes = DriveBytes(S);
  P.Unit = P.Bytes >= 1073741824.0L ? 1073741824.0L : P.Bytes >= 1048576.0L ? 1048576.0L : 1024.0L;
  P.UnitName = P.Unit == 1073741824.0L ? "GB" : P.Unit == 1048576.0L ? "MB" : "KB";
  Put(Out, "<g id=\"curve\"><text x=\"20\" y=\"%d\" class=\"h2\">Transfer rate by position "
      "(%s = %.0Lf bytes)</text>\n", Top + 16, P.UnitName, P.Unit);
  DrawAxes(Out, &P);
  if (S->ReadsOfDrive <= (uint64_t)kPlotWidth)
    DrawEachRead(Out, S, &P);
  else
    DrawColumns(Out, S, &P);
  if (S->Rates.size() < S->ReadsOfDrive) {
    double X0 = X(&P, ReadPosition(S, S->Rates.size()));
    double W = kPlotLeft + kPlotWidth - X0;
    Put(Out, "<rect class=\"unread\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" "
        "opacity=\"0.5\"><title>not reached</title></rect>\n", X0, P.Top, W,
        kPlotHeight + kBandGap + kBandHeight);
  }
  Put(Out, "</g>\n");
  return P.Top + kPlotHeight + kBandGap + kBandHeight + 40;
}
