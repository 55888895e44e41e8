// The format of every line the tool prints, once. The printer (lines.cc)
// formats with these and nothing else, and the reader of saved runs
// (parse*.cc) matches what it reads against these same formats, so a line
// changed here changes in both.
//
// A format is printf text: literal text, \n and \r line ends, and the
// conversions %c, %s (an optional width), %d, %u and %x (an optional width,
// an optional 0 flag, the 32-bit forms or the <cinttypes> 64-bit ones),
// %.Nf and %%. Each printer function passes exactly the argument types its
// format takes; the compiler checks that (lines_format.h).
#pragma once

#include <cinttypes>

typedef enum _LINE_KIND {
  // The usage and drive listing.
  kLineUsage,
  kLineListedDrive,
  kLineFixedFootnote,
  kLineRemoteFootnote,
  kLineDumpFileHint,
  // The command line taken.
  kLineChecking,
  kLineCheckingPath,
  kLinePreSizeAsked,
  kLineDumpFileMode,
  kLineDumpFileNotOpened,
  // A drive that does not open.
  kLineDriveNotOpened,
  kLineNoGeometry,
  kLinePartitionQueryFailed,
  kLineBootSectorUnreadable,
  kLineZeroSize,
  kLineUnusableGeometry,
  kLineNoMemoryForDrive,
  // The geometry report.
  kLineGeometryReport,
  kLineSizeReport,
  // A drive that cannot be scanned.
  kLineCylinderTooLarge,
  kLineCylinderBeyondDosCall,
  kLineZeroSectorsPerCylinder,
  kLineNoReadBuffer,
  // The pre-size.
  kLinePreSize,
  kLinePreSizeOk,
  kLinePreSizeFail,
  // A system error.
  kLineLastError,
  kLineLastErrorWithoutText,
  kLineLastErrorNoDirectory,
  // The scan.
  kLineProgress,
  kLineFailedRead,
  kLineAborting,
  kLineBadTracks,
  kLineCheckedOut,
  kLineExitPrompt,
  // Dump writes.
  kLineDumpWriteFailed,
  kLineDumpShortWrite,
  kLineDumpFlushFailed,
  kLineCylindersMissing,
  // The mapfile beside the image.
  kLineMapfileMode,
  kLineMapfileSaveFailed,
  kLineMapfileFrozen,
  kLineMapfileNotSaved,
  kLineNoMapfile,
  kLineResuming,
  kLinePreSizeSkipped,
  kLineMapfileRefused,
  kLineMapfileUnreadable,
  kLineMapfileLeftAlone,
  // The rescue pass.
  kLineRescueHeading,
  kLineRescueProgress,
  kLineRetryProgress,
  kLineRescueAborting,
  kLineDriveGone,
  kLineDriveFailsReadSector,
  kLineDriveNeverRead,
  kLineRescueSummary,
  kLineUnreadableSectors,
  kLineMoreRanges,
  // Standard output could not be written (on standard error).
  kLineOutputFailed,
  // The options before the drive: the help's lines, the version, a
  // complaint (on standard error) and the reason a path is refused where
  // drives are letters only (a text for the complaint, no line of its own).
  kLineDevicePathUsage,
  kLineHelpPreSize,
  kLineHelpMapfile,
  kLineOptionsHeading,
  kLineHelpOption,
  kLineHelpOptionSlash,
  kLineVersionOption,
  kLineRetriesOption,
  kLineHelpExitStatus,
  kLineHelpExitStatusWindows,
  kLineHelpManual,
  kLineVersion,
  kLineBadOption,
  kLineNoDevicePaths,
  kLineKinds
} LINE_KIND;

typedef struct _LINE_FORMAT {
  LINE_KIND Kind;      // its place in kLineFormats
  const char* Format;  // printf format, line ends included
  // Where a text rewritten in place may have been cut by a killed run and
  // still count: the end of the first occurrence of this text in Format.
  // Null for lines that are whole or nothing.
  const char* CutAfter;
} LINE_FORMAT;

