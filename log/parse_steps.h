#pragma once

// The steps of the parser of saved runs that its files share (not for use
// outside log/).

#include <string>

#include "log/parse.h"

// Where the log stands: each line moves it on or is refused.
enum {
  kPreamble,        // Checking line, dump file lines, before the report
  kReportTrack,     // read the first report line, the sectors per track next
  kReportCylinder,  // the tracks per cylinder next
  kReportSize,      // the second report line next
  kScanning,        // report read: pre-size, reads
  kStopped,         // the abort line
  kFinished,        // the verdict
  kRescue,          // the rescue's heading
  kRescueRanges,    // the rescue's summary, its range lines
  kDone,            // the exit prompt
  kEndedEarly,      // a line that ended the run before the scan
};

// Sets the parser's error: "line N: " (or "line N, text K: ") and the text.
void ParseFail(SCAN_LOG_PARSER* Parser, const char* Format, ...);

// Each Take function reads one piece at the state it belongs to. Returns 1
// when the piece fits there, 0 with the error set when it does not (except
// TakeDumpLine, which returns 0 for a piece that is no dump line, without
// an error).

// The last sector of a progress text fixes the drive's sector count; it has
// to agree with the report's size.
int TakeTotalSectors(SCAN_LOG_PARSER* Parser, uint64_t LastSector);

// Lines that may come at any point after the report: the dump file's
// troubles.
int TakeDumpLine(SCAN_LOG_PARSER* Parser, const std::string& Piece);

// Lines after the scan: the dump file's closing lines, the rescue pass, the
// exit prompt.
int TakeAfterScan(SCAN_LOG_PARSER* Parser, const std::string& Piece);
