// Copies of the lines in log/lines.cc that the simulated-platform tests
// expect, kept here once. They are written out on their own rather than
// taken from log/, so that a line the tool gets wrong shows as a difference.
#pragma once

#include <string>

namespace lines {

const char kDumpMode[] = "Operating in dump file mode\n";
const char kPreSizeAsked[] = "Space for the dump file will be allocated at startup\n";
const char kAborting[] = "\nAborting....\n";
const char kPrompt[] = "Hit a key to exit....\n";

// The mapfile's line (a copy of log/mapfile_lines.cc's), after the dump file's.
inline std::string MapfileMode(const std::string& Name) { return "Mapfile " + Name + "\n"; }

// A run that goes on from the mapfile it found (copies of log/mapfile_lines.cc's).
inline std::string Resuming(const std::string& InImage, const std::string& Unreadable,
                            const std::string& ToRescue, const std::string& NotTried) {
  return "Resuming: " + InImage + " bytes already in the image, " + Unreadable +
         " unreadable, " + ToRescue + " to rescue, " + NotTried + " not tried\n";
}
const char kPreSizeSkipped[] = "Pre-size skipped: a resumed image keeps its size\n";
// A mapfile refused, and what follows it.
inline std::string MapfileRefused(const std::string& Name, const std::string& Why) {
  return "Mapfile " + Name + " does not fit: " + Why + "\n" +
         "Nothing was read or written; to start afresh, remove " + Name + "\n";
}

inline std::string Checking(char Letter) {
  return std::string("Checking ") + Letter + ": as '\\\\.\\" + Letter + ":'\n";
}

// The two report lines, with the figures as the report prints them.
inline std::string Report(const std::string& Kind, const std::string& BytesPerSector,
                          const std::string& SectorsPerTrack, const std::string& Tracks,
                          const std::string& Cylinders, const std::string& BytesPerCylinder,
                          const std::string& Mb, const std::string& Kb) {
  return Kind + " has " + BytesPerSector + " bytes per sector\n" + SectorsPerTrack +
         " sectors per track\n" + Tracks + " tracks per cylinder\n \n" + Kind + " has " +
         Cylinders + " cylinders of " + BytesPerCylinder + " bytes = " + Mb + "MB (" + Kb +
         "KB) total \n";
}

// A progress text and what ends it on the console.
inline std::string Progress(const std::string& Sector, const std::string& Last,
                            const std::string& Kb, const std::string& Speed,
                            const std::string& ToGo) {
  return Sector + "/" + Last + " Ok ( " + Kb + "KB/sec = " + Speed + "x speed ) " + ToGo +
         " to go          \r";
}

inline std::string CheckedOut(const std::string& Kind) {
  return "\n\n" + Kind + " checked out OK\n";
}

}  // namespace lines
