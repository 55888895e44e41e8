#pragma once

// The single lines of a saved run, read through their formats in
// lines_table.h. A line here is one piece of the log without its line end
// or carriage return. Each Match function returns 1 and fills its outputs
// when the piece is exactly that line (numbers in range, padding as
// printed), else 0 and leaves the outputs unspecified. Sector numbers are
// below 2^63; a drive kind is never empty.

#include <cstdint>
#include <string>

#include "log/lines_table.h"

typedef struct _PROGRESS_FIELDS {
  uint64_t Sector;      // first sector of the read
  uint64_t LastSector;  // the drive's last sector (total sectors - 1)
  double KBPerSecond;
} PROGRESS_FIELDS;

typedef struct _RESCUE_PROGRESS_FIELDS {
  uint64_t Sector;        // the sector at hand
  uint64_t TotalSectors;  // the drive's sectors
  uint64_t CylindersLeft;
  uint64_t SectorsRescued;
} RESCUE_PROGRESS_FIELDS;

typedef struct _RESCUE_SUMMARY_FIELDS {
  uint64_t FailedCylinders;
  uint64_t SectorsRescued;
  uint64_t SectorsUnreadable;
  uint64_t CylindersNotReached;
} RESCUE_SUMMARY_FIELDS;

// Text for an error message: at most 60 bytes of Piece, bytes outside
// printable ASCII as \xNN, in quotes.
std::string Quote(const std::string& Piece);

// Whether the piece is the line of Kind (its first piece that is not
// blank), whatever its fields hold.
int IsLineOf(LINE_KIND Kind, const std::string& Piece);

// bCut: the piece is the log's unterminated last one, or the 99 characters
// that the progress buffer holds; the text may then end anywhere after its
// cut point (the scan's rate, the rescue's counts).
int MatchProgressText(const std::string& Piece, int bCut, PROGRESS_FIELDS* Fields);
int MatchRescueProgressText(const std::string& Piece, int bCut, RESCUE_PROGRESS_FIELDS* Fields);

int MatchFailureLine(const std::string& Piece, uint64_t* Sector);
// The drive letter, with the device path that letter names.
int MatchCheckingLine(const std::string& Piece, char* Letter);
// A device path's Checking line (the path begins with "/", the same twice).
int MatchCheckingPathLine(const std::string& Piece, std::string* Path);
// Where the mapfile goes: its name, as the run was given it.
int MatchMapfileModeLine(const std::string& Piece, std::string* Name);
// The report's lines: its first (the kind and the bytes per sector), the
// Index-th count that follows it (1 the sectors per track, 2 the tracks
// per cylinder), and the size line.
int MatchReportSectorLine(const std::string& Piece, std::string* Kind, uint32_t* BytesPerSector);
int MatchReportCountLine(const std::string& Piece, int Index, uint32_t* Count);
int MatchReportSizeLine(const std::string& Piece, std::string* Kind, uint64_t* Cylinders,
                        uint32_t* BytesPerCylinder, double* TotalMB, uint64_t* TotalKB);
int MatchVerdictBad(const std::string& Piece, std::string* Kind, uint64_t* BadTracks);
int MatchVerdictOk(const std::string& Piece, std::string* Kind);
int MatchCylindersMissing(const std::string& Piece, uint64_t* Count);
// "Resuming: ..." (log/mapfile_lines.h), its four byte counts.
int MatchResumingLine(const std::string& Piece, uint64_t* InImage, uint64_t* Unreadable,
                      uint64_t* ToRescue, uint64_t* NotTried);
int MatchRescueHeading(const std::string& Piece, uint64_t* Cylinders);
int MatchRescueSummary(const std::string& Piece, RESCUE_SUMMARY_FIELDS* Fields);
int MatchUnreadableRange(const std::string& Piece, uint64_t* First, uint64_t* Last);
int MatchMoreRanges(const std::string& Piece, uint64_t* Count);

// Whether the piece begins as the line of Kind does, up to its first field.
// The lines of a system error, and of the dump file's troubles that it
// follows on their line, are known by their start alone: the parser only
// counts them, and the rest of them is mostly the system's to say.
int IsLineStart(LINE_KIND Kind, const std::string& Piece);
// The pre-size line, ended by its outcome; known by its start and its end.
int IsPreSizeLine(const std::string& Piece);
// The line of a mapfile that no longer follows the image (what may follow
// it on its line is not looked at).
int IsMapfileFrozenLine(const std::string& Piece);
// A line with which opening the drive gave up (the run ends there).
int IsOpenFailure(const std::string& Piece);
// A line with which the scan refused to start after the report.
int IsScanRefusal(const std::string& Piece);
