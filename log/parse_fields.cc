/*
 * Turns one piece of the log at a time into numbers and names, or into a plain yes or no. Each
 * matcher hands the piece to MatchLine with a line kind and a mode, then takes the fields by their
 * position in that line's format, so a format whose fields move needs the same move here. On top
 * of the format come checks it cannot make, such as sector bounds, names that must not be empty
 * and a path that must stand twice alike. Nothing is kept between calls; which line may come when
 * is for the parser's steps to decide.
 */
#include "log/parse_fields.h"

#include <cstdio>

#include "log/lines.h"
#include "log/lines_match.h"

namespace {

// The parser stores sectors as int64_t; numbers held to this bound can be cast without turning
// negative.
const uint64_t kMaxSector = (uint64_t)INT64_MAX;
const size_t kProgressTextMax = 99;  // the progress buffer's 100 bytes, less the zero

// Index picks the line within a format of several lines, as the geometry report is; the other
// kinds here use 0.
int Whole(LINE_KIND Kind, int Index, const std::string& Piece, LINE_MATCH* Match) {
  return MatchLine(Kind, Index, Piece, kMatchWhole, Match);
}

// A %s field that names a drive kind.
int KindOf(const std::string& Piece, const LINE_FIELD& Field, std::string* Kind) {
  if (Field.Length == 0) return 0;
  *Kind = FieldText(Piece, Field);
  return 1;
}

}  // namespace

std::string Quote(const std::string& Piece) {
  std::string Out = "\"";
  size_t N = Piece.size() < 60 ? Piece.size() : 60;
  for (size_t i = 0; i < N; i++) {
    // Without the cast a byte such as 0xe9 could be negative, and %02x would then print it widened
    // to ffffffe9 instead of e9.
    unsigned char Ch = (unsigned char)Piece[i];
    // The quote and the backslash are escaped too, so an escape cannot be confused with the log's
    // own text: a backslash shows as \x5c, a tab as \x09.
    if (Ch >= 0x20 && Ch < 0x7f && Ch != '"' && Ch != '\\') {
      Out += (char)Ch;
    } else {
      char Hex[8];
      snprintf(Hex, sizeof(Hex), "\\x%02x", Ch);
      Out += Hex;
    }
  }
  // The dots stand outside the closing quote, so they read as a mark of the cut and not as part of
  // the piece.
  Out += N < Piece.size() ? "\"..." : "\"";
  return Out;
}

int IsLineOf(LINE_KIND Kind, const std::string& Piece) {
  LINE_MATCH M;
  return Whole(Kind, 0, Piece, &M);
}

int MatchProgressText(const std::string& Piece, int bCut, PROGRESS_FIELDS* F) {
  if (Piece.size() > kProgressTextMax) return 0;
  // A text that fills the buffer may have lost its end even in the middle of a log, so 99
  // characters are matched as cut while 98 must match whole unless the caller says otherwise.
  bCut = bCut || Piece.size() == kProgressTextMax;
  LINE_MATCH M;
  if (!MatchLine(kLineProgress, 0, Piece, bCut ? kMatchCut : kMatchWhole, &M) || M.Count < 3)
    return 0;
  F->Sector = M.Fields[0].Unsigned;
  F->LastSector = M.Fields[1].Unsigned;
  F->KBPerSecond = M.Fields[2].Real;
  return F->LastSector <= kMaxSector && F->Sector <= F->LastSector;
}

// Tries two formats in turn, the one that names a phase and the retry pass's, and brings both to
// the same fields.
int MatchRescueProgressText(const std::string& Piece, int bCut, RESCUE_PROGRESS_FIELDS* F) {
  if (Piece.size() > kProgressTextMax) return 0;
  bCut = bCut || Piece.size() == kProgressTextMax;
  LINE_MATCH M;
  if (MatchLine(kLineRescueProgress, 0, Piece, bCut ? kMatchCut : kMatchWhole, &M) &&
      M.Count >= 5) {
    // The phase's words are one of the rescue's phases.
    static const char* const kPhases[] = {kRescueTracksPhase, kRescueBackPhase,
                                          kRescueSectorsPhase, kRescueSkippedPhase};
    // The format takes any words in this field, so they are compared with the four known phases.
    // An unknown phase ends the match; the retry format is not tried for it.
    std::string Phase = FieldText(Piece, M.Fields[0]);
    bool bKnown = false;
    for (const char* Known : kPhases) bKnown = bKnown || Phase == Known;
    if (!bKnown) return 0;
    F->Sector = M.Fields[1].Unsigned;
    F->TotalSectors = M.Fields[2].Unsigned;
    F->CylindersLeft = M.Fields[3].Unsigned;
    F->SectorsRescued = M.Fields[4].Unsigned;
    // TotalSectors is a count, so the sector must be strictly below it. This also makes the count
    // at least 1, which lets the caller subtract 1 to get the last sector.
    return F->TotalSectors <= kMaxSector && F->Sector < F->TotalSectors;
  }
  // A retry pass counts sectors left, not cylinders.
  if (!MatchLine(kLineRetryProgress, 0, Piece, bCut ? kMatchCut : kMatchWhole, &M) ||
      M.Count < 6 || M.Fields[2].Unsigned == 0 || M.Fields[2].Unsigned > M.Fields[3].Unsigned)
    return 0;
  // No phase comes first in this format, so the sector is field 0 here and not field 1.
  F->Sector = M.Fields[0].Unsigned;
  F->TotalSectors = M.Fields[1].Unsigned;
  // With 0 the caller's comparison with the heading's cylinder count passes for any retry text.
  F->CylindersLeft = 0;
  F->SectorsRescued = M.Fields[5].Unsigned;
  return F->TotalSectors <= kMaxSector && F->Sector < F->TotalSectors;
}

