#pragma once

// Reads a saved run (the standard output of spinchk, e.g. through tee) back
// into figures: the geometry of the report, every read with its rate, the
// failures, how the scan ended, and the rescue pass's summary. The text is
// read as a stream, in pieces of any size, and is not kept: memory stays a
// few kilobytes whatever the length of the run (the reads go to a callback).
//
// Accepted: progress texts separated by carriage returns, logs saved on
// Windows (CRLF line ends), a last line cut off by a run that was killed
// (that piece is dropped and bCut set), a scan stopped by a key, dump lines
// and the rescue pass's lines. Anything else is an error naming its line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One read of the scan: a progress text (good) or a failure line.
typedef struct _SCAN_LOG_READ {
  uint64_t Index;      // its cylinder: 0 for the first read of the scan, then 1 more per
                       // read (a resumed run: Sector / sectors per cylinder)
  int64_t Sector;      // first sector of the read: Index x sectors per cylinder (a
                       // resumed run: anywhere in it)
  int bFailed;         // 1 for a failure line; then KBPerSecond is 0
  double KBPerSecond;  // the progress text's KB/sec figure, as printed (0.01 KB
                       // steps); infinite after a read of no measurable time,
                       // NaN when the clock gave no figure
} SCAN_LOG_READ;

typedef struct _SCAN_LOG_GEOMETRY {
  std::string DriveKindName;    // first report line: the kind of the opened drive
  std::string CheckedKindName;  // second report line and verdict: the kind of the
                                // drive named on the command line
  uint32_t BytesPerSector;
  uint32_t SectorsPerTrack;
  uint32_t TracksPerCylinder;
  uint32_t BytesPerCylinder;  // as printed: the 32-bit product of the three
  uint64_t Cylinders;
  uint64_t TotalKB;  // the report's KB figure: total bytes / 1024, truncated
  double TotalMB;    // the report's MB figure (three decimals)
  // The drive's size to the byte where the log shows it (a whole number of
  // cylinders, or the sectors of a progress text), else the report's KB figure
  // times 1024. 0 <= TotalBytes < 2^63.
  int64_t TotalBytes;
  // Sectors of the drive: the last sector of a progress text plus one, exact
  // (bTotalSectorsExact 1) once a progress text has been read; until then
  // TotalBytes / BytesPerSector.
  int64_t TotalSectors;
  int bTotalSectorsExact;
  uint32_t SectorsPerRead;  // sectors per track x tracks per cylinder (32-bit)
} SCAN_LOG_GEOMETRY;

typedef struct _SECTOR_RANGE {
  int64_t First;  // inclusive
  int64_t Last;   // inclusive, >= First
} SECTOR_RANGE;

typedef struct _SCAN_LOG {
  char DriveLetter;  // from the Checking line; 0 when the log has none
  std::string DrivePath;  // from the Checking line of a drive named by its
                          // device path; empty otherwise
  int bDumpMode;     // the dump file mode line
  std::string MapfileName;  // the mapfile's line: where the run kept its mapfile (a
                            // name as the run was given it, from its own directory)
  int bPreSize;      // the line that the dump file will be sized first
  // A run that went on from the mapfile beside the image ("Resuming: ..."):
  // its reads are the sectors left, in ascending order, each cylinder's
  // part in one read; its verdict counts what the record holds.
  int bResumed;
  uint64_t ResumedInImage, ResumedUnreadable, ResumedToRescue, ResumedNotTried;  // bytes
  int64_t NextSector;  // a resumed run's next read begins here or later
  SCAN_LOG_GEOMETRY Geometry;  // valid once the report is read (always after a
                               // successful parse)
  uint64_t Reads;        // reads in the log, failed ones included
  uint64_t FailedReads;  // failure lines
  int bStopped;          // the abort line: a key or an ending signal stopped the scan
                         // (the log reads the same for both)
  int bVerdict;          // the verdict line was read: the scan ran to the end
  uint64_t BadTracks;    // the verdict's count (0 for a drive that checked out)
  int bExitPrompt;       // the exit prompt
  int bCut;              // the log ends without a line end: a run that was
                         // killed; its last piece counts if it is whole (a
                         // progress text whose rate is complete), else dropped
  uint64_t DumpWriteFailures;     // failed or short dump writes reported
  uint64_t DumpCylindersMissing;  // the count of the dump's closing line

  // The rescue pass (dump mode, after a complete scan with failures).
  int bRescue;                      // its heading was read
  uint64_t RescueHeadingCylinders;  // the failed cylinders its heading counts
  uint64_t RescueProgressTexts;
  int bRescueStopped;  // the rescue ended early: RescueStop says how
  int RescueStop;      // RESCUE_STOP_*
  int bRescueSummary;  // the summary line was read; the four counts below
  uint64_t RescueFailedCylinders;
  uint64_t RescuedSectors;
  uint64_t UnreadableSectors;
  uint64_t RescueCylindersNotReached;
  std::vector<SECTOR_RANGE> UnreadableRanges;  // ascending, disjoint, <= 1000
  uint64_t MoreUnreadableRanges;  // the ranges left unlisted; 0 when all are listed
} SCAN_LOG;

