/*
 * Reads a saved run back as a state machine. FeedScanLog cuts the bytes into pieces at line ends
 * and carriage returns, EndPiece passes each to TakePiece, and the parser's state picks the
 * handler: preamble, geometry report, scan, then what follows. A handler returns 1, or 0 after
 * ParseFail, which stops the parser for good. The order of calls is InitScanLogParser, FeedScanLog
 * for each chunk, then FinishScanLog for an unended last piece; ParseScanLogText does all of it
 * for a text in memory.
 */
#include "log/parse.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "log/parse_fields.h"
#include "log/parse_steps.h"

// Records the error and sets bFailed, after which FeedScanLog and FinishScanLog return 0 at once.
// A message over 511 bytes is cut to fit. Returning 0 is left to the caller.
void ParseFail(SCAN_LOG_PARSER* Parser, const char* Format, ...) {
  char Text[512];
  va_list Args;
  va_start(Args, Format);
  vsnprintf(Text, sizeof(Text), Format, Args);
  va_end(Args);
  // A line of progress texts (one per read, separated by carriage returns)
  // can hold thousands: the text is named by its place on the line.
  char Prefix[64];
  if (Parser->PieceText > 1)
    snprintf(Prefix, sizeof(Prefix), "line %" PRIu64 ", text %" PRIu64 ": ", Parser->PieceLine,
             Parser->PieceText);
  else
    snprintf(Prefix, sizeof(Prefix), "line %" PRIu64 ": ", Parser->PieceLine);
  Parser->Error = std::string(Prefix) + Text;
  Parser->bFailed = 1;
}

namespace {

int IsBlank(const std::string& Piece) {
  return Piece.find_first_not_of(' ') == std::string::npos;
}

// The sectors and byte size that the report's figures allow: TotalBytes lies
// in [TotalKB x 1024, TotalKB x 1024 + 1023].
void SetSizeFromReport(SCAN_LOG_GEOMETRY* G) {
  // The product may wrap around; bWholeFits tells whether it can be used.
  uint64_t Whole = G->Cylinders * (uint64_t)G->BytesPerCylinder;
  int bWholeFits = G->BytesPerCylinder == 0 ||
                   G->Cylinders <= UINT64_MAX / G->BytesPerCylinder;
  // Whole cylinders keep the bytes that kilobytes round away: 1001 cylinders of 8225280 bytes are
  // 8233505280, which agrees with a reported 8040532KB and is kept, not 8040532 x 1024 =
  // 8233504768. With 8041000KB reported they disagree, and the kilobytes decide.
  G->TotalBytes = (bWholeFits && Whole / 1024 == G->TotalKB) ? (int64_t)Whole
                                                             : (int64_t)(G->TotalKB * 1024);
  G->TotalSectors = G->BytesPerSector ? G->TotalBytes / (int64_t)G->BytesPerSector : 0;
  G->bTotalSectorsExact = 0;
}

}  // namespace

// The first progress text fixes the sector count, if it fits the report; each later one must name
// the same last sector.
int TakeTotalSectors(SCAN_LOG_PARSER* Parser, uint64_t LastSector) {
  SCAN_LOG_GEOMETRY* G = &Parser->Log.Geometry;
  if (G->bTotalSectorsExact) {
    if ((uint64_t)G->TotalSectors == LastSector + 1) return 1;
    ParseFail(Parser, "progress text names %" PRIu64 " as the last sector, earlier ones %" PRIu64,
         LastSector, (uint64_t)G->TotalSectors - 1);
    return 0;
  }
  // Sectors x BytesPerSector <= TotalBytes < (Sectors + 1) x BytesPerSector,
  // and TotalBytes within the report's kilobyte.
  long double Low = (long double)(LastSector + 1) * G->BytesPerSector;
  long double High = Low + G->BytesPerSector;
  long double ReportLow = (long double)G->TotalKB * 1024;
  // With 512-byte sectors and 100KB reported, the drive has 102400 to 103423 bytes. Last sectors
  // 199 and 200 fit; 198 gives High = 102400 and 201 gives Low = 103424, and both are refused.
  if (Low > ReportLow + 1023 || High <= ReportLow) {
    ParseFail(Parser, "progress text names %" PRIu64 " as the last sector, which does not fit the "
         "report's %" PRIu64 "KB", LastSector, G->TotalKB);
    return 0;
  }
  G->TotalSectors = (int64_t)(LastSector + 1);
  G->bTotalSectorsExact = 1;
  int64_t Bytes = G->TotalSectors * (int64_t)G->BytesPerSector;
  // The estimate from the report may be up to a kilobyte low; it is raised so that TotalBytes
  // covers all the sectors.
  if (G->TotalBytes < Bytes) G->TotalBytes = Bytes;
  return 1;
}

