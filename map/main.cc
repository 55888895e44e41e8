// spinchk-map SCAN.txt [MAP.svg]: draws a saved run of spinchk as an SVG
// picture of the drive's surface and prints a short summary.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "map/files.h"
#include "map/summary.h"
#include "map/surface.h"
#include "map/svg_out.h"

namespace {

const char kUsage[] =
    "usage: spinchk-map SCAN.txt [MAP.svg]\n"
    "Draws a saved run of spinchk (its standard output, e.g. spinchk D | tee scan.txt)\n"
    "as an SVG map of the drive's surface; MAP.svg defaults to SCAN with .svg as its\n"
    "extension. SCAN.txt '-' reads standard input (MAP.svg must then be named).\n";

int Fail(const std::string& Message) {
  fprintf(stderr, "spinchk-map: %s\n", Message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string LogName = argv[1];
  std::string MapName = argc == 3 ? argv[2] : DefaultMapName(LogName);
  if (MapName.empty()) return Fail("reading standard input: name the SVG file to write");
  if (LogName != "-" && SameFile(LogName, MapName))
    return Fail(MapName + " is the log itself; name another SVG file");

  FILE* File = LogName == "-" ? stdin : fopen(LogName.c_str(), "rb");
  if (File == nullptr) return Fail("cannot open " + LogName + ": " + strerror(errno));
  SURFACE Surface;
  std::string Error;
  int Loaded = LoadSurface(File, &Surface, &Error);
  if (File != stdin) fclose(File);
  std::string Shown = LogName == "-" ? "standard input" : LogName;
  if (!Loaded) return Fail(Shown + ": " + Error);

  std::string Svg = RenderSvg(&Surface, LogName == "-" ? "" : LogName);
  if (!WriteWholeFile(MapName, Svg, &Error)) return Fail(Error);
  PrintSummary(stdout, &Surface);
  printf("Map: %s\n", MapName.c_str());
  return 0;
}
