/*
 * Turns values into the program's message texts. Most functions hand their arguments to LineText,
 * with a kLine constant choosing the line, and return a std::string; the progress texts go through
 * LineTextInto into a buffer the caller supplies, so they build no string here. FormatLineText and
 * FormatLineInto are the printf-style formatters for the same two forms. The functions share no
 * changing state, so they can be called in any order.
 */
#include "log/lines.h"

#include <cstdarg>
#include <cstdio>

#include "log/lines_format.h"
#include "log/mapfile_lines.h"

// Formats into a small stack buffer first and goes over the arguments a second time only when the
// text did not fit. vsnprintf returns the full length even when it cuts the text, which gives the
// exact size for that second pass. A formatting error gives an empty string.
std::string FormatLineText(const char* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  va_list Again;
  // The first vsnprintf uses Args up, so the second pass needs a copy of its own, taken before
  // that call. Each way out of the function must end the copy as well.
  va_copy(Again, Args);
  char Small[256];
  int Length = vsnprintf(Small, sizeof(Small), Format, Args);
  va_end(Args);
  std::string Text;
  if (Length < 0) {
    va_end(Again);
    return Text;
  }
  // The comparison is strict because the terminating null takes one byte: 255 characters just fit
  // in Small, while a length of 256 means the last one was cut and the text is formatted again.
  if ((size_t)Length < sizeof(Small)) {
    Text.assign(Small, (size_t)Length);
  } else {
    // One character more than the text, for the null that vsnprintf writes; the resize after it
    // drops that null again, so that size() is the length of the text alone.
    Text.resize((size_t)Length + 1);
    vsnprintf(&Text[0], Text.size(), Format, Again);
    Text.resize((size_t)Length);
  }
  va_end(Again);
  return Text;
}

// Writes at most Size bytes including the terminating null and cuts a longer text. The length is
// not handed back, so a caller that needs the whole text whatever its length uses FormatLineText
// instead.
void FormatLineInto(char* Text, size_t Size, const char* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  vsnprintf(Text, Size, Format, Args);
  va_end(Args);
}

// Returns constant texts, never null, so the result can go straight into a line and must not be
// freed. Kind 0 and everything above 6 share the default.
const char* DriveKindName(uint32_t Kind) {
  switch (Kind) {
    case 1: return "No Drive";
    case 2: return "Removeable Disk";
    case 3: return "Hard Drive";
    case 4: return "Remote Disk";
    case 5: return "CD-Rom";
    case 6: return "Ram Disk";
    default: return "Unknown Disk";
  }
}

// The line is a template argument, here and below, so it is fixed at compile time and cannot be
// picked by a run-time value.
std::string UsageLine() { return LineText<kLineUsage>(); }

const char kFixedMarker[] = "*";
const char kRemoteMarker[] = "**";

std::string ListedDriveLine(char Letter, const char* KindName, const char* Marker,
                            const char* Target) {
  return LineText<kLineListedDrive>(Letter, KindName, Marker, Target);
}

std::string FixedFootnoteLine() { return LineText<kLineFixedFootnote>(); }

std::string RemoteFootnoteLine() { return LineText<kLineRemoteFootnote>(); }

std::string DumpFileHintLine() { return LineText<kLineDumpFileHint>(); }

std::string CheckingLine(char Letter, const char* DevicePath) {
  return LineText<kLineChecking>(Letter, DevicePath);
}

// The line shows the path in two places, hence the same argument twice.
std::string CheckingPathLine(const char* Path) { return LineText<kLineCheckingPath>(Path, Path); }

std::string DevicePathUsageLine() { return LineText<kLineDevicePathUsage>(); }

// Joins the help from separate lines in the order they are printed. bWindows changes just two of
// them, the help option and the exit status; the others are common to both platforms, so an edit
// there shows on each.
std::string HelpText(int bWindows) {
  std::string Text = LineText<kLineHelpPreSize>() + LineText<kLineHelpMapfile>();
  Text += LineText<kLineOptionsHeading>();
  Text += bWindows ? LineText<kLineHelpOptionSlash>() : LineText<kLineHelpOption>();
  Text += LineText<kLineVersionOption>();
  Text += LineText<kLineRetriesOption>();
  Text += bWindows ? LineText<kLineHelpExitStatusWindows>() : LineText<kLineHelpExitStatus>();
  Text += LineText<kLineHelpManual>();
  return Text;
}