namespace {

// Takes one read, good or failed. Nothing in the log changes until all checks have passed, so a
// refused read leaves no trace in the counts.
int TakeRead(SCAN_LOG_PARSER* Parser, uint64_t Sector, int bFailed, double Kb) {
  SCAN_LOG* Log = &Parser->Log;
  const SCAN_LOG_GEOMETRY* G = &Log->Geometry;
  if (G->SectorsPerRead == 0) {
    ParseFail(Parser, "a read on a drive of zero sectors per cylinder");
    return 0;
  }
  // A fresh run reads cylinder after cylinder without gaps: at 16065 sectors a read, the third
  // read (Reads is 2) must be at sector 32130.
  uint64_t Expected = Log->Reads * G->SectorsPerRead;
  // A resumed run skips what the image already holds, so gaps are allowed, but each read must
  // start after the start of the one before.
  if (Log->bResumed && (int64_t)Sector < Log->NextSector) {
    ParseFail(Parser, "read %" PRIu64 " is at sector %" PRIu64 ", before the read that came first",
              Log->Reads + 1, Sector);
    return 0;
  }
  if (!Log->bResumed && Sector != Expected) {
    ParseFail(Parser, "read %" PRIu64 " is at sector %" PRIu64 ", expected %" PRIu64,
         Log->Reads + 1, Sector, Expected);
    return 0;
  }
  // Until a progress text fixes the sector count, the report's size bounds it.
  int bPastEnd = G->bTotalSectorsExact
                     ? (int64_t)Sector >= G->TotalSectors
                     : (long double)Sector * G->BytesPerSector >= (long double)G->TotalKB * 1024 + 1024;
  if (bPastEnd) {
    ParseFail(Parser, "read at sector %" PRIu64 " is past the drive's last sector", Sector);
    return 0;
  }
  SCAN_LOG_READ Read;
  // After a resume the count of reads no longer gives the place on the drive, so the index comes
  // from the sector: 32130 / 16065 = 2.
  Read.Index = Log->bResumed ? Sector / G->SectorsPerRead : Log->Reads;
  Read.Sector = (int64_t)Sector;
  Log->NextSector = (int64_t)Sector + 1;
  Read.bFailed = bFailed;
  Read.KBPerSecond = Kb;
  Log->Reads++;
  if (bFailed) Log->FailedReads++;
  // Read lives on this stack frame; a callback that wants to keep it must copy it.
  if (Parser->OnRead) Parser->OnRead(Parser->Context, &Read);
  return 1;
}

// Rounds up, as the last read may be short: 200 sectors at 63 a read need (200 + 62) / 63 = 4.
uint64_t ReadsToCover(const SCAN_LOG_GEOMETRY* G) {
  if (G->SectorsPerRead == 0) return 0;
  return ((uint64_t)G->TotalSectors + G->SectorsPerRead - 1) / G->SectorsPerRead;
}

// Accepts the closing verdict only if it agrees with the reads and failures counted so far, then
// ends the scan.
int TakeVerdict(SCAN_LOG_PARSER* Parser, const std::string& Kind, uint64_t BadTracks) {
  SCAN_LOG* Log = &Parser->Log;
  if (Kind != Log->Geometry.CheckedKindName) {
    ParseFail(Parser, "verdict names the drive '%s', the report '%s'", Kind.c_str(),
         Log->Geometry.CheckedKindName.c_str());
    return 0;
  }
  // A resumed run's verdict counts the record's failed cylinders, and it
  // reads only what is left.
  if (!Log->bResumed && BadTracks != Log->FailedReads) {
    ParseFail(Parser, "verdict counts %" PRIu64 " bad track(s), the log has %" PRIu64
         " failure line(s)", BadTracks, Log->FailedReads);
    return 0;
  }
  // With an exact sector count the reads must match Needed. Without one, when no read has
  // succeeded, Needed rests on rounded kilobytes and may be one too high, so 3 reads pass where 4
  // are computed.
  uint64_t Needed = ReadsToCover(&Log->Geometry);
  int bShort = Log->Geometry.bTotalSectorsExact ? Log->Reads != Needed : Log->Reads + 1 < Needed;
  if (Log->bResumed) bShort = 0;
  if (bShort) {
    ParseFail(Parser, "verdict after %" PRIu64 " read(s); the drive takes %" PRIu64, Log->Reads,
         Needed);
    return 0;
  }
  Log->bVerdict = 1;
  Log->BadTracks = BadTracks;
  Parser->State = kFinished;
  return 1;
}

}  // namespace

