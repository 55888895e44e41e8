#include "log/lines.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Texts from callers (names, paths, system texts) are joined in whole;
// snprintf with literal formats writes the figures, in buffers larger than
// any figures can make.

namespace {

const size_t kFigures = 160;

}  // namespace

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

std::string UsageLine() {
  return "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n";
}

const char kFixedMarker[] = "*";
const char kRemoteMarker[] = "**";

std::string ListedDriveLine(char Letter, const char* KindName, const char* Marker,
                            const char* Target) {
  std::string Kind(KindName);
  if (Kind.size() < 8) Kind.insert(0, 8 - Kind.size(), ' ');  // "%8s"
  return std::string(1, Letter) + ": - " + Kind + " " + Marker + " (" + Target + ")\n";
}

std::string FixedFootnoteLine() {
  return "*  Hard drives require administrative rights to test except on Windows 9x or Me\n";
}

std::string RemoteFootnoteLine() { return "** Remote drives can't be tested\n"; }

std::string DumpFileHintLine() {
  return "If you specify a dumpfile, an image of the disk will be written to it\n";
}

std::string CheckingLine(char Letter, const char* DevicePath) {
  return "Checking " + std::string(1, Letter) + ": as '" + DevicePath + "'\n";
}

std::string CheckingPathLine(const char* Path) {
  return "Checking " + std::string(Path) + " as '" + Path + "'\n";
}

std::string OptionsHelpText(int bDevicePaths, int bSlashHelp) {
  std::string Text;
  if (bDevicePaths) Text += "Or name the drive by the path of its device: SPINCHK /dev/sdb [DumpFile]\n";
  Text += "Options, before the drive:\n";
  Text += bSlashHelp ? "  -h, --help, /?  this text\n" : "  -h, --help     this text\n";
  Text += bSlashHelp ? "  -V, --version   the version\n" : "  -V, --version  the version\n";
  return Text;
}

std::string VersionLine(const char* Program, const char* Version) {
  return std::string(Program) + " " + Version + "\n";
}

std::string BadOptionText(const char* Program, const char* Error) {
  return std::string(Program) + ": " + Error + "\nTry '" + Program +
         " --help' for more information.\n";
}

std::string NoDevicePathsError(const char* Argument) {
  return "'" + std::string(Argument) + "' is no drive letter; drives are named by letter here";
}

std::string PreSizeAskedLine() { return "Space for the dump file will be allocated at startup\n"; }

std::string DumpFileModeLine() { return "Operating in dump file mode\n"; }

std::string DumpFileNotOpenedLine(const char* Name) {
  return "Failed to open dumpfile " + std::string(Name) + "\n";
}

std::string DriveNotOpenedLine(const char* DevicePath) {
  return "Failed to open " + std::string(DevicePath) + "\n";
}

std::string NoGeometryLine(const char* DevicePath) {
  return "Failed to get geometry " + std::string(DevicePath) + "\n";
}

std::string PartitionQueryFailedLine() { return "IOCTL_DISK_GET_PARTITION_INFO failed\n"; }

std::string BootSectorUnreadableLine() { return "Failed to read bootsector\n"; }

std::string ZeroSizeLine() { return "Disk has zero size??\n"; }

std::string UnusableGeometryLine(const char* DevicePath) {
  return "Drive " + std::string(DevicePath) + " reports no usable geometry\n";
}

std::string NoMemoryForDriveLine() { return "Out of memory: cannot open the drive\n"; }

std::string GeometryReportText(const char* TypeName, uint32_t BytesPerSector,
                               uint32_t SectorsPerTrack, uint32_t TracksPerCylinder) {
  char Figures[kFigures];
  snprintf(Figures, sizeof(Figures),
           " has %" PRIu32 " bytes per sector\n%" PRIu32 " sectors per track\n%" PRIu32
           " tracks per cylinder\n ",
           BytesPerSector, SectorsPerTrack, TracksPerCylinder);
  return TypeName + std::string(Figures);
}

std::string SizeReportLine(const char* KindName, uint64_t Cylinders, uint32_t BytesPerCylinder,
                           uint64_t TotalBytes) {
  char Figures[kFigures];
  snprintf(Figures, sizeof(Figures),
           " has %" PRIu64 " cylinders of %" PRIu32 " bytes = %.3fMB (%" PRIu64 "KB) total \n",
           Cylinders, BytesPerCylinder, (double)(int64_t)TotalBytes / 1048576.0,
           TotalBytes / 1024);
  return "\n" + std::string(KindName) + Figures;
}

std::string CylinderTooLargeLine(uint64_t Sectors, uint32_t BytesPerSector) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line),
           "Cylinder of %" PRIu64 " sectors of %" PRIu32
           " bytes is too large to read at once (4 GB or more)\n",
           Sectors, BytesPerSector);
  return Line;
}

std::string CylinderBeyondDosCallLine(uint64_t Sectors) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line),
           "Cylinder of %" PRIu64 " sectors is more than one read can take (65535)\n", Sectors);
  return Line;
}

