// The parser's steps after the scan: the rescue pass and the exit prompt.

#include <cinttypes>

#include "log/lines_match.h"
#include "log/parse_fields.h"
#include "log/parse_steps.h"

namespace {

// Gets what TakeAfterScan leaves over in the two rescue states, after dump lines and the exit
// prompt. The kRescue block returns on every path, so the range code below it runs in
// kRescueRanges alone, the state that the summary line opens.
int TakeRescueLine(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG* Log = &Parser->Log;
  SCAN_LOG_GEOMETRY* G = &Log->Geometry;
  if (Parser->State == kRescue) {
    RESCUE_PROGRESS_FIELDS Progress;
    RESCUE_SUMMARY_FIELDS Summary;
    if (!Log->bRescueStopped && MatchRescueProgressText(Piece, Parser->bLastPiece, &Progress)) {
      // The text gives a count of sectors, TakeTotalSectors wants the number of the last one: 2048
      // sectors give 2047. The matcher passes only counts above the sector at hand, so the
      // subtraction cannot wrap.
      if (Progress.TotalSectors == 0 || !TakeTotalSectors(Parser, Progress.TotalSectors - 1))
        return 0;
      if (Progress.CylindersLeft > Log->RescueHeadingCylinders) {
        ParseFail(Parser, "rescue progress at sector %" PRIu64 " with %" PRIu64
             " cylinder(s) left does not fit the rescue of %" PRIu64, Progress.Sector,
             Progress.CylindersLeft, Log->RescueHeadingCylinders);
        return 0;
      }
      Log->RescueProgressTexts++;
      return 1;
    }
    // The rescue's own buffers could not be had: nothing is read.
    if (Log->RescueProgressTexts == 0 && IsLineOf(kLineNoReadBuffer, Piece))
      return 1;
    // Once a stop is recorded, later progress texts and stop lines fall through to the error that
    // ends this block; the summary is still taken.
    if (!Log->bRescueStopped && IsLineOf(kLineRescueAborting, Piece)) {
      Log->bRescueStopped = 1;
      Log->RescueStop = RESCUE_STOP_ABORTED;
      return 1;
    }
    // The drive stopped answering: the rescue ends as after a key.
    LINE_MATCH M;
    if (!Log->bRescueStopped && MatchLine(kLineDriveGone, 0, Piece, kMatchLead, &M)) {
      Log->bRescueStopped = 1;
      Log->RescueStop = RESCUE_STOP_DRIVE_GONE;
      return 1;
    }
    if (!Log->bRescueStopped &&
        (MatchLine(kLineDriveFailsReadSector, 0, Piece, kMatchWhole, &M) ||
         MatchLine(kLineDriveNeverRead, 0, Piece, kMatchWhole, &M))) {
      Log->bRescueStopped = 1;
      Log->RescueStop = RESCUE_STOP_NO_ANSWER;
      return 1;
    }
    if (MatchRescueSummary(Piece, &Summary)) {
      uint64_t Cylinders = Log->RescueHeadingCylinders;
      // Summed in long double, since counts read from text could wrap 64 bits and seem to fit. For
      // 3 cylinders of 16065 sectors, rescued plus unreadable may reach 48195; less is fine, as
      // cylinders can stay unreached.
      if (Summary.FailedCylinders != Cylinders || Summary.CylindersNotReached > Cylinders ||
          (long double)Summary.SectorsRescued + Summary.SectorsUnreadable >
              (long double)Cylinders * G->SectorsPerRead) {
        ParseFail(Parser, "rescue summary does not fit the rescue of %" PRIu64 " cylinder(s)",
             Cylinders);
        return 0;
      }
      Log->bRescueSummary = 1;
      Log->RescueFailedCylinders = Summary.FailedCylinders;
      Log->RescuedSectors = Summary.SectorsRescued;
      Log->UnreadableSectors = Summary.SectorsUnreadable;
      Log->RescueCylindersNotReached = Summary.CylindersNotReached;
      Parser->State = kRescueRanges;
      return 1;
    }
    ParseFail(Parser, "not a line of the rescue: %s", Quote(Piece).c_str());
    return 0;
  }
  uint64_t First, Last, More;
  // A nonzero count doubles as the mark that the "more ranges" line was read; this is why a count
  // of 0 is refused below.
  int bAfterMore = Log->MoreUnreadableRanges != 0;
  if (!bAfterMore && MatchUnreadableRange(Piece, &First, &Last)) {
    std::vector<SECTOR_RANGE>& Ranges = Log->UnreadableRanges;
    if (Ranges.size() >= kMaxRangeLines) {
      ParseFail(Parser, "more than %d unreadable ranges listed", (int)kMaxRangeLines);
      return 0;
    }
    // After 100-199, a range from 199 is refused and one from 200 passes. The matcher has kept
    // both numbers below 2^63, so the casts hold. The drive's end is compared only when exact: a
    // size taken from the KB figure may be rounded down.
    if ((!Ranges.empty() && (int64_t)First <= Ranges.back().Last) ||
        (G->bTotalSectorsExact && (int64_t)Last >= G->TotalSectors)) {
      ParseFail(Parser, "unreadable sectors %" PRIu64 "-%" PRIu64
           " out of order or past the drive's end", First, Last);
      return 0;
    }
    // Both ends are inclusive, so 100-199 adds 100. Disjoint ranges below 2^63 cannot make the sum
    // wrap.
    Parser->RangeSectors += Last - First + 1;
    if (Parser->RangeSectors > Log->UnreadableSectors) {
      ParseFail(Parser, "ranges hold more than the %" PRIu64 " unreadable sector(s) of the summary",
           Log->UnreadableSectors);
      return 0;
    }
    Ranges.push_back(SECTOR_RANGE{(int64_t)First, (int64_t)Last});
    return 1;
  }
  if (!bAfterMore && MatchMoreRanges(Piece, &More)) {
    if (More == 0 || Log->UnreadableRanges.size() != kMaxRangeLines) {
      ParseFail(Parser, "\"more ranges\" after %zu range line(s)", Log->UnreadableRanges.size());
      return 0;
    }
    Log->MoreUnreadableRanges = More;
    return 1;
  }
  ParseFail(Parser, "not a line after the rescue: %s", Quote(Piece).c_str());
  return 0;
}

// The ranges of a finished rescue hold every unreadable sector it counted,
// unless some were left unlisted.
int CheckRangesComplete(SCAN_LOG_PARSER* Parser) {
  const SCAN_LOG* Log = &Parser->Log;
  // An excess was refused as the ranges came, so only a shortfall is left to find: for 12
  // unreadable sectors, 100-107 with 300-303 passes, 100-107 alone fails as 8 of 12.
  if (!Log->bRescueSummary || Log->MoreUnreadableRanges != 0 ||
      Parser->RangeSectors == Log->UnreadableSectors)
    return 1;
  ParseFail(Parser, "ranges hold %" PRIu64 " of the %" PRIu64 " unreadable sector(s) of the summary",
       Parser->RangeSectors, Log->UnreadableSectors);
  return 0;
}

}  // namespace