// Returns 0 without calling ParseFail when the piece is no dump line, so the caller can go on to
// try other lines.
int TakeDumpLine(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG* Log = &Parser->Log;
  uint64_t Count;
  if (IsLineStart(kLineDumpWriteFailed, Piece) || IsLineStart(kLineDumpShortWrite, Piece)) {
    Log->DumpWriteFailures++;
    return 1;
  }
  if (IsLineStart(kLineLastError, Piece) || IsLineStart(kLineDumpFlushFailed, Piece)) return 1;
  // The mapfile's failures: a failed save, one frozen by a failed flush, the saves not made.
  if (IsLineStart(kLineMapfileSaveFailed, Piece) || IsMapfileFrozenLine(Piece) ||
      IsLineStart(kLineMapfileNotSaved, Piece))
    return 1;
  if (MatchCylindersMissing(Piece, &Count)) {
    Log->DumpCylindersMissing = Count;
    return 1;
  }
  return 0;
}

namespace {

int TakePreamble(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG* Log = &Parser->Log;
  SCAN_LOG_GEOMETRY* G = &Log->Geometry;
  char Letter;
  // The flag is taken and cleared at once, so a system error is accepted only as the next nonblank
  // piece after the dump file's failure.
  int bAfterDumpFailure = Parser->bAfterDumpFailure;
  Parser->bAfterDumpFailure = 0;
  if (MatchCheckingLine(Piece, &Letter)) {
    Log->DriveLetter = Letter;
  } else if (MatchCheckingPathLine(Piece, &Log->DrivePath)) {
  } else if (IsLineOf(kLinePreSizeAsked, Piece)) {
    Log->bPreSize = 1;
  } else if (IsLineOf(kLineDumpFileMode, Piece)) {
    Log->bDumpMode = 1;
  } else if (Log->bDumpMode && IsLineOf(kLineMapfileRefused, Piece)) {
    // A mapfile the run could not go on from ended it (an unreadable one's
    // line, with the system's text, reads as one of these too).
    Parser->EarlyEndText = Piece;
    Parser->EarlyEndLine = Parser->PieceLine;
    Parser->State = kEndedEarly;
  } else if (Log->bDumpMode && MatchResumingLine(Piece, &Log->ResumedInImage,
                                                 &Log->ResumedUnreadable, &Log->ResumedToRescue,
                                                 &Log->ResumedNotTried)) {
    Log->bResumed = 1;
  } else if (Log->bDumpMode && MatchMapfileModeLine(Piece, &Log->MapfileName)) {
    // Where the mapfile goes, after the dump file's line.
  } else if ((Log->bResumed && IsLineOf(kLinePreSizeSkipped, Piece)) ||
             (Log->bDumpMode && IsLineOf(kLineNoMapfile, Piece)) ||
             IsLineOf(kLinePartitionQueryFailed, Piece)) {
  } else if (IsLineOf(kLineDumpFileNotOpened, Piece)) {
    Parser->bAfterDumpFailure = 1;
  } else if (bAfterDumpFailure && IsLineStart(kLineLastError, Piece)) {
    // Why the dump file did not open.
  } else if (MatchReportSectorLine(Piece, &G->DriveKindName, &G->BytesPerSector)) {
    // The first report line closes the preamble; from here the report's lines must come in order.
    Parser->State = kReportTrack;
  } else if (IsOpenFailure(Piece)) {
    // The end is only noted here. FinishScanLog turns it into the error, which leaves room for the
    // lines that give the system's reason.
    Parser->EarlyEndText = Piece;
    Parser->EarlyEndLine = Parser->PieceLine;
    Parser->State = kEndedEarly;
  } else {
    ParseFail(Parser, "not a line of a saved scan: %s", Quote(Piece).c_str());
    return 0;
  }
  return 1;
}

// Takes one report line a call and moves the state on. The size line comes last, and its figures
// are checked against the earlier ones before the scan begins.
int TakeReport(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG_GEOMETRY* G = &Parser->Log.Geometry;
  if (Parser->State == kReportTrack) {
    if (!MatchReportCountLine(Piece, 1, &G->SectorsPerTrack)) {
      ParseFail(Parser, "expected the sectors per track of the report: %s", Quote(Piece).c_str());
      return 0;
    }
    Parser->State = kReportCylinder;
    return 1;
  }
  if (Parser->State == kReportCylinder) {
    if (!MatchReportCountLine(Piece, 2, &G->TracksPerCylinder)) {
      ParseFail(Parser, "expected the tracks per cylinder of the report: %s", Quote(Piece).c_str());
      return 0;
    }
    Parser->State = kReportSize;
    return 1;
  }
  if (!MatchReportSizeLine(Piece, &G->CheckedKindName, &G->Cylinders, &G->BytesPerCylinder,
                           &G->TotalMB, &G->TotalKB)) {
    ParseFail(Parser, "expected the size line of the report: %s", Quote(Piece).c_str());
    return 0;
  }
  G->SectorsPerRead = G->SectorsPerTrack * G->TracksPerCylinder;
  // One read is one cylinder, so the figures must multiply out: 63 x 255 sectors of 512 bytes make
  // 8225280 bytes.
  if (G->BytesPerCylinder != G->SectorsPerRead * G->BytesPerSector) {
    ParseFail(Parser, "cylinders of %" PRIu32 " bytes do not match the report's %" PRIu32 " x %" PRIu32
         " x %" PRIu32, G->BytesPerCylinder, G->BytesPerSector, G->SectorsPerTrack,
         G->TracksPerCylinder);
    return 0;
  }
  // This has to precede SetSizeFromReport: it keeps TotalKB x 1024 + 1023 within int64_t.
  if (G->TotalKB > (uint64_t)INT64_MAX / 1024) {
    ParseFail(Parser, "a drive of %" PRIu64 "KB is beyond any drive's size", G->TotalKB);
    return 0;
  }
  SetSizeFromReport(G);
  Parser->State = kScanning;
  return 1;
}

int TakeScanLine(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG* Log = &Parser->Log;
  PROGRESS_FIELDS Progress;
  uint64_t Sector;
  std::string Kind;
  uint64_t Count;
  // The total is taken first so that TakeRead checks the sector against the exact count.
  // bLastPiece is set only while FinishScanLog takes an unended piece.
  if (MatchProgressText(Piece, Parser->bLastPiece, &Progress))
    return TakeTotalSectors(Parser, Progress.LastSector) &&
           TakeRead(Parser, Progress.Sector, 0, Progress.KBPerSecond);
  if (MatchFailureLine(Piece, &Sector)) return TakeRead(Parser, Sector, 1, 0.0);
  if (IsLineOf(kLineAborting, Piece)) {
    if (Log->Reads == 0) {
      ParseFail(Parser, "a stop before the first read");
      return 0;
    }
    Log->bStopped = 1;
    Parser->State = kStopped;
    return 1;
  }
  if (MatchVerdictBad(Piece, &Kind, &Count)) return TakeVerdict(Parser, Kind, Count);
  // An OK verdict counts as 0 bad tracks, so in a fresh run it is refused after any failure line.
  if (MatchVerdictOk(Piece, &Kind)) return TakeVerdict(Parser, Kind, 0);
  if (TakeDumpLine(Parser, Piece)) return 1;
  // Pre-size lines and refusals to scan belong before the first read; later they fall through to
  // the error.
  if (Log->Reads == 0 && IsPreSizeLine(Piece)) return 1;
  if (Log->Reads == 0 && IsScanRefusal(Piece)) {
    Parser->EarlyEndText = Piece;
    Parser->EarlyEndLine = Parser->PieceLine;
    Parser->State = kEndedEarly;
    return 1;
  }
  ParseFail(Parser, "not a line of the scan: %s", Quote(Piece).c_str());
  return 0;
}

// Blank pieces are skipped in every state, even after the exit prompt. That covers the lone blank
// between the two report lines and the empty pieces that line ends leave.
int TakePiece(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  if (IsBlank(Piece)) return 1;
  switch (Parser->State) {
    case kPreamble: return TakePreamble(Parser, Piece);
    case kReportTrack:
    case kReportCylinder:
    case kReportSize: return TakeReport(Parser, Piece);
    case kScanning: return TakeScanLine(Parser, Piece);
    case kDone:
      ParseFail(Parser, "text after the exit prompt: %s", Quote(Piece).c_str());
      return 0;
    case kEndedEarly:
      // A drive that did not open says why on the next line.
      if (IsLineStart(kLineLastError, Piece) || IsLineOf(kLineMapfileLeftAlone, Piece)) return 1;
      ParseFail(Parser, "text after the run ended: %s", Quote(Piece).c_str());
      return 0;
    default: return TakeAfterScan(Parser, Piece);
  }
}

// A piece ends at a line end or a carriage return.
int EndPiece(SCAN_LOG_PARSER* Parser, int bLineEnd) {
  // Counted before the piece is taken, so that an error in it carries its own number.
  if (!IsBlank(Parser->Piece)) Parser->PieceText++;
  int Ok = TakePiece(Parser, Parser->Piece);
  Parser->Piece.clear();
  // FeedScanLog has already advanced Line at a line end; PieceLine follows only now, so errors
  // name the line the piece stood on.
  Parser->PieceLine = Parser->Line;
  if (bLineEnd) Parser->PieceText = 0;
  return Ok;
}

}  // namespace