// How the rescue ended before its work was done. After its abort line a
// key stop goes on to the exit prompt; a signal's stop ends the run there.
enum {
  RESCUE_STOP_NONE = 0,
  RESCUE_STOP_ABORTED,     // "Aborting rescue....": a key or an ending signal
  RESCUE_STOP_DRIVE_GONE,  // the drive's reads fail as a missing drive's do
  RESCUE_STOP_NO_ANSWER,   // the drive does not answer (reads fail on and on)
};

// Called once per read, in the order of the log.
typedef void (*SCAN_LOG_READ_CALLBACK)(void* Context, const SCAN_LOG_READ* Read);

enum { kScanLogMaxLine = 65536 };  // longer pieces are not a saved run
enum { kMaxRangeLines = 1000 };    // the rescue lists at most this many ranges

typedef struct _SCAN_LOG_PARSER {
  SCAN_LOG Log;
  SCAN_LOG_READ_CALLBACK OnRead;  // may be null
  void* Context;
  std::string Piece;         // the text since the last line end or carriage return
  uint64_t Line;             // line number of the text at hand, from 1
  uint64_t PieceLine;        // line on which Piece began
  uint64_t PieceText;        // its place among the texts of that line, from 1
  int State;                 // where in the run the log stands
  int bLastPiece;            // the piece at hand is the unterminated last one
  int bAfterDumpFailure;     // the piece before was the dump file's failure line
  std::string EarlyEndText;  // a line that ended the run before the scan
  uint64_t EarlyEndLine;
  uint64_t RangeLines;
  uint64_t RangeSectors;
  int bFailed;
  std::string Error;  // "line N: what is wrong", once bFailed is 1
} SCAN_LOG_PARSER;

void InitScanLogParser(SCAN_LOG_PARSER* Parser, SCAN_LOG_READ_CALLBACK OnRead, void* Context);

// Feeds the next Size bytes of the log. Returns 1 while the log parses, 0 at
// the first error (Parser->Error says which line and why, as "line N: ..."
// or, for the K-th text of a line of progress texts, "line N, text K: ...";
// later calls return 0 again and read nothing).
int FeedScanLog(SCAN_LOG_PARSER* Parser, const char* Data, size_t Size);

// Ends the log: reads a last line without a line end (or drops it as cut
// off), then checks that the log holds a scan. Returns 1 when Parser->Log is
// complete and consistent, 0 with Parser->Error set otherwise.
int FinishScanLog(SCAN_LOG_PARSER* Parser);

// The whole log in one piece; the reads collected in Reads (may be null).
// Returns 1 on success, 0 with *Error set.
int ParseScanLogText(const std::string& Text, SCAN_LOG* Log, std::vector<SCAN_LOG_READ>* Reads,
                     std::string* Error);
