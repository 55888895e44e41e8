// The mapfile beside the dump image: NAME.map for the image NAME, a snapshot
// of the run's map record (record/map_record.h) in the format GNU ddrescue
// reads (record/mapfile_text.h), saying which byte ranges of the drive the
// image holds, so that a run that was killed or that ended with unreadable
// areas can be finished by ddrescue or its bad blocks listed.
//
// It never claims more than the image holds:
// - the passes mark a range '+' in the record only after its write to the
//   image returned;
// - every save first makes the image durable (FlushFileBuffers), so what
//   the saved mapfile claims is on stable storage before the claim is;
// - a save writes a fresh file beside it (CreateFreshFileA: a new name each
//   time, created exclusively, so no entry planted there is written
//   through), flushes it and moves it over NAME.map in one step
//   (ReplaceWithFreshFileA: replace-existing, write-through), so a kill or a
//   power cut at any moment leaves the last mapfile whole; a NAME.map that
//   is not a file (a device, a FIFO, a directory) is never replaced;
// - the image of a disk device keeps its mapfile in the current directory,
//   named after the device (image/mapfile_name.h); a pipe or a character
//   device as image gets none;
// - once the image fails to flush, no later save can vouch for it (the
//   failed writeback may be lost without a trace), so the mapfile is left as
//   last saved.
// An existing NAME.map is replaced by the first save, at the start of the
// scan before anything is written to the image, and never edited in place;
// one that says exactly what the run's record holds (a resume) is left as
// it is until the record changes, so a run that changes nothing saves
// nothing.
// Saves come once kSecondsPerSave of the passes' own timed reads have passed
// and the record changed since the last one, and at each change of phase
// and at the end. Each save is timed, and the reading until the next one is
// at least kReadsPerSaveTime times as long, so that the timed saves take at
// most 1 % of a run however slow or busy the image's disk is; a kill loses
// at most about the last second of reads.
//
// A save can also be made elsewhere (SetMapfileSaver: the rescue's writer
// thread): the record is then copied at the moment of the save, and the
// copy written by the saver after it made the image durable; its outcome
// comes back through NoteMapfileSaved, which prints and counts as a save
// made at once does. The reading thread spends only the copy on such a save:
// the next one is paced by the copy's time (and none is made while one is on
// its way).
#pragma once

#include <cstdint>

#include "image/dump_file.h"
#include "record/map_record.h"
#include "platform/platform.h"

// Seconds of reading between two saves, at the least.
const int kSecondsPerSave = 1;
// Reading between two saves, as a multiple of the last save's time.
const int64_t kReadsPerSaveTime = 99;

// What one save writes: the record (the run's, or a copy of it taken at the
// moment of the save) and the status line.
typedef struct _MAPFILE_SNAPSHOT {
  const MAP_RECORD* Record;
  MAP_RECORD Copy;      // owned when Record points to it
  int64_t Sector;
  char Status;
  const char* Phase;    // one of the program's constant texts
} MAPFILE_SNAPSHOT;

typedef enum _MAPFILE_SAVE_RESULT {
  MAPFILE_SAVED_OK = 0,
  MAPFILE_SAVE_FAILED,  // ErrorLine says why; NAME.map stays as it was
  MAPFILE_FROZEN,       // the image could not be flushed: no save from now on
} MAPFILE_SAVE_RESULT;

typedef struct _MAPFILE_SAVED {
  MAPFILE_SAVE_RESULT Result;
  char ErrorLine[1024];  // MAPFILE_SAVE_FAILED: the error line, as the failing thread saw it
  int64_t Ticks;         // the save's time in counter ticks
} MAPFILE_SAVED;

typedef struct _MAPFILE {
  char* Name;              // NAME.map; null when this run keeps no mapfile
  char* TempName;          // the save's fresh file (FRESH_NAME_MAX bytes); empty between saves
  char* CommandLine;       // the program's arguments, joined by blanks
  char* Identity;          // the drive's identity for the heading; null: none
  char* ImageIdentity;     // a disk device image's identity for the heading; null: none
  SYSTEMTIME Start;        // when the mapfile was named
  const MAP_RECORD* Record;  // the run's record, once StartMapfile ran (not owned)
  BOOL bStarted;
  DUMP_FILE* Dump;         // the image, made durable before each save
  int64_t Sector;          // the status line: the sector being tried,
  char Status;             // the phase's status character,
  const char* Phase;       // and the heading's words for it
  int64_t TicksPerSave;    // reading until the next save; 0: saves only when asked
  int64_t TicksBudget;     // reading after which a save keeps within its share of the time
  int64_t TicksAtLeast;    // kSecondsPerSave in counter ticks (0: no counter)
  int64_t TicksSinceSave;
  BOOL bFrozen;            // the image failed to flush: no more saves
  BOOL bFailureReported;   // a failed save has been reported
  uint32_t SavesTried;     // saves begun (a frozen mapfile's are not)
  uint32_t SavesFailed;    // of them, the ones that left NAME.map as it was
  char* FailureLine;       // the first failure's system error line; null: none
  const MAP_RECORD* Held;  // NAME.map is this record as it was loaded (null: not known)
  uint64_t HeldChanges;    // the record's Changes then
  uint64_t ChangesSaved;   // the record's Changes at the last save
  // Saves made elsewhere (SetMapfileSaver); null: at once.
  void (*Saver)(void* Context, MAPFILE_SNAPSHOT* Snapshot);
  void* SaverContext;
  BOOL bSaveInFlight;      // a save handed to the saver has not come back yet
} MAPFILE;