std::string ZeroSectorsPerCylinderLine() {
  return "Drive reports zero sectors per cylinder; nothing can be read\n";
}

std::string NoReadBufferLine(uint32_t Bytes) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "Failed to allocate a read buffer of %" PRIu32 " bytes\n", Bytes);
  return Line;
}

std::string PreSizeText(uint64_t Size, uint32_t PositionHigh, uint32_t SizeLow) {
  char Text[kFigures];
  snprintf(Text, sizeof(Text),
           "Set dump file size to %" PRIu64 " (0x%" PRIx64 ") %" PRIx32 ":%" PRIx32 "...", Size,
           Size, PositionHigh, SizeLow);
  return Text;
}

std::string PreSizeOkLine() { return "OK\n"; }

std::string PreSizeFailLine() { return "Fail\n"; }

std::string LastErrorText(int Code, const char* SystemText) {
  char Figures[kFigures];
  snprintf(Figures, sizeof(Figures), "GetLastError %d ", Code);
  return Figures + std::string(SystemText);
}

std::string LastErrorWithoutTextLine(int Code) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "GetLastError %d (no system text for this error)\n", Code);
  return Line;
}

void ProgressText(char* Text, size_t Size, uint64_t Sector, uint64_t LastSector,
                  double BytesPerSecond, int MinutesLeft, int SecondsLeft) {
  snprintf(Text, Size,
           "%" PRIu64 "/%" PRIu64 " Ok ( %.2fKB/sec = %.2fx speed ) %d:%d to go          ",
           Sector, LastSector, BytesPerSecond / 1024.0, BytesPerSecond / 153600.0, MinutesLeft,
           SecondsLeft);
}


std::string FailedReadLine(uint64_t Sector) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "\n**** Failed to read %4" PRIu64 " ****\n", Sector);
  return Line;
}

std::string AbortingLine() { return "\nAborting....\n"; }

std::string BadTracksLine(const char* KindName, uint64_t BadTracks) {
  char Figures[kFigures];
  snprintf(Figures, sizeof(Figures), " has %" PRIu64 " bad track(s) ! *****\n", BadTracks);
  return "\n\n***** " + std::string(KindName) + Figures;
}

std::string CheckedOutLine(const char* KindName) {
  return "\n\n" + std::string(KindName) + " checked out OK\n";
}

std::string ExitPromptLine() { return "Hit a key to exit....\n"; }

std::string DumpWriteFailedText(uint64_t Offset) {
  char Text[kFigures];
  snprintf(Text, sizeof(Text), "\nFailed to write dump file at offset %" PRIu64 ": ", Offset);
  return Text;
}

std::string DumpShortWriteLine(uint64_t Offset, uint32_t Written, uint32_t Size) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line),
           "\nShort write to dump file at offset %" PRIu64 ": %" PRIu32 " of %" PRIu32 " bytes\n",
           Offset, Written, Size);
  return Line;
}

std::string DumpFlushFailedText() { return "Failed to flush dump file: "; }

std::string CylindersMissingLine(uint64_t Cylinders) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "%" PRIu64 " cylinder(s) missing from the dump file\n", Cylinders);
  return Line;
}

std::string RescueHeadingLine(uint64_t FailedCylinders) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "\nRescuing %" PRIu64 " failed cylinder(s)....\n",
           FailedCylinders);
  return Line;
}

void RescueProgressText(char* Text, size_t Size, uint64_t Sector, uint64_t TotalSectors,
                        uint64_t CylindersLeft, uint64_t SectorsRescued, int MinutesLeft,
                        int SecondsLeft) {
  snprintf(Text, Size,
           "Rescuing %" PRIu64 "/%" PRIu64 ": %" PRIu64 " cylinder(s) left, %" PRIu64
           " sector(s) rescued, %d:%d to go          ",
           Sector, TotalSectors, CylindersLeft, SectorsRescued, MinutesLeft, SecondsLeft);
}

std::string RescueAbortingLine() { return "\nAborting rescue....\n"; }

std::string RescueSummaryLine(uint64_t FailedCylinders, uint64_t SectorsRescued,
                              uint64_t SectorsUnreadable, uint64_t CylindersNotReached) {
  char Line[2 * kFigures];
  snprintf(Line, sizeof(Line),
           "Rescue: %" PRIu64 " failed cylinder(s), %" PRIu64 " sector(s) rescued, %" PRIu64
           " sector(s) unreadable, %" PRIu64 " cylinder(s) not reached\n",
           FailedCylinders, SectorsRescued, SectorsUnreadable, CylindersNotReached);
  return Line;
}

std::string UnreadableSectorsLine(uint64_t First, uint64_t Last) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "Unreadable sectors %" PRIu64 "-%" PRIu64 "\n", First, Last);
  return Line;
}

std::string MoreRangesLine(uint64_t Ranges) {
  char Line[kFigures];
  snprintf(Line, sizeof(Line), "... and %" PRIu64 " more range(s)\n", Ranges);
  return Line;
}

std::string OutputFailedLine(const char* Reason) {
  return "spinchk: failed to write standard output: " + std::string(Reason) + "\n";
}
