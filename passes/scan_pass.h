// A pass: reads runs of sectors of an opened drive, one read after another,
// times each read, shows the progress text its caller gives, and stops after
// the read at hand when a key is pressed. The surface scan is one caller (one
// range: the whole drive, a cylinder per read); a pass that rereads failed
// cylinders track by track and sector by sector is another.
//
// How a caller uses it:
// - Give it the drive, one buffer of BufferSectors sectors (the scan's
//   cylinder buffer: page-aligned, one cylinder) and a list of ranges. A
//   range is read from its First sector in reads of Step sectors, while the
//   read's first sector lies below First + Count; each read asks for Step
//   sectors, the last one too, even where that reaches past First + Count.
// - The read at sector S lands at Buffer + (S mod BufferSectors) sectors: with
//   a one-cylinder buffer, every read of a cylinder, a track or a sector
//   lands at its own place in its cylinder, so a cylinder can be assembled
//   from several reads and written whole. A read that would cross the end of
//   the buffer is refused (PASS_REFUSED) before it is made, as is a Step of 0.
//   With a second buffer (OddBuffer), the reads of every other cylinder
//   (S / BufferSectors odd) land there instead, at the same place: a
//   cylinder's write can then go on while the next cylinder is read.
// - Per read, two calls, both with the read at hand (PASS_READ):
//   Keep, right after the read and inside the timed interval (the dump
//   write belongs here, so the rate shown includes it); may be null.
//   Report, after the timing: counts and prints what the read means (a
//   failure line, say) and may write a progress text into Text; a text left
//   empty shows nothing, a text given is printed in place ("%s\r") and set as
//   the console title. Report may be null.
// - After Report the stop test: a stop request (an ending signal, see
//   platform/stop_signals.h) or a key press (read: consumed, not shown)
//   makes the pass return PASS_STOPPED at once; the caller prints its own
//   abort line. The pass prints nothing else and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drive/drive_info.h"

// Sectors First to First + Count - 1, read Step sectors at a time.
typedef struct _PASS_RANGE {
  int64_t First;   // never negative
  int64_t Count;   // never negative; 0 reads nothing
  DWORD Step;      // sectors per read, at least 1
} PASS_RANGE;

// The read at hand.
typedef struct _PASS_READ {
  int64_t Sector;        // its first sector
  DWORD Count;           // the sectors asked for (the range's Step)
  BOOL bRead;            // ReadSectorsCounted's result: nonzero for a good read
  DWORD BytesRead;       // bytes that arrived (0 for a failed read)
  DWORD BytesAsked;      // Count x BytesPerSector
  unsigned char* Data;   // where the read landed in the buffer
  int64_t Ticks;         // counter ticks from before the read to after Keep; 0 in Keep
} PASS_READ;

// Room for a progress text: at most 99 characters and the terminating zero.
const size_t kProgressTextSize = 100;

typedef struct _PASS {
  DRIVE_INFO* Drive;
  unsigned char* Buffer;  // BufferSectors x Drive->BytesPerSector bytes
  DWORD BufferSectors;
  unsigned char* OddBuffer;  // null, or another buffer of the same size
  void (*Keep)(void* Context, const PASS_READ* Read);
  void (*Report)(void* Context, const PASS_READ* Read, char* Text, size_t Size);
  void* Context;          // handed to Keep and Report
} PASS;

typedef enum _PASS_RESULT {
  PASS_DONE = 0,     // every range was read
  PASS_STOPPED,      // a key or a stop request stopped the pass after the read at hand
  PASS_REFUSED,      // a range's Step is 0, or a read would cross the buffer's end:
                     // the pass ended before that read; nothing was printed for it
} PASS_RESULT;

// Shows Text as the pass shows a progress text: in place and as the
// console title.
void ShowProgressText(const char* Text);

// Runs the pass over Ranges[0 .. RangeCount - 1], in order.
PASS_RESULT RunPass(const PASS* Pass, const PASS_RANGE* Ranges, size_t RangeCount);
