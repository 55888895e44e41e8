/*
 * Builds the surface picture as one SVG text. RenderSvg passes a single SVG_OUT through the
 * drawing functions from top to bottom; each gets the y where it may start and returns the y where
 * it ended, so a part that grows pushes the later ones down. Put appends formatted text to that
 * buffer without escaping, so text from a log, a mapfile or the command line has to go through
 * XmlText first. SvgDocument comes last, because the page height is known only once the body is
 * drawn.
 */
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "map/svg_out.h"

void Put(SVG_OUT* Out, const char* Format, ...) {
  char Buffer[512];
  va_list Args, Again;
  va_start(Args, Format);
  // The first vsnprintf uses up Args, so a second pass over the same arguments needs its own copy.
  va_copy(Again, Args);
  int N = vsnprintf(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  // N leaves out the terminator: a text of 511 characters still fits the buffer, one of 512 takes
  // the long way.
  if (N >= 0 && (size_t)N < sizeof(Buffer)) {
    Out->Text.append(Buffer, (size_t)N);
  } else if (N >= 0) {
    // A long text (a file name, say) is written whole: a cut one could end
    // inside an entity and spoil the document.
    std::string Long((size_t)N + 1, '\0');
    // The string has room for the terminator that vsnprintf writes, but only the N characters
    // before it are appended.
    vsnprintf(&Long[0], Long.size(), Format, Again);
    Out->Text.append(Long.data(), (size_t)N);
  }
  va_end(Again);
}

std::string XmlText(const std::string& Text) {
  std::string Out;
  for (unsigned char Ch : Text) {
    switch (Ch) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out += (Ch >= 0x20 && Ch < 0x7f) ? (char)Ch : '?';
    }
  }
  return Out;
}

std::string Label(double Value) {
  // The longest finite double has 309 digits before the point, so with sign, point and three
  // decimals it still fits.
  char Buffer[400];
  double Size = std::fabs(Value);
  // Three decimals would turn a small value into 0 or nearly so; below 0.01 two significant digits
  // are kept instead, as in "0.0012".
  snprintf(Buffer, sizeof(Buffer), Size != 0 && Size < 0.01 ? "%.2g" : "%.3f", Value);
  std::string Text = Buffer;
  // Only zeros after a decimal point may go: "12.500" becomes "12.5" and "3.000" becomes "3". A
  // text with an exponent is left alone, since the zeros at its end belong to the exponent.
  if (Text.find('.') != std::string::npos && Text.find('e') == std::string::npos) {
    Text.erase(Text.find_last_not_of('0') + 1);
    if (Text.back() == '.') Text.pop_back();
  }
  // A negative value that rounds to nothing, such as -0.0, is trimmed from "-0.000" to "-0" and
  // shown without its sign.
  return Text == "-0" ? "0" : Text;
}

std::string SizeLabel(long double Bytes) {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (Bytes == 0) return "0";
  int Unit = 0;
  // The limit of 6 keeps Unit inside kUnits, so sizes past 1024 EB stay in EB.
  while (Bytes >= 1024 && Unit < 6) {
    Bytes /= 1024;
    Unit++;
  }
  char Text[64];
  double V = (double)Bytes;
  // Shows about three digits: 1536 gives "1.50 KB", and a value of 100 or more, or a plain byte
  // count, has no decimals.
  snprintf(Text, sizeof(Text), V >= 100 || Unit == 0 ? "%.0f %s" : V >= 10 ? "%.1f %s" : "%.2f %s",
           V, kUnits[Unit]);
  return Text;
}

// Returns the smallest of 1, 2, 5 or 10 times a power of ten that is at least Span / Parts. A span
// of 870 in 6 parts gives 145, so the power is 100 and the step 200. Span and Parts must be above
// zero for the logarithm to be finite.
double NiceStep(double Span, int Parts) {
  double Raw = Span / Parts;
  double Power = std::pow(10.0, std::floor(std::log10(Raw)));
  double Step = Power;
  for (double Factor : {1.0, 2.0, 5.0, 10.0}) {
    Step = Factor * Power;
    if (Step >= Raw) break;
  }
  return Step;
}