std::string VersionLine(const char* Program, const char* Version) {
  return LineText<kLineVersion>(Program, Version);
}

std::string BadOptionText(const char* Program, const char* Error) {
  return LineText<kLineBadOption>(Program, Error, Program);
}

std::string NoDevicePathsError(const char* Argument) {
  return LineText<kLineNoDevicePaths>(Argument);
}

std::string PreSizeAskedLine() { return LineText<kLinePreSizeAsked>(); }

std::string DumpFileModeLine() { return LineText<kLineDumpFileMode>(); }

std::string DumpFileNotOpenedLine(const char* Name) {
  return LineText<kLineDumpFileNotOpened>(Name);
}

std::string NoMapfileLine(const char* Name) {
  // The name is shown through ShownName rather than raw. Its temporary string lives until the end
  // of the full expression, so the pointer from c_str() stays valid while LineText formats it.
  return LineText<kLineNoMapfile>(ShownName(Name).c_str());
}

std::string DriveNotOpenedLine(const char* DevicePath) {
  return LineText<kLineDriveNotOpened>(DevicePath);
}

std::string NoGeometryLine(const char* DevicePath) {
  return LineText<kLineNoGeometry>(DevicePath);
}

std::string PartitionQueryFailedLine() { return LineText<kLinePartitionQueryFailed>(); }

std::string BootSectorUnreadableLine() { return LineText<kLineBootSectorUnreadable>(); }

std::string ZeroSizeLine() { return LineText<kLineZeroSize>(); }

std::string UnusableGeometryLine(const char* DevicePath) {
  return LineText<kLineUnusableGeometry>(DevicePath);
}

std::string NoMemoryForDriveLine() { return LineText<kLineNoMemoryForDrive>(); }

std::string GeometryReportText(const char* TypeName, uint32_t BytesPerSector,
                               uint32_t SectorsPerTrack, uint32_t TracksPerCylinder) {
  return LineText<kLineGeometryReport>(TypeName, BytesPerSector, SectorsPerTrack,
                                       TracksPerCylinder);
}

std::string SizeReportLine(const char* KindName, uint64_t Cylinders, uint32_t BytesPerCylinder,
                           uint64_t TotalBytes) {
  // The total is given twice, in units of 1048576 bytes with a fraction and in whole units of 1024
  // rounded down: 1474560 bytes give 1.40625 and 1440. The step through int64_t leaves totals
  // below 2^63 unchanged.
  return LineText<kLineSizeReport>(KindName, Cylinders, BytesPerCylinder,
                                   (double)(int64_t)TotalBytes / 1048576.0, TotalBytes / 1024);
}

std::string CylinderTooLargeLine(uint64_t Sectors, uint32_t BytesPerSector) {
  return LineText<kLineCylinderTooLarge>(Sectors, BytesPerSector);
}

std::string CylinderBeyondDosCallLine(uint64_t Sectors) {
  return LineText<kLineCylinderBeyondDosCall>(Sectors);
}

std::string ZeroSectorsPerCylinderLine() { return LineText<kLineZeroSectorsPerCylinder>(); }

std::string NoReadBufferLine(uint32_t Bytes) { return LineText<kLineNoReadBuffer>(Bytes); }

std::string PreSizeText(uint64_t Size, uint32_t PositionHigh, uint32_t SizeLow) {
  return LineText<kLinePreSize>(Size, Size, PositionHigh, SizeLow);
}

std::string PreSizeOkLine() { return LineText<kLinePreSizeOk>(); }

std::string PreSizeFailLine() { return LineText<kLinePreSizeFail>(); }

std::string LastErrorText(int Code, const char* SystemText) {
  return LineText<kLineLastError>(Code, SystemText);
}

std::string LastErrorWithoutTextLine(int Code) {
  return LineText<kLineLastErrorWithoutText>(Code);
}

std::string LastErrorNoDirectoryLine(int Code, const char* Directory) {
  return LineText<kLineLastErrorNoDirectory>(Code, Directory);
}

