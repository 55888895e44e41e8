// spinchk-map SCAN.txt [MAP.svg]: draws a saved run of spinchk as an SVG
// picture of the drive's surface and prints a short summary. Given a
// mapfile (spinchk's NAME.map, or any GNU ddrescue mapfile) it draws that.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/lines.h"
#include "map/earlier.h"
#include "map/files.h"
#include "map/mapfile_map.h"
#include "map/summary.h"
#include "map/surface.h"
#include "map/svg_out.h"

namespace {

const char kUsage[] =
    "usage: spinchk-map [--mapfile NAME.map] SCAN.txt [MAP.svg]\n"
    "       spinchk-map NAME.map [MAP.svg]\n"
    "Draws a saved run of spinchk (its standard output, e.g. spinchk D | tee scan.txt)\n"
    "as an SVG map of the drive's surface, or a mapfile (spinchk's, or any of GNU\n"
    "ddrescue) as a map of its blocks; MAP.svg defaults to the input's name with .svg\n"
    "as its extension. A run that resumed is drawn with what earlier runs read, from\n"
    "the mapfile its log names (looked for beside the log, then here) or the one\n"
    "given with --mapfile. '-' reads standard input (MAP.svg must then be named);\n"
    "MAP.svg '-' writes the picture to standard output and the summary to standard\n"
    "error. An existing MAP.svg must be a regular file: it is replaced whole.\n"
    "-h, --help shows this text; -V, --version the version.\n";

int Fail(const std::string& Message) {
  fprintf(stderr, "spinchk-map: %s\n", Message.c_str());
  return 1;
}

// The first character of File other than a blank or a line end; File is
// then back where it was. Standard input can give back one character only:
// there it is the first one.
int PeekFirst(FILE* File) {
  if (File == stdin) {
    int C = getc(File);
    if (C != EOF) ungetc(C, File);
    return C;
  }
  int C;
  do {
    C = getc(File);
  } while (C == ' ' || C == '\t' || C == '\r' || C == '\n');
  rewind(File);
  return C;
}

// Whether what Status describes can be a saved run or a mapfile by its
// name: a file (a pipe comes as standard input, "-": a FIFO named, or
// reached through a link, would wait for a writer).
bool ReadableKind(const struct stat& Status) { return (Status.st_mode & S_IFMT) == S_IFREG; }
bool ReadableKind(const std::string& Name) {
  struct stat Status;
  return stat(Name.c_str(), &Status) != 0 || ReadableKind(Status);  // a missing one: the open says
}
bool ReadableKind(FILE* File) {
  struct stat Status;
  return fstat(fileno(File), &Status) == 0 && ReadableKind(Status);
}

std::string NotReadable(const std::string& Name) {
  return Name + " is no file; name a saved run or a mapfile";
}

// Writes the picture to MapName, or to standard output for "-".
int WriteMap(const std::string& MapName, const std::string& Svg, std::string* Error) {
  if (MapName != "-") return WriteWholeFile(MapName, Svg, Error);
  if (fwrite(Svg.data(), 1, Svg.size(), stdout) != Svg.size() || fflush(stdout) != 0) {
    *Error = std::string("cannot write standard output: ") + strerror(errno);
    return 0;
  }
  return 1;
}

// Where the summary goes: standard error when the picture took standard output.
FILE* SummaryOut(const std::string& MapName) { return MapName == "-" ? stderr : stdout; }

// Draws the mapfile in File; the exit status.
int DrawMapfile(FILE* File, const std::string& Shown, const std::string& Name,
                const std::string& MapName) {
  // Read as a stream: no more than a line of the text is held, and a line
  // past the cap ends the reading at once.
  std::string Error;
  MAPFILE_READ Read;
  if (!ReadMapfileStream(File, &Read, &Error)) return Fail(Shown + ": " + Error);
  const MAPFILE_CONTENTS& Map = Read.Map;
  if (!WriteMap(MapName, RenderMapfileSvg(Map, Name), &Error)) return Fail(Error);
  PrintMapfileSummary(SummaryOut(MapName), Map);
  fprintf(SummaryOut(MapName), "Map: %s\n", MapName.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  // SPINCHK_VERSION: the build's version (CMake's project VERSION).
  if (argc == 2 && (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0)) {
    fputs(VersionLine("spinchk-map", SPINCHK_VERSION).c_str(), stdout);
    return 0;
  }
  std::string Given;
  int First = 1;
  if (argc > 1 && strncmp(argv[1], "--mapfile=", 10) == 0) {
    Given = argv[1] + 10;
    First = 2;
  } else if (argc > 2 && strcmp(argv[1], "--mapfile") == 0) {
    Given = argv[2];
    First = 3;
  }
  if (First > 1 && (Given.empty() || Given == "-"))
    return Fail("--mapfile takes the name of a mapfile");
  argc -= First - 1;
  argv += First - 1;
  if (argc < 2 || argc > 3) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string LogName = argv[1];
  std::string MapName = argc == 3 ? argv[2] : DefaultMapName(LogName);
  if (MapName.empty()) return Fail("reading standard input: name the SVG file to write");
  if (LogName != "-" && MapName != "-" && SameFile(LogName, MapName))
    return Fail(MapName + " is the log itself; name another SVG file");

  // A device or a FIFO (a link planted at the log's name, say) is neither
  // opened nor read: a disk would be read whole, a tape rewound, a FIFO
  // wait for ever.
  if (LogName != "-" && !ReadableKind(LogName)) return Fail(NotReadable(LogName));
  FILE* File = LogName == "-" ? stdin : fopen(LogName.c_str(), "rb");
  if (File == nullptr) return Fail("cannot open " + LogName + ": " + strerror(errno));
  if (File != stdin && !ReadableKind(File)) {
    fclose(File);
    return Fail(NotReadable(LogName));
  }
  std::string Shown = LogName == "-" ? "standard input" : LogName;
  if (LooksLikeMapfile(PeekFirst(File))) {
    if (!Given.empty()) {
      if (File != stdin) fclose(File);
      return Fail(Shown + " is a mapfile itself; --mapfile goes with a saved run");
    }
    int Status = DrawMapfile(File, Shown, LogName == "-" ? "" : LogName, MapName);
    if (File != stdin) fclose(File);
    return Status;
  }
  SURFACE Surface;
  std::string Error;
  int Loaded = LoadSurface(File, &Surface, &Error);
  if (File != stdin) fclose(File);
  if (!Loaded) return Fail(Shown + ": " + Error);
  if (!AddMapfile(&Surface, LogName, Given, &Error)) return Fail(Error);

  std::string Svg = RenderSvg(&Surface, LogName == "-" ? "" : LogName);
  if (!WriteMap(MapName, Svg, &Error)) return Fail(Error);
  PrintSummary(SummaryOut(MapName), &Surface);
  fprintf(SummaryOut(MapName), "Map: %s\n", MapName.c_str());
  return 0;
}