namespace {

// The class selectors are the names ClassName returns, so a name changed there must change here
// too. The #curve rules win over them by their id: a curve path keeps its class's stroke colour
// but loses the fill.
const char kStyle[] =
    "text{font-family:Helvetica,Arial,sans-serif;font-size:12px;fill:#222}"
    ".h1{font-size:18px;font-weight:bold}.h2{font-size:14px;font-weight:bold}"
    ".axis{stroke:#444;stroke-width:1;fill:none}.grid{stroke:#ddd;stroke-width:1}"
    ".join{stroke:#999;stroke-width:1;fill:none}"
    "#curve path.rate{fill:none;stroke-width:2}#curve path.col{fill:none;stroke-width:1}"
    ".unread{fill:#c8c8c8;stroke:#c8c8c8}.before{fill:#8da0cb;stroke:#8da0cb}"
    ".warn{fill:#b2182b}.fast{fill:#2ca02c;stroke:#2ca02c}"
    ".slow1{fill:#a6d854;stroke:#a6d854}.slow2{fill:#ffd92f;stroke:#ffd92f}"
    ".slow3{fill:#fc8d3c;stroke:#fc8d3c}.slow4{fill:#8c510a;stroke:#8c510a}"
    ".rescued{fill:#1f78b4;stroke:#1f78b4}.partial{fill:#b04fd0;stroke:#b04fd0}"
    ".failed{fill:#e41a1c;stroke:#e41a1c}"
    "#cells rect{stroke:#fff;stroke-width:0.5}";

std::string Outcome(const SURFACE* Surface) {
  const SCAN_LOG& Log = Surface->Log;
  uint64_t Cylinders = Surface->ReadsOfDrive;
  // A resumed run's counts are of every run where the mapfile shows them.
  bool bAll = Surface->Earlier.State == EARLIER_SHOWN && Log.bResumed;
  uint64_t Read = bAll ? CylindersReached(Surface) : Log.Reads;
  uint64_t Failed = bAll ? CylindersFailed(Surface) : Log.FailedReads;
  char Text[320];
  // A verdict outranks a stop, and a log with neither is reported as ending early.
  if (Log.bVerdict && Log.BadTracks != 0)
    snprintf(Text, sizeof(Text), "Verdict: %" PRIu64 " bad track(s)", Log.BadTracks);
  else if (Log.bVerdict)
    snprintf(Text, sizeof(Text), "Verdict: checked out OK");
  else if (Log.bStopped)
    snprintf(Text, sizeof(Text), "Stopped %s after %" PRIu64 " of %" PRIu64
             " cylinders, %" PRIu64 " failed", ScanStopWords(Surface).c_str(), Read, Cylinders,
             Failed);
  else
    snprintf(Text, sizeof(Text), "No verdict: the log ends after %" PRIu64 " of %" PRIu64
             " cylinders%s, %" PRIu64 " failed", Read, Cylinders,
             Log.bCut ? " (cut off)" : "", Failed);
  return Text;
}

// An empty result means that no rescue ran, and DrawHeader then leaves out the line. The counts
// come from the rescue's summary, so without one only the stop reason can be given.
std::string RescueText(const SURFACE* Surface) {
  const SCAN_LOG& Log = Surface->Log;
  char Text[400];
  if (!Log.bRescue) return "";
  std::string Stop = RescueStopWords(Surface);
  if (!Stop.empty()) Stop = " (" + Stop + ")";
  if (!Log.bRescueSummary) return "Rescue" + Stop + ": the log ends before its summary";
  snprintf(Text, sizeof(Text), "Rescue%s: %" PRIu64 " failed cylinder(s), %" PRIu64
           " sector(s) rescued, %" PRIu64 " sector(s) unreadable, %" PRIu64
           " cylinder(s) not reached", Stop.c_str(), Log.RescueFailedCylinders,
           Log.RescuedSectors, Log.UnreadableSectors, Log.RescueCylindersNotReached);
  return Text;
}

// What the mapfile added to a resumed run's log, or why the earlier runs'
// cylinders are missing from the picture.
std::string EarlierRunsText(const SURFACE* Surface) {
  const SCAN_LOG& Log = Surface->Log;
  const EARLIER_RUNS& E = Surface->Earlier;
  if (!Log.bResumed) return "";
  char Text[600];
  switch (E.State) {
    case EARLIER_SHOWN: {
      snprintf(Text, sizeof(Text), "Resumed: %" PRIu64 " cylinder(s) read by earlier runs, "
               "%" PRIu64 " of them with sectors not in the image (from %s as it is now)",
               E.Cylinders, E.Failed,
               E.MapfileName.c_str());
      std::string Shown = Text;
      uint64_t Failed = CylindersFailed(Surface);
      // The test also keeps the unsigned difference from wrapping: 7 bad tracks against 5 failures
      // left give 2.
      if (Log.bVerdict && Log.BadTracks > Failed) {
        snprintf(Text, sizeof(Text), "; %" PRIu64 " bad track(s) of the verdict were read back "
                 "whole since and show as read", Log.BadTracks - Failed);
        Shown += Text;
      }
      return Shown;
    }
    case EARLIER_NO_MAPFILE:
      return "Resumed run: what earlier runs read is not shown (" + E.Why + ")";
    case EARLIER_NOT_FITTING:
      return "Resumed run: what earlier runs read is not shown (" + E.MapfileName +
             " does not fit this log: " + E.Why + ")";
    default:
      return "Resumed run: what earlier runs read is not shown (the log names no mapfile)";
  }
}

}  // namespace