void InitScanLogParser(SCAN_LOG_PARSER* Parser, SCAN_LOG_READ_CALLBACK OnRead, void* Context) {
  *Parser = SCAN_LOG_PARSER();
  Parser->Log = SCAN_LOG();
  Parser->OnRead = OnRead;
  Parser->Context = Context;
  Parser->Line = 1;
  Parser->PieceLine = 1;
  Parser->State = kPreamble;
}

// Chunks may split the text anywhere: "12" and then "/40" join in Parser->Piece before anything is
// matched. A "\r\n" split in two does no harm either, as it only yields an empty piece.
int FeedScanLog(SCAN_LOG_PARSER* Parser, const char* Data, size_t Size) {
  if (Parser->bFailed) return 0;
  const char* P = Data;
  const char* End = Data + Size;
  while (P < End) {
    const char* Stop = P;
    while (Stop < End && *Stop != '\n' && *Stop != '\r') Stop++;
    // Checked before appending, so Piece never outgrows the limit. It applies to a piece, not a
    // line, since a line of progress texts can be far longer.
    if (Parser->Piece.size() + (size_t)(Stop - P) > kScanLogMaxLine) {
      ParseFail(Parser, "longer than %d bytes: not a saved scan", (int)kScanLogMaxLine);
      return 0;
    }
    Parser->Piece.append(P, Stop);
    if (Stop == End) break;
    if (*Stop == '\n') Parser->Line++;
    if (!EndPiece(Parser, *Stop == '\n')) return 0;
    P = Stop + 1;
  }
  return 1;
}