void ProgressText(char* Text, size_t Size, uint64_t Sector, uint64_t LastSector,
                  double BytesPerSecond, int MinutesLeft, int SecondsLeft) {
  // The speed goes in as two figures, in units of 1024 bytes and of 150 times that: 1536000 bytes
  // per second give 1500 and 10.
  LineTextInto<kLineProgress>(Text, Size, Sector, LastSector, BytesPerSecond / 1024.0,
                              BytesPerSecond / 153600.0, MinutesLeft, SecondsLeft);
}

std::string FailedReadLine(uint64_t Sector) { return LineText<kLineFailedRead>(Sector); }

std::string AbortingLine() { return LineText<kLineAborting>(); }

std::string BadTracksLine(const char* KindName, uint64_t BadTracks) {
  return LineText<kLineBadTracks>(KindName, BadTracks);
}

std::string CheckedOutLine(const char* KindName) { return LineText<kLineCheckedOut>(KindName); }

std::string ExitPromptLine() { return LineText<kLineExitPrompt>(); }

std::string DumpWriteFailedText(uint64_t Offset) {
  return LineText<kLineDumpWriteFailed>(Offset);
}

std::string DumpShortWriteLine(uint64_t Offset, uint32_t Written, uint32_t Size) {
  return LineText<kLineDumpShortWrite>(Offset, Written, Size);
}

std::string DumpFlushFailedText() { return LineText<kLineDumpFlushFailed>(); }

std::string CylindersMissingLine(uint64_t Cylinders) {
  return LineText<kLineCylindersMissing>(Cylinders);
}

std::string RescueHeadingLine(uint64_t FailedCylinders) {
  return LineText<kLineRescueHeading>(FailedCylinders);
}

// These arrays last as long as the program, so a caller may keep a pointer to one, for instance as
// the Phase of RescueProgressText, without copying or freeing it.
const char kRescueTracksPhase[] = "Rescuing tracks";
const char kRescueBackPhase[] = "Rescuing tracks backward";
const char kRescueSectorsPhase[] = "Rescuing sectors";
const char kRescueSkippedPhase[] = "Rescuing skipped areas";

void RescueProgressText(char* Text, size_t Size, const char* Phase, uint64_t Sector,
                        uint64_t TotalSectors, uint64_t CylindersLeft, uint64_t SectorsRescued,
                        int MinutesLeft, int SecondsLeft) {
  LineTextInto<kLineRescueProgress>(Text, Size, Phase, Sector, TotalSectors, CylindersLeft,
                                    SectorsRescued, MinutesLeft, SecondsLeft);
}

void RetryProgressText(char* Text, size_t Size, uint32_t Pass, uint32_t Passes, uint64_t Sector,
                       uint64_t TotalSectors, uint64_t SectorsLeft, uint64_t SectorsRescued,
                       int MinutesLeft, int SecondsLeft) {
  // The sector figures go ahead of the pass figures, unlike in the parameter list: this is the
  // order in which the line takes them, and following the parameters instead would show pass
  // numbers as sectors.
  LineTextInto<kLineRetryProgress>(Text, Size, Sector, TotalSectors, Pass, Passes, SectorsLeft,
                                   SectorsRescued, MinutesLeft, SecondsLeft);
}

std::string RescueAbortingLine() { return LineText<kLineRescueAborting>(); }

std::string DriveGoneText(uint64_t Sector) { return LineText<kLineDriveGone>(Sector); }

std::string DriveFailsReadSectorLine(uint64_t Sector) {
  return LineText<kLineDriveFailsReadSector>(Sector);
}

std::string DriveNeverReadLine(uint64_t FailedReads) {
  return LineText<kLineDriveNeverRead>(FailedReads);
}

// The four counts are shown as given and not checked against each other, so the caller must take
// them from the same state of the rescue.
std::string RescueSummaryLine(uint64_t FailedCylinders, uint64_t SectorsRescued,
                              uint64_t SectorsUnreadable, uint64_t CylindersNotReached) {
  return LineText<kLineRescueSummary>(FailedCylinders, SectorsRescued, SectorsUnreadable,
                                      CylindersNotReached);
}

std::string UnreadableSectorsLine(uint64_t First, uint64_t Last) {
  return LineText<kLineUnreadableSectors>(First, Last);
}

std::string MoreRangesLine(uint64_t Ranges) { return LineText<kLineMoreRanges>(Ranges); }

std::string OutputFailedLine(const char* Reason) {
  return LineText<kLineOutputFailed>(Reason);
}