// Dump lines are tried first because they fit in any of these states; the other lines depend on
// State. After a stopped scan nothing but dump lines is taken, and the rest ends in the error at
// the bottom.
int TakeAfterScan(SCAN_LOG_PARSER* Parser, const std::string& Piece) {
  SCAN_LOG* Log = &Parser->Log;
  if (TakeDumpLine(Parser, Piece)) return 1;
  if (Parser->State != kStopped && IsLineOf(kLineExitPrompt, Piece)) {
    // Only the prompt shows that the list of ranges has ended, so a short list is found here.
    if (!CheckRangesComplete(Parser)) return 0;
    Log->bExitPrompt = 1;
    Parser->State = kDone;
    return 1;
  }
  if (Parser->State == kFinished && !Log->bRescue) {
    uint64_t Count;
    // In a fresh run each failed read is one cylinder, so 3 failure lines call for a heading of 3.
    // The count then bounds the rescue's progress texts and its summary.
    if (MatchRescueHeading(Piece, &Count)) {
      // A resumed run rescues what earlier runs left too.
      if (!Log->bResumed && Count != Log->FailedReads) {
        ParseFail(Parser, "rescue of %" PRIu64 " cylinder(s) after %" PRIu64 " failed read(s)", Count,
             Log->FailedReads);
        return 0;
      }
      Log->bRescue = 1;
      Log->RescueHeadingCylinders = Count;
      Parser->State = kRescue;
      return 1;
    }
  }
  if (Parser->State == kRescue || Parser->State == kRescueRanges)
    return TakeRescueLine(Parser, Piece);
  ParseFail(Parser, "not a line after the scan: %s", Quote(Piece).c_str());
  return 0;
}