// Returns the y below the last line drawn. The rescue and resumed-run lines take space only when
// they have text: from a Top of 0 the result is 94 with neither, 114 with a rescue line and 132
// with both.
int DrawHeader(SVG_OUT* Out, const SURFACE* Surface, const std::string& Name, int Top) {
  const SCAN_LOG& Log = Surface->Log;
  const SCAN_LOG_GEOMETRY& G = Log.Geometry;
  std::string Drive = G.DriveKindName;
  if (Log.DriveLetter) Drive += std::string(" ") + Log.DriveLetter + ":";
  if (!Log.DrivePath.empty()) Drive += " " + Log.DrivePath;
  if (G.CheckedKindName != G.DriveKindName) Drive += " (checked as " + G.CheckedKindName + ")";
  Put(Out, "<g id=\"header\"><text x=\"20\" y=\"%d\" class=\"h1\">%s</text>", Top + 22,
      XmlText(Drive).c_str());
  Put(Out, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>", kSvgWidth - 20, Top + 22,
      XmlText(Name).c_str());
  Put(Out, "<text x=\"20\" y=\"%d\">%" PRIu32 " bytes per sector, %" PRIu32
      " sectors per track, %" PRIu32 " tracks per cylinder, %" PRIu64 " cylinders of %" PRIu32
      " bytes</text>", Top + 44, G.BytesPerSector, G.SectorsPerTrack, G.TracksPerCylinder,
      G.Cylinders, G.BytesPerCylinder);
  long double Bytes = (long double)G.TotalKB * 1024;
  // Below 1 GB the rounded size is left out, as the MB figure that follows says the same.
  std::string Size = Bytes >= 1073741824.0L ? SizeLabel(Bytes) + ": " : "";
  Put(Out, "<text x=\"20\" y=\"%d\">%s%.3f MB (%" PRIu64 " KB), %" PRId64 " sectors%s, read in %"
      PRIu64 " cylinders; median rate %s MB/s</text>", Top + 62, Size.c_str(), G.TotalMB,
      G.TotalKB, G.TotalSectors,
      G.bTotalSectorsExact ? "" : " (from the report's KB)", Surface->ReadsOfDrive,
      Label(Surface->MedianMBPerSecond).c_str());
  Put(Out, "<text x=\"20\" y=\"%d\" class=\"h2\">%s</text>", Top + 84,
      XmlText(Outcome(Surface)).c_str());
  int Bottom = Top + 94;
  std::string Rescue = RescueText(Surface);
  if (!Rescue.empty()) {
    Put(Out, "<text x=\"20\" y=\"%d\" class=\"h2\">%s</text>", Bottom + 10,
        XmlText(Rescue).c_str());
    Bottom += 20;
  }
  std::string Earlier = EarlierRunsText(Surface);
  if (!Earlier.empty()) {
    Put(Out, "<text x=\"20\" y=\"%d\"%s>%s</text>", Bottom + 8,
        Surface->Earlier.State == EARLIER_SHOWN ? "" : " class=\"warn\"",
        XmlText(Earlier).c_str());
    Bottom += 18;
  }
  Put(Out, "</g>\n");
  return Bottom;
}