int MatchFailureLine(const std::string& Piece, uint64_t* Sector) {
  LINE_MATCH M;
  if (!Whole(kLineFailedRead, 0, Piece, &M)) return 0;
  *Sector = M.Fields[0].Unsigned;
  return *Sector <= kMaxSector;
}

int MatchCheckingLine(const std::string& Piece, char* Letter) {
  LINE_MATCH M;
  if (!Whole(kLineChecking, 0, Piece, &M)) return 0;
  // The letter and the path are separate fields of the format; only the comparison below ties them
  // together.
  char L = (char)M.Fields[0].Unsigned;
  // The device path of the letter: \\.\ and the letter with its colon.
  if (FieldText(Piece, M.Fields[1]) != std::string("\\\\.\\") + L + ":") return 0;
  *Letter = L;
  return 1;
}

int MatchMapfileModeLine(const std::string& Piece, std::string* Name) {
  LINE_MATCH M;
  if (!Whole(kLineMapfileMode, 0, Piece, &M) || M.Fields[0].Length == 0) return 0;
  *Name = FieldText(Piece, M.Fields[0]);
  return 1;
}

int MatchCheckingPathLine(const std::string& Piece, std::string* Path) {
  // The path stands twice, so its length follows from the line's: the
  // line is then made again from the format with that path, which must
  // give the piece back (a path begins with "/").
  const size_t Fixed = CheckingPathLine("").size() - 1;  // without its line end
  if (Piece.size() < Fixed + 2 || (Piece.size() - Fixed) % 2 != 0) return 0;
  // For /dev/sdb, 8 bytes long, the piece is 16 bytes longer than the fixed text, and half of that
  // is the length. An odd remainder cannot be two equal paths.
  const size_t Length = (Piece.size() - Fixed) / 2;
  LINE_MATCH M;
  if (!Whole(kLineCheckingPath, 0, Piece, &M)) return 0;
  std::string P = Piece.substr(M.Fields[0].Offset, Length);
  // CheckingPathLine ends its text with a line end that the piece no longer has, so one is added
  // for the comparison.
  if (P.empty() || P[0] != '/' || CheckingPathLine(P.c_str()) != Piece + "\n") return 0;
  *Path = P;
  return 1;
}

int MatchReportSectorLine(const std::string& Piece, std::string* Kind, uint32_t* BytesPerSector) {
  LINE_MATCH M;
  if (!Whole(kLineGeometryReport, 0, Piece, &M) || !KindOf(Piece, M.Fields[0], Kind)) return 0;
  *BytesPerSector = (uint32_t)M.Fields[1].Unsigned;
  return 1;
}

int MatchReportCountLine(const std::string& Piece, int Index, uint32_t* Count) {
  LINE_MATCH M;
  // Index 0 is the report's first line, whose first field is the drive kind and not a count.
  if (Index < 1 || !Whole(kLineGeometryReport, Index, Piece, &M)) return 0;
  *Count = (uint32_t)M.Fields[0].Unsigned;
  return 1;
}

int MatchReportSizeLine(const std::string& Piece, std::string* Kind, uint64_t* Cylinders,
                        uint32_t* BytesPerCylinder, double* TotalMB, uint64_t* TotalKB) {
  LINE_MATCH M;
  if (!Whole(kLineSizeReport, 0, Piece, &M) || !KindOf(Piece, M.Fields[0], Kind)) return 0;
  *Cylinders = M.Fields[1].Unsigned;
  *BytesPerCylinder = (uint32_t)M.Fields[2].Unsigned;
  *TotalMB = M.Fields[3].Real;
  *TotalKB = M.Fields[4].Unsigned;
  return 1;
}

