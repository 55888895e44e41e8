// Every line the tool prints. Each function gives the exact bytes of one
// line (or of one piece of a line, where the tool prints a line in parts),
// line ends included, formatted with that line's format in lines_table.h,
// which the reader of saved runs matches against too; the tool prints them
// as they come. Nothing here reaches the platform: the program that reads
// saved runs links this library and the standard one only.
//
// Sector numbers, sector counts and byte counts of a whole drive are 64-bit
// and never negative; they print as unsigned decimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Display name of a drive kind code (the codes of GetDriveTypeA): a constant
// text, valid for the whole run.
const char* DriveKindName(uint32_t Kind);

// The usage and drive listing.
std::string UsageLine();
// Markers of the listing: a hard drive, a remote drive, any other kind.
extern const char kFixedMarker[];
extern const char kRemoteMarker[];
std::string ListedDriveLine(char Letter, const char* KindName, const char* Marker,
                            const char* Target);
std::string FixedFootnoteLine();
std::string RemoteFootnoteLine();
std::string DumpFileHintLine();

// The command line taken.
std::string CheckingLine(char Letter, const char* DevicePath);
// A drive named by its device path: the path stands where the letter and
// the letter's device stand ("Checking /dev/sdb as '/dev/sdb'").
std::string CheckingPathLine(const char* Path);

// The options before the drive. --help prints, where drives are also named
// by the path of their device, DevicePathUsageLine first; then the usage
// and the listing; then HelpText: the pre-size, the mapfile and the resume,
// the options ("/?" among them on Windows), the exit statuses (Windows':
// bWindows) and the manual page. --version prints VersionLine. A misused
// option prints BadOptionText on standard error.
std::string DevicePathUsageLine();
std::string HelpText(int bWindows);
std::string VersionLine(const char* Program, const char* Version);
std::string BadOptionText(const char* Program, const char* Error);
// Where drives are letters only, a first argument that begins with "/".
std::string NoDevicePathsError(const char* Argument);

// The dump file argument.
std::string PreSizeAskedLine();
std::string DumpFileModeLine();
std::string DumpFileNotOpenedLine(const char* Name);
// An image that keeps nothing to finish later (a pipe, a character
// device) gets no mapfile; this says so in place of the mapfile's line.
std::string NoMapfileLine(const char* Name);

// A drive that does not open.
std::string DriveNotOpenedLine(const char* DevicePath);
std::string NoGeometryLine(const char* DevicePath);
std::string PartitionQueryFailedLine();
std::string BootSectorUnreadableLine();
std::string ZeroSizeLine();
std::string UnusableGeometryLine(const char* DevicePath);
std::string NoMemoryForDriveLine();

// The two geometry report lines. The first ends with a blank after its
// last line end; the second begins with a line end, so one line holding a
// single blank lies between them.
std::string GeometryReportText(const char* TypeName, uint32_t BytesPerSector,
                               uint32_t SectorsPerTrack, uint32_t TracksPerCylinder);
std::string SizeReportLine(const char* KindName, uint64_t Cylinders, uint32_t BytesPerCylinder,
                           uint64_t TotalBytes);

// A drive that cannot be scanned.
std::string CylinderTooLargeLine(uint64_t Sectors, uint32_t BytesPerSector);
std::string CylinderBeyondDosCallLine(uint64_t Sectors);
std::string ZeroSectorsPerCylinderLine();
std::string NoReadBufferLine(uint32_t Bytes);

// The pre-size: the text, then its outcome on the same line.
std::string PreSizeText(uint64_t Size, uint32_t PositionHigh, uint32_t SizeLow);
std::string PreSizeOkLine();
std::string PreSizeFailLine();

// A system error: the code and the system's text, which brings its own line
// end; or the code alone where the system has no text.
std::string LastErrorText(int Code, const char* SystemText);
std::string LastErrorWithoutTextLine(int Code);
// The error line of a create that failed for want of its directory.
std::string LastErrorNoDirectoryLine(int Code, const char* Directory);

// The scan's progress text, without its line end, into Text (Size bytes,
// cut to fit, always ended by a zero): first sector of the read, the last
// sector's number, the rate in bytes per second (shown in KB per second and
// as a multiple of 153600 bytes per second) and the time to go.
void ProgressText(char* Text, size_t Size, uint64_t Sector, uint64_t LastSector,
                  double BytesPerSecond, int MinutesLeft, int SecondsLeft);
// What ends a progress text on the console: it is rewritten in place.
constexpr char kProgressEnd[] = "\r";
// What ends the line of the last progress text, which then stays above the
// lines that follow.
constexpr char kProgressLineEnd[] = "\n";

std::string FailedReadLine(uint64_t Sector);
std::string AbortingLine();
std::string BadTracksLine(const char* KindName, uint64_t BadTracks);
std::string CheckedOutLine(const char* KindName);
std::string ExitPromptLine();

// Dump writes. The failed write's text and the failed flush's text are
// followed by the system error (LastErrorText).
std::string DumpWriteFailedText(uint64_t Offset);
std::string DumpShortWriteLine(uint64_t Offset, uint32_t Written, uint32_t Size);
std::string DumpFlushFailedText();
std::string CylindersMissingLine(uint64_t Cylinders);

// The rescue after the scan's verdict, in phases over the failed cylinders.
std::string RescueHeadingLine(uint64_t FailedCylinders);
// The words of each phase in its progress text (and in the mapfile's heading).
extern const char kRescueTracksPhase[];    // "Rescuing tracks"
extern const char kRescueBackPhase[];      // "Rescuing tracks backward"
extern const char kRescueSectorsPhase[];   // "Rescuing sectors"
extern const char kRescueSkippedPhase[];   // "Rescuing skipped areas"
// A phase's progress text, like the scan's: into Text, cut to fit, no line
// end. Phase is one of the words above.
void RescueProgressText(char* Text, size_t Size, const char* Phase, uint64_t Sector,
                        uint64_t TotalSectors, uint64_t CylindersLeft, uint64_t SectorsRescued,
                        int MinutesLeft, int SecondsLeft);
// A retry pass's: "Retrying S/T (pass P of N): ..." with the sectors left.
void RetryProgressText(char* Text, size_t Size, uint32_t Pass, uint32_t Passes, uint64_t Sector,
                       uint64_t TotalSectors, uint64_t SectorsLeft, uint64_t SectorsRescued,
                       int MinutesLeft, int SecondsLeft);
std::string RescueAbortingLine();
// The drive stopped answering: a read failed as a missing drive's does
// (followed by the system error), a sector that read before fails now, or
// not one sector has read.
std::string DriveGoneText(uint64_t Sector);
std::string DriveFailsReadSectorLine(uint64_t Sector);
std::string DriveNeverReadLine(uint64_t FailedReads);
std::string RescueSummaryLine(uint64_t FailedCylinders, uint64_t SectorsRescued,
                              uint64_t SectorsUnreadable, uint64_t CylindersNotReached);
std::string UnreadableSectorsLine(uint64_t First, uint64_t Last);
std::string MoreRangesLine(uint64_t Ranges);
// At most this many UnreadableSectorsLine, then MoreRangesLine for the rest.
const uint64_t kUnreadableLinesShown = 1000;

// Standard output could not be written (printed on standard error).
std::string OutputFailedLine(const char* Reason);