int DrawLegend(SVG_OUT* Out, const SURFACE* Surface, int Top) {
  // Legend order: the rate classes from fast to slow, then the failures,
  // then what was not read.
  static const int kOrder[kClassCount] = {kFast,    kSlow1,   kSlow2,     kSlow3,     kSlow4,
                                          kFailed,  kPartial, kRescued,   kReadBefore, kNotReached};
  double Median = Surface->MedianMBPerSecond;
  Put(Out, "<g id=\"legend\"><text x=\"20\" y=\"%d\" class=\"h2\">Reads per class (rate against "
      "the median of %s MB/s; MB = 1048576 bytes)</text>\n", Top + 16, Label(Median).c_str());
  // Only a resumed run has cylinders that earlier runs read.
  int Shown = 0;
  for (int i = 0; i < kClassCount; i++) {
    int Class = kOrder[i];
    if (Class == kReadBefore && !Surface->Log.bResumed) continue;
    // Places count shown entries rather than i, so a skipped class leaves no gap. The fifth entry
    // has Shown at 4 and lands in the second column of the second row, at x 340 and y Top + 50.
    int X = 20 + (Shown % 3) * 320;
    int Y = Top + 28 + (Shown / 3) * 22;
    Shown++;
    std::string Text = ClassLabel(Class);
    // Without its mapfile a resumed run's earlier cylinders look unread.
    if (Class == kNotReached && Surface->Log.bResumed && Surface->Earlier.State != EARLIER_SHOWN)
      Text = "not reached, or an earlier run's (not shown)";
    // Without a median there is no scale, so the labels stand without MB/s figures.
    if (Class >= kFast && Class <= kSlow4 && Median > 0) {
      // A class's lower bound is its own entry in kClassFloor and its upper bound the entry
      // before. With a median of 10, kSlow1 shows "5 - 8 MB/s". The outer classes have one bound
      // each; the 0 stands in where the index would leave the array.
      double Low = Class == kSlow4 ? 0 : kClassFloor[Class - kFast] * Median;
      double High = Class == kFast ? 0 : kClassFloor[Class - kFast - 1] * Median;
      char Range[96];
      if (Class == kFast)
        snprintf(Range, sizeof(Range), " (>= %s MB/s)", Label(Low).c_str());
      else if (Class == kSlow4)
        snprintf(Range, sizeof(Range), " (< %s MB/s)", Label(High).c_str());
      else
        snprintf(Range, sizeof(Range), " (%s - %s MB/s)", Label(Low).c_str(), Label(High).c_str());
      Text += Range;
    }
    Put(Out, "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"14\" class=\"%s\"/>"
        "<text x=\"%d\" y=\"%d\">%s: %" PRIu64 "</text>\n", X, Y, ClassName(Class), X + 20,
        Y + 12, XmlText(Text).c_str(), Surface->ClassReads[Class]);
  }
  Put(Out, "</g>\n");
  // Adding 2 rounds up to whole rows: 9 entries take 3 rows, 10 take 4.
  return Top + 28 + (Shown + 2) / 3 * 22 + 6;
}

// Title is escaped here, but Style and Body go in as they are: Style must hold no '<' or '&', and
// Body must already be valid markup.
std::string SvgDocument(const SVG_OUT& Body, int Height, const std::string& Title,
                        const char* Style) {
  SVG_OUT Out;
  Put(&Out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
      "<title>%s</title>\n<style>%s</style>\n<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n",
      kSvgWidth, Height, kSvgWidth, Height, XmlText(Title).c_str(), Style);
  Out.Text += Body.Text;
  Out.Text += "</svg>\n";
  return Out.Text;
}

// The order of the calls is the order on the page, and each start adds a small gap to the y
// returned before it.
std::string RenderSvg(const SURFACE* Surface, const std::string& Name) {
  SVG_OUT Body;
  int Y = DrawHeader(&Body, Surface, Name, 0);
  Y = DrawRateCurve(&Body, Surface, Y + 10);
  Y = DrawBlockMap(&Body, Surface, Y + 10);
  Y = DrawLegend(&Body, Surface, Y + 6);
  Y = DrawHistogram(&Body, Surface, Y + 10);
  return SvgDocument(Body, Y + 10, "Surface map of " + Name, kStyle);
}
