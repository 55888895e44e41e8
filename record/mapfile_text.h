// The map record's text form, the mapfile: which byte ranges of a drive an
// image holds, in the format that GNU ddrescue reads and writes (its
// manual's chapter "Mapfile structure"), so that ddrescue can finish an
// image that this tool began, ddrescuelog can list its bad blocks, and any
// ddrescue mapfile can be read back here. Texts and their parser only;
// nothing here reaches the platform, so a program that reads saved runs can
// link this and the standard library alone.
//
// A mapfile is heading comments, one status line and the data blocks:
//
//   # Mapfile. Created by spinchk
//   # Command line: spinchk E: image
//   # Drive: QM00001, from byte 1048576
//   # Start time:   2024-05-01 10:00:00
//   # Current time: 2024-05-01 10:00:05
//   # Scanning
//   # current_pos  current_status  current_pass
//   0x00120000     ?               1
//   #      pos        size  status
//   0x00000000  0x00120000  +
//   0x00120000  0x00048000  ?
//
// Positions and sizes are bytes, written in upper-case hexadecimal of at
// least eight digits, as ddrescue writes them. Blocks are contiguous, in
// ascending order, each at least one byte long; the positions and sizes of a
// mapfile and the end of every block fit a signed 64-bit integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/map_record.h"

// Whether C may stand in the status line: the five block statuses
// (record/map_record.h), and 'F' (filling) and 'G' (generating) of
// ddrescue's other modes.
bool IsMapPhaseStatus(char C);

// A local wall-clock time, as the heading shows it.
typedef struct _MAP_TIME {
  int Year, Month, Day, Hour, Minute, Second;
} MAP_TIME;

// The heading comments, line ends included: the program, CommandLine (its
// control characters shown as '?', so the comment cannot end early), the
// start time, the time of this save, and Phase, a few words on what the run
// is doing (no line end in it). A drive Identity (not empty; control
// characters shown as '?') follows the command line as "# Drive: TEXT", so
// that a later run can tell whether it reads the same drive; a disk
// device's ImageIdentity after it as "# Image: TEXT", so that a later run
// can tell whether it writes the same disk.
std::string MapfileHeading(const char* CommandLine, const MAP_TIME& Start, const MAP_TIME& Now,
                           const char* Phase, const char* Identity = nullptr,
                           const char* ImageIdentity = nullptr);
// The status line with the comment before it: the position being tried
// (never negative), the phase's status character and the pass (at least 1).
std::string MapfileStatusLines(int64_t Position, char Status, int Pass);
// The comment before the blocks.
std::string MapfileBlocksHeading();
// One block line.
std::string MapfileBlockLine(const MAP_BLOCK& Block);

// A mapfile read back.
typedef struct _MAPFILE_CONTENTS {
  int64_t CurrentPosition;
  char CurrentStatus;
  int CurrentPass;           // 1 where the status line has none (older mapfiles)
  std::vector<MAP_BLOCK> Blocks;
} MAPFILE_CONTENTS;

// Reads the text of a mapfile, as ddrescue does: '#' at the start of a line
// or after a blank begins a comment; numbers are decimal, hexadecimal ("0x")
// or octal (a leading "0"), except the pass, which is decimal; fields after
// the ones a line needs are ignored; CRLF line ends are taken. The first
// block may begin after 0 (a mapfile of part of a drive). Returns true and
// fills *Contents; false when the text is no mapfile (no status line, a bad
// line, blocks that leave a gap or overlap, a value past 64 bits), with
// *Error saying which line and why.
bool ParseMapfile(const std::string& Text, MAPFILE_CONTENTS* Contents, std::string* Error);

// The same reader fed piece by piece, so that no more than one line of the
// text is held at a time: a line longer than kMapfileMaxLine bytes (its
// line end not counted) is refused as soon as it is seen.
enum { kMapfileMaxLine = 65536 };

typedef struct _MAPFILE_PARSER {
  MAPFILE_CONTENTS* Contents;
  std::string Line;   // the text since the last line end
  size_t LineNumber;  // of the line at hand, from 1
  bool bHaveStatus;
  bool bFailed;
  std::string Error;  // "line N: what is wrong", once bFailed
  // Where the blocks go: null, into Contents->Blocks; else each block to
  // OnBlock(Context, Block) as it is read, and Contents->Blocks stays empty.
  void (*OnBlock)(void* Context, const MAP_BLOCK& Block);
  void* Context;
  uint64_t Blocks;    // read so far
  int64_t BlocksEnd;  // where the last of them ends
} MAPFILE_PARSER;

// Sets up Parser to read into Contents (the blocks into Contents->Blocks;
// set OnBlock and Context after it to take them one by one instead).
void InitMapfileParser(MAPFILE_PARSER* Parser, MAPFILE_CONTENTS* Contents);
// Returns true while the text parses; false at the first error (and again
// on every later call).
bool FeedMapfile(MAPFILE_PARSER* Parser, const char* Data, size_t Size);
// Reads a last line without a line end and checks there was a status line.
bool FinishMapfile(MAPFILE_PARSER* Parser);