inline constexpr LINE_FORMAT kLineFormats[] = {
    {kLineUsage, "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n",
     nullptr},
    {kLineListedDrive, "%c: - %8s %s (%s)\n", nullptr},
    {kLineFixedFootnote,
     "*  Hard drives require administrative rights to test except on Windows 9x or Me\n",
     nullptr},
    {kLineRemoteFootnote, "** Remote drives can't be tested\n", nullptr},
    {kLineDumpFileHint, "If you specify a dumpfile, an image of the disk will be written to it\n",
     nullptr},

    {kLineChecking, "Checking %c: as '%s'\n", nullptr},
    {kLineCheckingPath, "Checking %s as '%s'\n", nullptr},
    {kLinePreSizeAsked, "Space for the dump file will be allocated at startup\n", nullptr},
    {kLineDumpFileMode, "Operating in dump file mode\n", nullptr},
    {kLineDumpFileNotOpened, "Failed to open dumpfile %s\n", nullptr},

    {kLineDriveNotOpened, "Failed to open %s\n", nullptr},
    {kLineNoGeometry, "Failed to get geometry %s\n", nullptr},
    {kLinePartitionQueryFailed, "IOCTL_DISK_GET_PARTITION_INFO failed\n", nullptr},
    {kLineBootSectorUnreadable, "Failed to read bootsector\n", nullptr},
    {kLineZeroSize, "Disk has zero size??\n", nullptr},
    {kLineUnusableGeometry, "Drive %s reports no usable geometry\n", nullptr},
    {kLineNoMemoryForDrive, "Out of memory: cannot open the drive\n", nullptr},

    // The first report line ends with a blank after its last line end; the
    // second begins with a line end, so one line holding a single blank
    // lies between them.
    {kLineGeometryReport,
     "%s has %" PRIu32 " bytes per sector\n%" PRIu32 " sectors per track\n%" PRIu32
     " tracks per cylinder\n ",
     nullptr},
    {kLineSizeReport,
     "\n%s has %" PRIu64 " cylinders of %" PRIu32 " bytes = %.3fMB (%" PRIu64 "KB) total \n",
     nullptr},

    {kLineCylinderTooLarge,
     "Cylinder of %" PRIu64 " sectors of %" PRIu32
     " bytes is too large to read at once (4 GB or more)\n",
     nullptr},
    {kLineCylinderBeyondDosCall,
     "Cylinder of %" PRIu64 " sectors is more than one read can take (65535)\n", nullptr},
    {kLineZeroSectorsPerCylinder, "Drive reports zero sectors per cylinder; nothing can be read\n",
     nullptr},
    {kLineNoReadBuffer, "Failed to allocate a read buffer of %" PRIu32 " bytes\n", nullptr},

    {kLinePreSize,
     "Set dump file size to %" PRIu64 " (0x%" PRIx64 ") %" PRIx32 ":%" PRIx32 "...", nullptr},
    {kLinePreSizeOk, "OK\n", nullptr},
    {kLinePreSizeFail, "Fail\n", nullptr},

    // The system's text brings its own line end.
    {kLineLastError, "GetLastError %d %s", nullptr},
    {kLineLastErrorWithoutText, "GetLastError %d (no system text for this error)\n", nullptr},
    // A file that could not be made because its directory is not there.
    {kLineLastErrorNoDirectory, "GetLastError %d The directory %s does not exist\n", nullptr},

    // Rewritten in place: the tool ends it with a carriage return. Once its
    // rate is whole, a cut text still tells the read.
    {kLineProgress,
     "%" PRIu64 "/%" PRIu64 " Ok ( %.2fKB/sec = %.2fx speed ) %d:%d to go          ", "KB/sec"},
    {kLineFailedRead, "\n**** Failed to read %4" PRIu64 " ****\n", nullptr},
    {kLineAborting, "\nAborting....\n", nullptr},
    {kLineBadTracks, "\n\n***** %s has %" PRIu64 " bad track(s) ! *****\n", nullptr},
    {kLineCheckedOut, "\n\n%s checked out OK\n", nullptr},
    {kLineExitPrompt, "Hit a key to exit....\n", nullptr},

    // The failed write's and the failed flush's texts are followed by the
    // system error on the same line.
    {kLineDumpWriteFailed, "\nFailed to write dump file at offset %" PRIu64 ": ", nullptr},
    {kLineDumpShortWrite,
     "\nShort write to dump file at offset %" PRIu64 ": %" PRIu32 " of %" PRIu32 " bytes\n",
     nullptr},
    {kLineDumpFlushFailed, "Failed to flush dump file: ", nullptr},
    {kLineCylindersMissing, "%" PRIu64 " cylinder(s) missing from the dump file\n", nullptr},

    {kLineMapfileMode, "Mapfile %s\n", nullptr},
    {kLineMapfileSaveFailed, "\nFailed to save mapfile %s: ", nullptr},
    {kLineMapfileFrozen, "\nMapfile %s no longer updated: the image could not be flushed\n",
     nullptr},
    // At the end of a run whose saves did not all succeed: how many failed
    // of how many tried, then the first failure's system error.
    {kLineMapfileNotSaved, "Mapfile %s not saved at %" PRIu32 " of %" PRIu32 " saves: ", nullptr},
    {kLineNoMapfile,
     "No mapfile: %s is a pipe or a character device, which keeps nothing to finish later\n",
     nullptr},
    // A run that goes on from the mapfile it found, in bytes: '+', '-',
    // '*' and '/', '?'.
    {kLineResuming,
     "Resuming: %" PRIu64 " bytes already in the image, %" PRIu64 " unreadable, %" PRIu64
     " to rescue, %" PRIu64 " not tried\n",
     nullptr},
    {kLinePreSizeSkipped, "Pre-size skipped: a resumed image keeps its size\n", nullptr},
    // A mapfile the run cannot go on from: why, then what was left alone.
    // An unreadable one is followed by the system error on the same line.
    {kLineMapfileRefused, "Mapfile %s does not fit: %s\n", nullptr},
    {kLineMapfileUnreadable, "Mapfile %s does not fit: it cannot be read: ", nullptr},
    {kLineMapfileLeftAlone, "Nothing was read or written; to start afresh, remove %s\n",
     nullptr},

    {kLineRescueHeading, "\nRescuing %" PRIu64 " failed cylinder(s)....\n", nullptr},
    // Rewritten in place like the scan's; whole once its counts are. The
    // phase's words first (kRescueTracksPhase and the others in lines.h).
    // Short enough that a 2 TB drive's still shows its time to go.
    {kLineRescueProgress,
     "%s %" PRIu64 "/%" PRIu64 ": %" PRIu64 " cylinder(s) left, %" PRIu64
     " rescued, %d:%d to go          ",
     "rescued"},
    {kLineRetryProgress,
     "Retrying %" PRIu64 "/%" PRIu64 " (pass %" PRIu32 " of %" PRIu32 "): %" PRIu64
     " left, %" PRIu64 " rescued, %d:%d to go          ",
     "rescued"},
    {kLineRescueAborting, "\nAborting rescue....\n", nullptr},
    // The drive stopped answering; the first is followed by the system error.
    {kLineDriveGone, "\nRescue stopped, the drive is gone (sector %" PRIu64 "): ", nullptr},
    {kLineDriveFailsReadSector,
     "\nRescue stopped, the drive does not answer: sector %" PRIu64
     " read before and fails now\n",
     nullptr},
    {kLineDriveNeverRead,
     "\nRescue stopped, the drive does not answer: %" PRIu64
     " read(s) failed and not one sector has read\n",
     nullptr},
    {kLineRescueSummary,
     "Rescue: %" PRIu64 " failed cylinder(s), %" PRIu64 " sector(s) rescued, %" PRIu64
     " sector(s) unreadable, %" PRIu64 " cylinder(s) not reached\n",
     nullptr},
    {kLineUnreadableSectors, "Unreadable sectors %" PRIu64 "-%" PRIu64 "\n", nullptr},
    {kLineMoreRanges, "... and %" PRIu64 " more range(s)\n", nullptr},

    {kLineOutputFailed, "spinchk: failed to write standard output: %s\n", nullptr},

    // The help: where drives are named by path, that form first; then the
    // usage and the listing; then these. The option texts begin in one
    // column on every platform.
    {kLineDevicePathUsage,
     "Usage SPINCHK /dev/DEVICE [DumpFile] - a disk or a partition, e.g. /dev/sdb\n", nullptr},
    {kLineHelpPreSize, "A \"!\" before DumpFile (!image.raw) sizes the file to the drive first.\n",
     nullptr},
    {kLineHelpMapfile,
     "Beside DumpFile the run keeps DumpFile.map, which says what the image holds.\n"
     "A second run with the same DumpFile goes on from it, reading only what is\n"
     "missing; to start afresh, remove DumpFile.map.\n",
     nullptr},
    {kLineOptionsHeading, "Options, before the drive:\n", nullptr},
    {kLineHelpOption, "  -h, --help       this text\n", nullptr},
    {kLineHelpOptionSlash, "  -h, --help, /?   this text\n", nullptr},
    {kLineVersionOption, "  -V, --version    the version\n", nullptr},
    {kLineRetriesOption, "  --retries=N      retry the unreadable sectors N times (0)\n", nullptr},
    {kLineHelpExitStatus,
     "Exit status: 0 after a scan, whatever it found, also one stopped by a key;\n"
     "1 after the listing, an error, or an image that could not be written whole;\n"
     "128+N after signal N (130 for Ctrl-C), once all that was read is saved.\n",
     nullptr},
    {kLineHelpExitStatusWindows,
     "Exit status: 0 after a scan, whatever it found, also one stopped by a key;\n"
     "1 after the listing, an error, or an image that could not be written whole;\n"
     "0xC000013A after Ctrl-C, Ctrl-Break or a closed window, once all that was\n"
     "read is saved.\n",
     nullptr},
    {kLineHelpManual, "More in the manual page: man spinchk\n", nullptr},
    {kLineVersion, "%s %s\n", nullptr},
    {kLineBadOption, "%s: %s\nTry '%s --help' for more information.\n", nullptr},
    {kLineNoDevicePaths, "'%s' is no drive letter; drives are named by letter here", nullptr},
};

namespace lines_table_check {

constexpr bool InOrder() {
  for (int i = 0; i < kLineKinds; i++)
    if (kLineFormats[i].Kind != i) return false;
  return sizeof(kLineFormats) / sizeof(kLineFormats[0]) == kLineKinds;
}
static_assert(InOrder(), "kLineFormats lists every LINE_KIND once, in the enum's order");

}  // namespace lines_table_check
