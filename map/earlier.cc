#include "map/earlier.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <vector>

#include "map/surface.h"

namespace {

// The heading's lines are looked at up to the status line, each up to this
// many bytes: spinchk's own are short, a longer one is not its phase.
const size_t kHeadingLineMost = 200;
const int kHeadingLinesMost = 32;

typedef struct _HEADING {
  std::string Line;  // the comment line at hand, cut at kHeadingLineMost
  size_t Length;     // its whole length
  int Lines;         // heading lines read
  bool bOurs;        // its first line is spinchk's
  bool bAfterTime;   // the line before was the time of the save
  bool bDone;        // the status line (or too many lines) came
  std::string Phase;
} HEADING;

void EndHeadingLine(HEADING* H) {
  std::string Line = H->Line;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  bool bLong = H->Length > kHeadingLineMost;
  H->Line.clear();
  H->Length = 0;
  if (Line.find_first_not_of(" \t") == std::string::npos) return;
  if (Line[Line.find_first_not_of(" \t")] != '#' || ++H->Lines > kHeadingLinesMost) {
    H->bDone = true;
    return;
  }
  if (H->Lines == 1) H->bOurs = Line == "# Mapfile. Created by spinchk";
  if (!H->bOurs) return;
  if (H->bAfterTime && !bLong && Line.compare(0, 2, "# ") == 0) H->Phase = Line.substr(2);
  H->bAfterTime = Line.compare(0, 16, "# Current time: ") == 0;
}

void FeedHeading(HEADING* H, const char* Data, size_t Size) {
  for (size_t i = 0; i < Size && !H->bDone; i++) {
    if (Data[i] == '\n') {
      EndHeadingLine(H);
      continue;
    }
    if (H->Line.size() < kHeadingLineMost + 1) H->Line += Data[i];
    H->Length++;
  }
}

int Finish(MAPFILE_PARSER* Parser, HEADING* H, MAPFILE_READ* Read, std::string* Error) {
  if (!FinishMapfile(Parser)) {
    *Error = Parser->Error;
    return 0;
  }
  if (!H->bDone) EndHeadingLine(H);
  Read->Phase = H->Phase;
  return 1;
}

// What the mapfile says of a cylinder's bytes, one bit each: some are in
// the image ('+'), untried ('?'), tried and not (yet) in the image ('*',
// '/', '-'). A byte per cylinder: a 16 TB drive's take 2 MB.
enum { kHeld = 1, kUntried = 2, kMissing = 4 };
typedef uint8_t CYLINDER_STATUS;

}  // namespace

int ReadMapfileStream(FILE* File, MAPFILE_READ* Read, std::string* Error) {
  *Read = MAPFILE_READ();
  MAPFILE_PARSER Parser;
  InitMapfileParser(&Parser, &Read->Map);
  HEADING H = HEADING();
  static char Chunk[65536];
  size_t Got;
  while ((Got = fread(Chunk, 1, sizeof(Chunk), File)) > 0) {
    FeedHeading(&H, Chunk, Got);
    if (!FeedMapfile(&Parser, Chunk, Got)) {
      *Error = Parser.Error;
      return 0;
    }
  }
  if (ferror(File)) {
    *Error = std::string("read error: ") + strerror(errno);
    return 0;
  }
  return Finish(&Parser, &H, Read, Error);
}

int ReadMapfileText(const std::string& Text, MAPFILE_READ* Read, std::string* Error) {
  *Read = MAPFILE_READ();
  MAPFILE_PARSER Parser;
  InitMapfileParser(&Parser, &Read->Map);
  HEADING H = HEADING();
  FeedHeading(&H, Text.data(), Text.size());
  if (!FeedMapfile(&Parser, Text.data(), Text.size())) {
    *Error = Parser.Error;
    return 0;
  }
  return Finish(&Parser, &H, Read, Error);
}

namespace {

int NotFitting(SURFACE* Surface, const std::string& Name, const std::string& Why) {
  Surface->Earlier.State = EARLIER_NOT_FITTING;
  Surface->Earlier.MapfileName = Name;
  Surface->Earlier.Why = Why;
  return 0;
}

// The statuses of each cylinder, from blocks that begin at 0 and are
// contiguous (the reader checks that).
std::vector<CYLINDER_STATUS> StatusOfCylinders(const MAPFILE_CONTENTS& Map, uint64_t Cylinders,
                                               uint64_t BytesPerCylinder) {
  std::vector<CYLINDER_STATUS> Status((size_t)Cylinders, 0);
  for (const MAP_BLOCK& B : Map.Blocks) {
    uint64_t From = (uint64_t)B.Position, To = From + (uint64_t)B.Size;
    CYLINDER_STATUS Bit = B.Status == '+' ? kHeld : B.Status == '?' ? kUntried : kMissing;
    for (uint64_t C = From / BytesPerCylinder; C < Cylinders && C * BytesPerCylinder < To; C++)
      Status[(size_t)C] |= Bit;
  }
  return Status;
}

std::string Number(long double Value) {
  char Text[64];
  snprintf(Text, sizeof(Text), "%.0Lf", Value);
  return Text;
}

}  // namespace