int FinishScanLog(SCAN_LOG_PARSER* Parser) {
  if (Parser->bFailed) return 0;
  if (!IsBlank(Parser->Piece)) {
    // A run that was killed leaves its last line unfinished: it counts if it
    // is whole, else it is dropped.
    SCAN_LOG_PARSER Saved = *Parser;
    // Saved undoes whatever a refused piece changed, the error and bFailed included. No read is
    // reported for a piece TakeRead refuses, as it calls OnRead after its checks.
    Parser->bLastPiece = 1;
    Parser->PieceText++;
    if (!TakePiece(Parser, Parser->Piece)) *Parser = Saved;
    Parser->bLastPiece = 0;
    // Set after any restore, and also for a piece that was accepted, because its line end is
    // absent either way.
    Parser->Log.bCut = 1;
  }
  Parser->Piece.clear();
  Parser->PieceLine = Parser->Line;
  Parser->PieceText = 0;
  if (Parser->State == kEndedEarly) {
    // Moves the place back to where the run ended, since lines with the system's reason may have
    // followed.
    Parser->PieceLine = Parser->EarlyEndLine;
    ParseFail(Parser, "the run ended before the scan: %s", Quote(Parser->EarlyEndText).c_str());
    return 0;
  }
  if (Parser->State == kPreamble) {
    ParseFail(Parser, "the log ends before the drive's geometry report");
    return 0;
  }
  // This relies on the report states standing before kScanning in the enum.
  if (Parser->State < kScanning) {
    ParseFail(Parser, "the log ends inside the drive's geometry report");
    return 0;
  }
  // A log without a verdict still succeeds, as after a killed run; bVerdict, bStopped and bCut
  // tell how it ended.
  return 1;
}

namespace {

// Context must be the vector that ParseScanLogText hands to InitScanLogParser.
void CollectRead(void* Context, const SCAN_LOG_READ* Read) {
  static_cast<std::vector<SCAN_LOG_READ>*>(Context)->push_back(*Read);
}

}  // namespace

// On failure *Log still receives what was parsed up to there, and Reads the reads accepted before
// it. Reads may be null and is appended to, not cleared; *Error is written only on failure.
int ParseScanLogText(const std::string& Text, SCAN_LOG* Log, std::vector<SCAN_LOG_READ>* Reads,
                     std::string* Error) {
  SCAN_LOG_PARSER Parser;
  InitScanLogParser(&Parser, Reads ? CollectRead : nullptr, Reads);
  int Ok = FeedScanLog(&Parser, Text.data(), Text.size()) && FinishScanLog(&Parser);
  *Log = Parser.Log;
  if (!Ok) *Error = Parser.Error;
  return Ok;
}
