#include "map/surface.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

const double kClassFloor[4] = {0.8, 0.5, 0.25, 0.1};

const char* ClassName(int Class) {
  static const char* const kNames[kClassCount] = {"unread", "before", "fast",    "slow1",
                                                  "slow2",  "slow3",  "slow4",   "rescued",
                                                  "partial", "failed"};
  return Class >= 0 && Class < kClassCount ? kNames[Class] : "unread";
}

const char* ClassLabel(int Class) {
  static const char* const kLabels[kClassCount] = {
      "not reached",      "read by an earlier run", ">= 0.8 of median", "0.5 - 0.8",
      "0.25 - 0.5",
      "0.1 - 0.25",       "< 0.1 of median",  "failed, rescued",   "failed, partly rescued",
      "failed"};
  return Class >= 0 && Class < kClassCount ? kLabels[Class] : "";
}

namespace {

const uint64_t kMostCylinders = 1ull << 24;

void KeepRate(void* Context, const SCAN_LOG_READ* Read) {
  SURFACE* Surface = static_cast<SURFACE*>(Context);
  double Kb = Read->KBPerSecond;
  // Beyond float's range the rate counts as a read of no measurable time.
  if (Kb > FLT_MAX) Kb = HUGE_VAL;
  if (Kb < 0) Kb = 0;  // a figure no clock can give
  float Rate = Read->bFailed ? kFailedRate : (float)Kb;
  // A resumed run reads only what earlier runs left, a cylinder's part at a
  // time: each read goes to its cylinder, the worst read of one counting.
  if (!Surface->Rates.empty() && Read->Index + 1 == Surface->Rates.size()) {
    float& Kept = Surface->Rates.back();
    if (Rate == kFailedRate || (Kept != kFailedRate && Rate < Kept)) Kept = Rate;
    return;
  }
  // The gap before a read costs memory that no line of the log paid for:
  // reads past kMostCylinders (a drive of 16 million cylinders, far beyond a
  // 16 TB disk's two million) are not drawn.
  if (Read->Index >= kMostCylinders) return;
  while (Surface->Rates.size() < Read->Index) Surface->Rates.push_back(kEarlierRate);
  Surface->Rates.push_back(Rate);
}

// Unreadable sectors of [First, Last] in the ascending ranges, from *Next
// on; *Next moves past the ranges that end before First.
int64_t UnreadableIn(const std::vector<SECTOR_RANGE>& Ranges, size_t* Next, int64_t First,
                     int64_t Last) {
  while (*Next < Ranges.size() && Ranges[*Next].Last < First) (*Next)++;
  int64_t Unreadable = 0;
  for (size_t r = *Next; r < Ranges.size() && Ranges[r].First <= Last; r++)
    Unreadable += std::min(Last, Ranges[r].Last) - std::max(First, Ranges[r].First) + 1;
  return Unreadable;
}

// What the rescue made of each failed read: the unreadable sectors that its
// ranges put in the cylinder decide. A cylinder that a key stopped in the
// middle has untried sectors that no range lists; what it got back is the
// summary's rescued count less that of the finished cylinders. Cylinders
// that the rescue did not reach, and those past the listed ranges when some
// were left unlisted, stay failed.
void ApplyRescue(SURFACE* Surface) {
  const SCAN_LOG& Log = Surface->Log;
  if (!Log.bRescueSummary) return;
  const SCAN_LOG_GEOMETRY& G = Log.Geometry;
  const std::vector<SECTOR_RANGE>& Ranges = Log.UnreadableRanges;
  int64_t KnownUpTo = INT64_MAX;
  if (Log.MoreUnreadableRanges != 0) KnownUpTo = Ranges.empty() ? -1 : Ranges.back().Last;
  uint64_t Reached = Log.FailedReads - std::min(Log.FailedReads, Log.RescueCylindersNotReached);
  uint64_t Interrupted = Log.bRescueStopped && Reached > 0 ? Reached - 1 : UINT64_MAX;
  int64_t RescuedByFinished = 0;
  for (int Pass = 0; Pass < 2; Pass++) {
    // Pass 0 counts what the finished cylinders got back; pass 1 classes them.
    uint64_t Failed = 0;
    size_t Next = 0;
    for (size_t k = 0; k < Surface->Rates.size() && Failed < Reached; k++) {
      if (Surface->Rates[k] != kFailedRate) continue;
      uint64_t Ordinal = Failed++;
      int64_t First = (int64_t)k * (int64_t)G.SectorsPerRead;
      int64_t Last = std::min<int64_t>(First + G.SectorsPerRead, G.TotalSectors) - 1;
      if (Last < First || First > KnownUpTo) continue;
      if (Last > KnownUpTo) {
        // The listed ranges end inside this cylinder: it is partly rescued
        // when its listed part shows both.
        int64_t Known = UnreadableIn(Ranges, &Next, First, KnownUpTo);
        if (Pass == 1 && Known > 0 && Known < KnownUpTo - First + 1)
          Surface->Rates[k] = kPartialRate;
        continue;
      }
      int64_t Sectors = Last - First + 1;
      int64_t Unreadable = UnreadableIn(Ranges, &Next, First, Last);
      if (Ordinal == Interrupted) {
        // Its share of the rescued count is known only when every finished
        // cylinder's ranges are.
        if (Pass == 0 || KnownUpTo != INT64_MAX) continue;
        int64_t Back = (int64_t)Log.RescuedSectors - RescuedByFinished;
        Unreadable = Sectors - std::max<int64_t>(0, std::min(Sectors, Back));
      }
      if (Pass == 0)
        RescuedByFinished += Sectors - Unreadable;
      else if (Unreadable == 0)
        Surface->Rates[k] = kRescuedRate;
      else if (Unreadable < Sectors)
        Surface->Rates[k] = kPartialRate;
    }
  }
}

}  // namespace

