#pragma once

// Matchers of the single lines of a saved run, one per line form. A line
// here is one piece of the log without its line end or carriage return.
// Each Match function returns 1 and fills its outputs when the piece is
// exactly that line (numbers in range, padding as printed), else 0 and
// leaves the outputs unspecified. Sector numbers are below 2^63.

#include <cstdint>
#include <string>

typedef struct _PROGRESS_FIELDS {
  uint64_t Sector;      // first sector of the read
  uint64_t LastSector;  // the drive's last sector (total sectors - 1)
  double KBPerSecond;
} PROGRESS_FIELDS;

typedef struct _RESCUE_PROGRESS_FIELDS {
  uint64_t Sector;        // first sector of the cylinder at hand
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

int StartsWith(const std::string& Text, const char* Prefix);

// Text for an error message: at most 60 bytes of Piece, bytes outside
// printable ASCII as \xNN, in quotes.
std::string Quote(const std::string& Piece);

// bCut: the piece is the log's unterminated last one, or the 99 characters
// that the progress buffer holds; the text may then end anywhere after the
// KB/sec figure.
int MatchProgressText(const std::string& Piece, int bCut, PROGRESS_FIELDS* Fields);
int MatchRescueProgressText(const std::string& Piece, int bCut, RESCUE_PROGRESS_FIELDS* Fields);

int MatchFailureLine(const std::string& Piece, uint64_t* Sector);
int MatchCheckingLine(const std::string& Piece, char* Letter);
// "Checking %s as '%s'": a device path (it begins with "/"), the same twice.
int MatchCheckingPathLine(const std::string& Piece, std::string* Path);
// "<kind> has N bytes per sector"
int MatchReportSectorLine(const std::string& Piece, std::string* Kind, uint32_t* BytesPerSector);
// "N<Suffix>", N a 32-bit count
int MatchCountLine(const std::string& Piece, const char* Suffix, uint32_t* Count);
// "<kind> has N cylinders of N bytes = F MB (N KB) total "
int MatchReportSizeLine(const std::string& Piece, std::string* Kind, uint64_t* Cylinders,
                        uint32_t* BytesPerCylinder, double* TotalMB, uint64_t* TotalKB);
int MatchVerdictBad(const std::string& Piece, std::string* Kind, uint64_t* BadTracks);
int MatchVerdictOk(const std::string& Piece, std::string* Kind);
int MatchCylindersMissing(const std::string& Piece, uint64_t* Count);
int MatchRescueHeading(const std::string& Piece, uint64_t* Cylinders);
int MatchRescueSummary(const std::string& Piece, RESCUE_SUMMARY_FIELDS* Fields);
int MatchUnreadableRange(const std::string& Piece, uint64_t* First, uint64_t* Last);
int MatchMoreRanges(const std::string& Piece, uint64_t* Count);

// "Set dump file size to ...": the pre-size line, ended by "OK" or "Fail".
int IsPreSizeLine(const std::string& Piece);
// A line with which opening the drive gave up (the run ends there).
int IsOpenFailure(const std::string& Piece);
// A line with which the scan refused to start after the report.
int IsScanRefusal(const std::string& Piece);
