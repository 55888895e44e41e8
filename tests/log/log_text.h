#pragma once

// Saved runs for the tests, written line by line as spinchk prints them.

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
  return Format("Checking %c: as '\\\\.\\%c:'\n", Letter, Letter);
}

inline std::string Report(const GEO& G) {
  return Format("%s has %" PRIu32 " bytes per sector\n%" PRIu32 " sectors per track\n%" PRIu32
                " tracks per cylinder\n \n",
                G.Kind, G.BytesPerSector, G.SectorsPerTrack, G.TracksPerCylinder) +
         Format("\n%s has %" PRIu64 " cylinders of %" PRIu32 " bytes = %.3fMB (%" PRIu64
                "KB) total \n",
                G.Kind, G.Cylinders(), G.BytesPerCylinder(), (double)G.TotalBytes / 1048576.0,
                (uint64_t)(G.TotalBytes / 1024));
}

inline std::string Progress(const GEO& G, uint64_t Read, double KBPerSecond) {
  return Format("%" PRIu64 "/%" PRIu64 " Ok ( %.2fKB/sec = %.2fx speed ) %d:%d to go          \r",
                Read * G.SectorsPerRead(), (uint64_t)G.TotalSectors() - 1, KBPerSecond,
                KBPerSecond * 1024 / 153600.0, 1, 5);
}

inline std::string Failed(const GEO& G, uint64_t Read) {
  return Format("\n**** Failed to read %4" PRIu64 " ****\n", Read * G.SectorsPerRead());
}

inline std::string Verdict(const GEO& G, uint64_t BadTracks) {
  if (BadTracks == 0) return Format("\n\n%s checked out OK\n", G.Kind);
  return Format("\n\n***** %s has %" PRIu64 " bad track(s) ! *****\n", G.Kind, BadTracks);
}

const char kPrompt[] = "Hit a key to exit....\n";
const char kAbort[] = "\nAborting....\n";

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