int MatchVerdictBad(const std::string& Piece, std::string* Kind, uint64_t* BadTracks) {
  LINE_MATCH M;
  if (!Whole(kLineBadTracks, 0, Piece, &M) || !KindOf(Piece, M.Fields[0], Kind)) return 0;
  *BadTracks = M.Fields[1].Unsigned;
  return 1;
}

int MatchVerdictOk(const std::string& Piece, std::string* Kind) {
  LINE_MATCH M;
  // The kind is looked at only after the match has succeeded, since the fields mean nothing before
  // that.
  return Whole(kLineCheckedOut, 0, Piece, &M) && KindOf(Piece, M.Fields[0], Kind);
}

int MatchCylindersMissing(const std::string& Piece, uint64_t* Count) {
  LINE_MATCH M;
  if (!Whole(kLineCylindersMissing, 0, Piece, &M)) return 0;
  *Count = M.Fields[0].Unsigned;
  return 1;
}

int MatchResumingLine(const std::string& Piece, uint64_t* InImage, uint64_t* Unreadable,
                      uint64_t* ToRescue, uint64_t* NotTried) {
  LINE_MATCH M;
  if (!Whole(kLineResuming, 0, Piece, &M)) return 0;
  *InImage = M.Fields[0].Unsigned;
  *Unreadable = M.Fields[1].Unsigned;
  *ToRescue = M.Fields[2].Unsigned;
  *NotTried = M.Fields[3].Unsigned;
  return 1;
}

int MatchRescueHeading(const std::string& Piece, uint64_t* Cylinders) {
  LINE_MATCH M;
  if (!Whole(kLineRescueHeading, 0, Piece, &M)) return 0;
  *Cylinders = M.Fields[0].Unsigned;
  return 1;
}

int MatchRescueSummary(const std::string& Piece, RESCUE_SUMMARY_FIELDS* F) {
  LINE_MATCH M;
  if (!Whole(kLineRescueSummary, 0, Piece, &M)) return 0;
  // Only the form is checked here; TakeRescueLine holds these counts against the rescue's heading.
  F->FailedCylinders = M.Fields[0].Unsigned;
  F->SectorsRescued = M.Fields[1].Unsigned;
  F->SectorsUnreadable = M.Fields[2].Unsigned;
  F->CylindersNotReached = M.Fields[3].Unsigned;
  return 1;
}

int MatchUnreadableRange(const std::string& Piece, uint64_t* First, uint64_t* Last) {
  LINE_MATCH M;
  if (!Whole(kLineUnreadableSectors, 0, Piece, &M)) return 0;
  *First = M.Fields[0].Unsigned;
  *Last = M.Fields[1].Unsigned;
  // A range of one sector, such as 500-500, is valid. Bounding Last is enough, as First may not
  // exceed it.
  return *Last <= kMaxSector && *First <= *Last;
}

int MatchMoreRanges(const std::string& Piece, uint64_t* Count) {
  LINE_MATCH M;
  // A count of 0 matches here and is refused by TakeRescueLine.
  if (!Whole(kLineMoreRanges, 0, Piece, &M)) return 0;
  *Count = M.Fields[0].Unsigned;
  return 1;
}

int IsLineStart(LINE_KIND Kind, const std::string& Piece) {
  LINE_MATCH M;
  return MatchLine(Kind, 0, Piece, kMatchLead, &M);
}

int IsPreSizeLine(const std::string& Piece) {
  LINE_MATCH M;
  // The two calls differ only in the ending they ask for, one for each outcome.
  return MatchLine(kLinePreSize, 0, Piece, kMatchEnds, &M, kLinePreSizeOk) ||
         MatchLine(kLinePreSize, 0, Piece, kMatchEnds, &M, kLinePreSizeFail);
}

int IsMapfileFrozenLine(const std::string& Piece) {
  LINE_MATCH M;
  return MatchLine(kLineMapfileFrozen, 0, Piece, kMatchPrefix, &M);
}

int IsOpenFailure(const std::string& Piece) {
  LINE_MATCH M;
  return IsLineOf(kLineDriveNotOpened, Piece) || IsLineOf(kLineNoGeometry, Piece) ||
         (Whole(kLineUnusableGeometry, 0, Piece, &M) && M.Fields[0].Length > 0) ||
         IsLineOf(kLineBootSectorUnreadable, Piece) || IsLineOf(kLineZeroSize, Piece) ||
         IsLineOf(kLineNoMemoryForDrive, Piece);
}

int IsScanRefusal(const std::string& Piece) {
  // The missing read buffer has the same line in the rescue, where TakeRescueLine takes it; the
  // parser's state tells the two apart.
  return IsLineOf(kLineCylinderTooLarge, Piece) || IsLineOf(kLineCylinderBeyondDosCall, Piece) ||
         IsLineOf(kLineZeroSectorsPerCylinder, Piece) || IsLineOf(kLineNoReadBuffer, Piece);
}