void ComputeSurfaceFigures(SURFACE* Surface) {
  const SCAN_LOG_GEOMETRY& G = Surface->Log.Geometry;
  uint64_t Cylinders =
      G.SectorsPerRead ? ((uint64_t)G.TotalSectors + G.SectorsPerRead - 1) / G.SectorsPerRead : 0;
  Surface->ReadsOfDrive = std::max<uint64_t>(Cylinders, Surface->Rates.size());

  std::vector<float> Good;
  Good.reserve(Surface->Rates.size());
  Surface->MaxMBPerSecond = 0;
  for (float Rate : Surface->Rates) {
    if (!(Rate >= 0)) continue;  // failed, or NaN
    Good.push_back(Rate);
    if (std::isfinite(Rate)) Surface->MaxMBPerSecond = std::max(Surface->MaxMBPerSecond, MBPerSecond(Rate));
  }
  Surface->MedianMBPerSecond = 0;
  if (!Good.empty()) {
    std::nth_element(Good.begin(), Good.begin() + Good.size() / 2, Good.end());
    Surface->MedianMBPerSecond = MBPerSecond(Good[Good.size() / 2]);
  }
  // A median read of no measurable time gives no scale: every read is then
  // fast.
  if (!std::isfinite(Surface->MedianMBPerSecond)) Surface->MedianMBPerSecond = 0;

  for (int c = 0; c < kClassCount; c++) Surface->ClassReads[c] = 0;
  for (uint64_t k = 0; k < Surface->Rates.size(); k++)
    Surface->ClassReads[ReadClass(Surface, k)]++;
  Surface->ClassReads[kNotReached] += Surface->ReadsOfDrive - Surface->Rates.size();

  // The ten slowest: a stable pick, so that equal rates list by sector.
  std::vector<SLOW_READ>& Slowest = Surface->Slowest;
  Slowest.clear();
  auto Slower = [](const SLOW_READ& A, const SLOW_READ& B) {
    return A.MBPerSecond < B.MBPerSecond || (A.MBPerSecond == B.MBPerSecond && A.Sector < B.Sector);
  };
  for (uint64_t k = 0; k < Surface->Rates.size(); k++) {
    float Rate = Surface->Rates[k];
    if (!(Rate >= 0)) continue;
    SLOW_READ Read = {(int64_t)(k * G.SectorsPerRead), MBPerSecond(Rate)};
    if (Slowest.size() == 10 && !Slower(Read, Slowest.back())) continue;
    Slowest.insert(std::upper_bound(Slowest.begin(), Slowest.end(), Read, Slower), Read);
    if (Slowest.size() > 10) Slowest.pop_back();
  }
}