int ApplyMapfile(SURFACE* Surface, const MAPFILE_READ& Read, const std::string& Name) {
  const SCAN_LOG& Log = Surface->Log;
  const SCAN_LOG_GEOMETRY& G = Log.Geometry;
  const MAPFILE_CONTENTS& Map = Read.Map;
  uint64_t BytesPerCylinder = (uint64_t)G.SectorsPerRead * G.BytesPerSector;
  if (BytesPerCylinder == 0) return NotFitting(Surface, Name, "the drive has no cylinder to read");
  // The drive's size to the byte where a progress text fixed the sectors,
  // else the report's kilobytes.
  int64_t End = Map.Blocks.empty() ? 0 : Map.Blocks.back().Position + Map.Blocks.back().Size;
  int64_t First = Map.Blocks.empty() ? 0 : Map.Blocks.front().Position;
  long double DriveBytes = (long double)G.TotalSectors * G.BytesPerSector;
  bool bSize = G.bTotalSectorsExact ? (long double)End == DriveBytes
                                    : (uint64_t)End / 1024 == G.TotalKB;
  if (First != 0 || !bSize)
    return NotFitting(Surface, Name, "it covers bytes " + Number(First) + " to " + Number(End) +
                                         ", the drive has " + Number(DriveBytes));
  uint64_t Cylinders = ((uint64_t)End + BytesPerCylinder - 1) / BytesPerCylinder;
  std::vector<CYLINDER_STATUS> Status = StatusOfCylinders(Map, Cylinders, BytesPerCylinder);

  // What the log read must be there: a good read put its part in the image,
  // a failed one marked it tried. A mapfile older than the log, or of
  // another drive, shows them untried.
  std::vector<float>& Rates = Surface->Rates;
  for (uint64_t k = 0; k < Rates.size() && k < Cylinders; k++) {
    float Rate = Rates[k];
    if (Rate == kEarlierRate) continue;
    CYLINDER_STATUS C = Status[(size_t)k];
    bool bGood = !(Rate < 0);
    if ((bGood && !(C & kHeld)) || (!bGood && !(C & (kHeld | kMissing)))) {
      char Text[160];
      snprintf(Text, sizeof(Text), "the log read cylinder %" PRIu64 " (%s), the mapfile has %s",
               k, bGood ? "a good read" : "a failed read",
               bGood ? "none of it in the image" : "it untried");
      return NotFitting(Surface, Name, Text);
    }
  }
  if (Rates.size() > Cylinders)
    return NotFitting(Surface, Name, "the log reads past the mapfile's end");
  // Up to the last cylinder that anything reached: the untried ones after
  // it stay "not reached". A fresh run reads in order: a mapfile that holds
  // reads past its log's last one is a later run's.
  uint64_t Reached = Rates.size();
  for (uint64_t k = Cylinders; k > Reached; k--)
    if (Status[(size_t)(k - 1)] & (kHeld | kMissing)) {
      Reached = k;
      break;
    }
  if (!Log.bResumed && Reached > Rates.size())
    return NotFitting(Surface, Name, "it holds reads past the log's last one (a later run's)");

  EARLIER_RUNS& Earlier = Surface->Earlier;
  Earlier.State = EARLIER_SHOWN;
  Earlier.MapfileName = Name;
  Earlier.Why.clear();
  Earlier.Phase = Read.Phase;
  Earlier.Cylinders = 0;
  Earlier.Failed = 0;
  if (Log.bResumed) Rates.resize((size_t)Reached, kEarlierRate);
  for (uint64_t k = 0; k < Rates.size(); k++) {
    CYLINDER_STATUS C = Status[(size_t)k];
    float& Rate = Rates[k];
    bool bFailedRead = Rate == kFailedRate || Rate == kPartialRate || Rate == kRescuedRate;
    if (bFailedRead) {
      // What the rescues got back of it, as the image holds it now.
      Rate = !(C & (kMissing | kUntried)) ? kRescuedRate : (C & kHeld) ? kPartialRate : kFailedRate;
      continue;
    }
    if (Rate != kEarlierRate || !(C & (kHeld | kMissing))) continue;
    Earlier.Cylinders++;
    if (C & kMissing) Earlier.Failed++;
    Rate = !(C & kMissing) ? kBeforeRate : (C & kHeld) ? kBeforePartialRate : kBeforeFailedRate;
  }
  return 1;
}

std::string ScanStopWords(const SURFACE* Surface) {
  const EARLIER_RUNS& Earlier = Surface->Earlier;
  // The mapfile's heading says which, once it is known to be this run's.
  if (Earlier.State == EARLIER_SHOWN && Earlier.Phase == "Stopped by a signal") return "by a signal";
  if (Earlier.State == EARLIER_SHOWN && Earlier.Phase == "Stopped by a key") return "by a key";
  return "by a key or a signal";
}

std::string RescueStopWords(const SURFACE* Surface) {
  const SCAN_LOG& Log = Surface->Log;
  const EARLIER_RUNS& Earlier = Surface->Earlier;
  switch (Log.RescueStop) {
    case RESCUE_STOP_DRIVE_GONE: return "stopped: the drive is gone";
    case RESCUE_STOP_NO_ANSWER: return "stopped: the drive does not answer";
    case RESCUE_STOP_ABORTED: break;
    default: return "";
  }
  if (Earlier.State == EARLIER_SHOWN && Earlier.Phase == "Rescue stopped by a signal")
    return "stopped by a signal";
  if (Earlier.State == EARLIER_SHOWN && Earlier.Phase == "Rescue stopped by a key")
    return "stopped by a key";
  // A key stop goes on to the exit prompt; a signal's ends the run after
  // the summary. A log cut off before its end tells neither.
  if (Log.bExitPrompt) return "stopped by a key";
  if (Log.bRescueSummary && !Log.bCut) return "stopped by a signal";
  return "stopped by a key or a signal";
}