// The functions below take a null MAPFILE, or one that OpenMapfile did not
// name (a run without a dump file), and then do nothing.

// No mapfile.
void InitMapfile(MAPFILE* Map);

// Names the mapfile of Dump's open image and prints where it goes; argc and
// argv make the heading's command line. Writes nothing yet. Returns 1, or 0
// when there is no open image or no memory for the names (no mapfile this
// run, nothing printed), or when the image is a pipe or a character device
// (no mapfile, and a line says so).
int OpenMapfile(MAPFILE* Map, DUMP_FILE* Dump, int argc, char** argv);

// The drive's identity (not empty), written into every save's heading and
// checked against an existing NAME.map (image/mapfile_resume.h). Returns 1,
// or 0 without a mapfile or without memory for it (no identity then).
int SetMapfileIdentity(MAPFILE* Map, const char* Identity);

// The identity of the disk device that is the image (not empty), written
// into every save's heading ("# Image: ") and checked against an existing
// NAME.map before its '+' claims are taken. Returns 1, or 0 without a
// mapfile or without memory for it.
int SetMapfileImageIdentity(MAPFILE* Map, const char* Identity);

// From now on every save is a snapshot of Record (the run's, covering the
// drive; it must outlive the mapfile's use), with the status '?' at 0; saves
// at once, so that an older NAME.map can no longer speak for an image that
// this run is about to change. Frequency is the counter's ticks per second
// (0 or less: saves only at the phases and the end). Does nothing without
// OpenMapfile.
void StartMapfile(MAPFILE* Map, const MAP_RECORD* Record, int64_t Frequency);

// The status line from now on: the sector being tried and the phase's
// status with the heading's words for it.
void SetMapfilePhase(MAPFILE* Map, char Status, const char* Phase, int64_t Sector);

// After a read: Ticks of the counter that it took, Sector the next one to
// try. Saves once kSecondsPerSave of them have added up and the record
// changed since the last save (not while a save is on its way).
void TickMapfile(MAPFILE* Map, int64_t Ticks, int64_t Sector);

// Whether TickMapfile with Ticks would save, should the record have changed.
int MapfileSaveDue(const MAPFILE* Map, int64_t Ticks);

// After a read that cost much to learn (a failure, a rescued cylinder): saves
// at once unless the last save was so recent that this one would take more
// than its share of the time (kReadsPerSaveTime), without waiting for
// kSecondsPerSave, so that a kill loses as little of it as the budget
// allows.
void UrgeMapfileSave(MAPFILE* Map);

// Makes the image durable and saves the mapfile now, and paces the next
// save by the time this one took. Returns 1 when saved (with a saver: handed
// to it); 0 when there is no mapfile, it is frozen, or the save failed (the
// first failure is reported with the system's text; NAME.map then stays as
// it was).
int SaveMapfile(MAPFILE* Map);

// From now on the saves go to Saver (on another thread: it owns the
// snapshot, calls SaveMapfileSnapshot with it and hands the outcome back to
// NoteMapfileSaved, then FreeMapfileSnapshot); a null Saver saves at once
// again. While a saver is set, the mapfile's names and the image's flush
// are the saver's alone.
void SetMapfileSaver(MAPFILE* Map, void (*Saver)(void* Context, MAPFILE_SNAPSHOT* Snapshot),
                     void* Context);

// The save itself, on any one thread: the image made durable, then the
// snapshot written beside NAME.map and moved over it. Prints nothing.
void SaveMapfileSnapshot(MAPFILE* Map, const MAPFILE_SNAPSHOT* Snapshot, MAPFILE_SAVED* Out);

// A save's outcome, on the thread that reads: reported and counted.
void NoteMapfileSaved(MAPFILE* Map, const MAPFILE_SAVED* Saved);

// Releases a snapshot's copy of the record.
void FreeMapfileSnapshot(MAPFILE_SNAPSHOT* Snapshot);

// At the end of the run: when a save failed, prints how many did, with the
// first failure's system error, and returns 0 (a script must not take the
// run for a success when its mapfile is not what the image holds); else 1.
// A mapfile that the image's failed flush froze is the image's failure,
// reported with it.
int ReportMapfileSaves(const MAPFILE* Map);

// NAME.map, just read into Record, says exactly what Record holds: until
// the run changes Record, every save is skipped (a run that changes nothing
// leaves NAME.map as it was); once it has, saves go on as ever.
void NoteMapfileHoldsRecord(MAPFILE* Map, const MAP_RECORD* Record);

// Releases the names (the record is the run's).
void FreeMapfile(MAPFILE* Map);