uint64_t CylindersReached(const SURFACE* Surface) {
  return Surface->ReadsOfDrive - Surface->ClassReads[kNotReached];
}

uint64_t CylindersFailed(const SURFACE* Surface) {
  return Surface->ClassReads[kFailed] + Surface->ClassReads[kPartial] +
         Surface->ClassReads[kRescued];
}

static int Finish(SURFACE* Surface, SCAN_LOG_PARSER* Parser, std::string* Error) {
  if (!FinishScanLog(Parser)) {
    *Error = Parser->Error;
    return 0;
  }
  Surface->Log = Parser->Log;
  ApplyRescue(Surface);
  ComputeSurfaceFigures(Surface);
  return 1;
}

int LoadSurface(FILE* File, SURFACE* Surface, std::string* Error) {
  *Surface = SURFACE();
  SCAN_LOG_PARSER Parser;
  InitScanLogParser(&Parser, KeepRate, Surface);
  std::vector<char> Buffer(1 << 16);
  for (;;) {
    size_t N = fread(Buffer.data(), 1, Buffer.size(), File);
    if (N > 0 && !FeedScanLog(&Parser, Buffer.data(), N)) {
      *Error = Parser.Error;
      return 0;
    }
    if (N < Buffer.size()) break;
  }
  if (ferror(File)) {
    *Error = std::string("read error: ") + strerror(errno);
    return 0;
  }
  return Finish(Surface, &Parser, Error);
}

int LoadSurfaceText(const std::string& Text, SURFACE* Surface, std::string* Error) {
  *Surface = SURFACE();
  SCAN_LOG_PARSER Parser;
  InitScanLogParser(&Parser, KeepRate, Surface);
  if (!FeedScanLog(&Parser, Text.data(), Text.size())) {
    *Error = Parser.Error;
    return 0;
  }
  return Finish(Surface, &Parser, Error);
}

int ReadClass(const SURFACE* Surface, uint64_t Index) {
  if (Index >= Surface->Rates.size()) return kNotReached;
  float Rate = Surface->Rates[Index];
  if (Rate == kEarlierRate) return kNotReached;
  if (Rate == kBeforeRate) return kReadBefore;
  if (Rate == kFailedRate || Rate == kBeforeFailedRate) return kFailed;
  if (Rate == kPartialRate || Rate == kBeforePartialRate) return kPartial;
  if (Rate == kRescuedRate) return kRescued;
  if (std::isnan(Rate)) return kFast;
  return RateClass(Surface, MBPerSecond(Rate));
}

int RateClass(const SURFACE* Surface, double MBPerSecond) {
  double Median = Surface->MedianMBPerSecond;
  if (!(Median > 0)) return kFast;
  double Ratio = MBPerSecond / Median;
  for (int c = 0; c < 4; c++)
    if (Ratio >= kClassFloor[c]) return kFast + c;
  return kSlow4;
}

double ReadMilliseconds(const SURFACE* Surface, float KBPerSecond) {
  return (double)Surface->Log.Geometry.BytesPerCylinder / ((double)KBPerSecond * 1024.0) * 1000.0;
}

long double ReadPosition(const SURFACE* Surface, uint64_t Index) {
  const SCAN_LOG_GEOMETRY& G = Surface->Log.Geometry;
  return (long double)Index * G.SectorsPerRead * G.BytesPerSector;
}

long double DriveBytes(const SURFACE* Surface) {
  const SCAN_LOG_GEOMETRY& G = Surface->Log.Geometry;
  long double Bytes = (long double)G.TotalSectors * G.BytesPerSector;
  // Before a progress text fixes the sector count, a failed read may start
  // past the count that the report's kilobytes give.
  if (!Surface->Rates.empty()) {
    long double LastRead = ReadPosition(Surface, Surface->Rates.size() - 1) + G.BytesPerSector;
    if (LastRead > Bytes) Bytes = LastRead;
  }
  return Bytes > 0 ? Bytes : 1;
}
