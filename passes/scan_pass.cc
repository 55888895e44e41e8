/*
 * Drives one synchronous read at a time through a fixed cycle: fit check, landing address, timed
 * read and Keep, Report, text, stop test. Nothing is carried from one read to the next, so what
 * the reads add up to lives behind Context. The caller's buffers must outlast the call.
 */
#include "passes/scan_pass.h"
#include "print/output.h"
#include "log/lines.h"

#include <cstdio>

namespace {

// The read of Count sectors at Sector fits the buffer at its own place.
bool FitsBuffer(const PASS* Pass, int64_t Sector, DWORD Count) {
  if (Count == 0 || Pass->BufferSectors == 0 || Pass->Buffer == NULL) return false;
  uint64_t Place = (uint64_t)Sector % Pass->BufferSectors;
  // The sum is 64-bit, so a huge Count cannot wrap. With 1008 buffer sectors, sector 1000 takes 8
  // sectors (1000 + 8 = 1008), not 9.
  return Place + Count <= Pass->BufferSectors;
}

// The text and what keeps it in place, in one write.
void ShowInPlace(const char* Text) {
  char Shown[kProgressTextSize + sizeof(kProgressEnd)];
  snprintf(Shown, sizeof(Shown), "%s%s", Text, kProgressEnd);
  PrintText(Shown);
}

}  // namespace

void ShowProgressText(const char* Text) {
  ShowInPlace(Text);
  SetConsoleTitleA(Text);
}

PASS_RESULT RunPass(const PASS* Pass, const PASS_RANGE* Ranges, size_t RangeCount) {
  char Text[kProgressTextSize];
  for (size_t I = 0; I < RangeCount; I++) {
    const PASS_RANGE& Range = Ranges[I];
    int64_t End = Range.First + Range.Count;
    for (int64_t Sector = Range.First; Sector < End; Sector += (int64_t)Range.Step) {
      // Tested per read, since a later one may cross: with 10 buffer sectors and Step 4, sectors 0
      // and 4 are read, then 8 is refused. A Step of 0 would otherwise loop forever.
      if (!FitsBuffer(Pass, Sector, Range.Step)) return PASS_REFUSED;
      PASS_READ Read;
      Read.Sector = Sector;
      Read.Count = Range.Step;
      Read.BytesAsked = Range.Step * Pass->Drive->BytesPerSector;
      uint64_t Cylinder = (uint64_t)Sector / Pass->BufferSectors;
      unsigned char* Base = Pass->OddBuffer != NULL && Cylinder % 2 != 0 ? Pass->OddBuffer
                                                                         : Pass->Buffer;
      Read.Data = Base + (size_t)((uint64_t)Sector % Pass->BufferSectors) *
                             Pass->Drive->BytesPerSector;
      Read.Ticks = 0;

      LARGE_INTEGER Start, Stop;
      QueryPerformanceCounter(&Start);
      Read.bRead = ReadSectorsCounted(Pass->Drive, Sector, Range.Step, Read.Data, &Read.BytesRead);
      if (Pass->Keep != NULL) Pass->Keep(Pass->Context, &Read);
      QueryPerformanceCounter(&Stop);
      Read.Ticks = Stop.QuadPart - Start.QuadPart;

      // Cleared per read, or a Report that writes nothing would show the previous text again.
      Text[0] = '\0';
      if (Pass->Report != NULL) Pass->Report(Pass->Context, &Read, Text, sizeof(Text));
      if (Text[0] != '\0') ShowProgressText(Text);
      // A stop during the very last read still returns PASS_STOPPED, though nothing was left to
      // read.
      if (GetStopSignal() != 0) return PASS_STOPPED;
      if (_kbhit()) {
        _getch();
        return PASS_STOPPED;
      }
    }
  }
  return PASS_DONE;
}
