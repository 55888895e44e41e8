// The mapfile beside the dump image: NAME.map for the image NAME, in the
// format GNU ddrescue reads (log/mapfile.h), saying which byte ranges of the
// drive the image holds, so that a run that was killed or that ended with
// unreadable areas can be finished by ddrescue or its bad blocks listed.
//
// It never claims more than the image holds:
// - a range is marked '+' only after its write to the image returned;
// - every save first makes the image durable (FlushFileBuffers), so what
//   the saved mapfile claims is on stable storage before the claim is;
// - a save writes NAME.map.tmp beside it, flushes it and moves it over
//   NAME.map in one step (MoveFileExA, replace-existing, write-through), so
//   a kill or a power cut at any moment leaves the last mapfile whole;
// - once the image fails to flush, no later save can vouch for it (the
//   failed writeback may be lost without a trace), so the mapfile is left as
//   last saved.
// An existing NAME.map is replaced by the first save, at the start of the
// scan before anything is written to the image, and never edited in place.
// Saves come at most every kSecondsPerSave of the passes' own timed reads,
// and at each change of phase and at the end.
#pragma once

#include <cstdint>

#include "console/map_record.h"
#include "platform/platform.h"

// Seconds of reading between two saves.
const int kSecondsPerSave = 5;

typedef struct _MAPFILE {
  char* Name;              // NAME.map; null when this run keeps no mapfile
  char* TempName;          // NAME.map.tmp
  char* CommandLine;       // the program's arguments, joined by blanks
  SYSTEMTIME Start;        // when the mapfile was named
  MAP_RECORD Map;          // covers the drive once StartMapfile ran
  BOOL bStarted;
  HANDLE hImage;           // flushed before each save; INVALID_HANDLE_VALUE for none
  int64_t Position;        // the status line: the position being tried,
  char Status;             // the phase's status character,
  const char* Phase;       // and the heading's words for it
  int64_t TicksPerSave;    // 0: saves only when asked (no counter to time them)
  int64_t TicksSinceSave;
  BOOL bFrozen;            // the image failed to flush: no more saves
  BOOL bFailureReported;   // a failed save has been reported
} MAPFILE;

// No mapfile.
void InitMapfile(MAPFILE* Map);

// Names the mapfile of the image ImageName (the dump file's name as opened)
// and prints where it goes; argc and argv make the heading's command line.
// Writes nothing yet. Returns 1, or 0 when there was no memory for the names
// (no mapfile this run, nothing printed).
int OpenMapfile(MAPFILE* Map, const char* ImageName, int argc, char** argv);

// Covers Extent bytes of the drive, all '?', status '?' at 0, and saves at
// once, so that an older NAME.map can no longer speak for an image that this
// run is about to change. hImage is the image to make durable before each
// save. Frequency is the counter's ticks per second (0 or less: saves only
// at the phases and the end). Does nothing without OpenMapfile.
void StartMapfile(MAPFILE* Map, int64_t Extent, HANDLE hImage, int64_t Frequency);

// Gives Size bytes from Position the status Status in the record (saved
// with the next save). Mark '+' only what the image holds: written, with a
// write that returned success.
void MarkMapfile(MAPFILE* Map, int64_t Position, int64_t Size, char Status);

// The status line from now on: the position being tried and the phase's
// status with the heading's words for it.
void SetMapfilePhase(MAPFILE* Map, char Status, const char* Phase, int64_t Position);

// After a read: Ticks of the counter that it took, Position the next one to
// try. Saves once kSecondsPerSave of them have added up.
void TickMapfile(MAPFILE* Map, int64_t Ticks, int64_t Position);

// Makes the image durable and saves the mapfile now. Returns 1 when saved;
// 0 when there is no mapfile, it is frozen, or the save failed (the first
// failure is reported with the system's text; NAME.map then stays as it
// was).
int SaveMapfile(MAPFILE* Map);

// Releases the record and the names.
void FreeMapfile(MAPFILE* Map);
