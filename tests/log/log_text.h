#pragma once

// Saved runs for the tests, written line by line through the tool's own
// line formats, so that what the parser reads is what the tool prints.

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log/lines.h"

namespace logtext {

inline std::string Format(const char* Format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* Format, ...) {
  char Buffer[1024];
  va_list Args;
  va_start(Args, Format);
  vsnprintf(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  return Buffer;
}

typedef struct _GEO {
  const char* Kind;
  uint32_t BytesPerSector, SectorsPerTrack, TracksPerCylinder;
  int64_t TotalBytes;
  uint32_t SectorsPerRead() const { return SectorsPerTrack * TracksPerCylinder; }
  uint32_t BytesPerCylinder() const { return SectorsPerRead() * BytesPerSector; }
  uint64_t Cylinders() const { return (uint64_t)TotalBytes / BytesPerCylinder(); }
  int64_t TotalSectors() const { return TotalBytes / BytesPerSector; }
  uint64_t ReadCount() const {
    return ((uint64_t)TotalSectors() + SectorsPerRead() - 1) / SectorsPerRead();
  }
} GEO;

// A 1.44 MB floppy and a 20 MB hard-disk volume whose last cylinder is partial.
const GEO kFloppy = {"Removeable Disk", 512, 18, 2, 1474560};
const GEO kVolume = {"Hard Drive", 512, 63, 255, 20971520};

inline std::string Checking(char Letter) {
  std::string Path = "\\\\.\\Z:";
  Path[4] = Letter;
  return CheckingLine(Letter, Path.c_str());
}

inline std::string Report(const GEO& G) {
  return GeometryReportText(G.Kind, G.BytesPerSector, G.SectorsPerTrack, G.TracksPerCylinder) +
         SizeReportLine(G.Kind, G.Cylinders(), G.BytesPerCylinder(), (uint64_t)G.TotalBytes);
}

inline std::string Progress(const GEO& G, uint64_t Read, double KBPerSecond) {
  char Text[100];
  ProgressText(Text, sizeof(Text), Read * G.SectorsPerRead(), (uint64_t)G.TotalSectors() - 1,
               KBPerSecond * 1024, 1, 5);
  return Text + std::string(kProgressEnd);
}

inline std::string RescueProgress(uint64_t Sector, uint64_t TotalSectors, uint64_t Left,
                                  uint64_t Rescued) {
  char Text[100];
  RescueProgressText(Text, sizeof(Text), kRescueTracksPhase, Sector, TotalSectors, Left, Rescued,
                     0, 1);
  return Text + std::string(kProgressEnd);
}

inline std::string Failed(const GEO& G, uint64_t Read) {
  return FailedReadLine(Read * G.SectorsPerRead());
}

inline std::string Verdict(const GEO& G, uint64_t BadTracks) {
  return BadTracks ? BadTracksLine(G.Kind, BadTracks) : CheckedOutLine(G.Kind);
}

const std::string kPrompt = ExitPromptLine();
const std::string kAbort = AbortingLine();

// The rate of read k in the generated scans: distinct per read, so a read
// that lands on the wrong sector shows.
inline double RateOf(uint64_t Read) { return 1000.0 + (double)((Read * 37) % 500) + 0.25; }

// The reads of a scan, each good (at RateOf) unless listed in Bad, up to
// Reads of them (all of them by default).
inline std::string Body(const GEO& G, const std::vector<uint64_t>& Bad, uint64_t Reads = ~0ull) {
  std::string Text;
  uint64_t N = G.ReadCount() < Reads ? G.ReadCount() : Reads;
  for (uint64_t k = 0; k < N; k++) {
    bool bBad = false;
    for (uint64_t b : Bad) bBad = bBad || b == k;
    Text += bBad ? Failed(G, k) : Progress(G, k, RateOf(k));
  }
  return Text;
}

// A whole run that ran to the end.
inline std::string WholeRun(const GEO& G, const std::vector<uint64_t>& Bad) {
  return Checking('A') + Report(G) + Body(G, Bad) + Verdict(G, Bad.size()) + kPrompt;
}

inline std::string Crlf(const std::string& Text) {
  std::string Out;
  for (char Ch : Text) {
    if (Ch == '\n') Out += '\r';
    Out += Ch;
  }
  return Out;
}

}  // namespace logtext
