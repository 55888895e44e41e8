#include "map/earlier.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "map/surface.h"

namespace {

// Where a log's mapfile may be: as named when that is absolute, else beside
// the log, then in the current directory (the run's own, if spinchk-map
// runs where spinchk ran).
std::vector<std::string> MapfilePlaces(const std::string& LogName, const std::string& Named) {
  std::vector<std::string> Places;
  bool bAbsolute = Named[0] == '/' || Named[0] == '\\' || (Named.size() > 1 && Named[1] == ':');
  size_t Slash = LogName.find_last_of("/\\");
  if (!bAbsolute && LogName != "-" && Slash != std::string::npos)
    Places.push_back(LogName.substr(0, Slash + 1) + Named);
  Places.push_back(Named);
  return Places;
}

// Reads the mapfile at Name into *Read; 0 with *Error set when it cannot be.
// One found by its log's line must be a regular file: a name in a log could
// lead to a FIFO or a device, which would never end.
int ReadMapfileAt(const std::string& Name, bool bFound, MAPFILE_READ* Read, std::string* Error) {
  std::error_code Code;
  if (bFound && !std::filesystem::is_regular_file(Name, Code)) {
    *Error = Name + " is not a regular file";
    return 0;
  }
  FILE* File = fopen(Name.c_str(), "rb");
  if (File == nullptr) {
    *Error = "cannot open " + Name + ": " + strerror(errno);
    return 0;
  }
  std::string Why;
  int Ok = ReadMapfileStream(File, Read, &Why);
  fclose(File);
  if (!Ok) *Error = Name + ": " + Why;
  return Ok;
}

}  // namespace

int AddMapfile(SURFACE* Surface, const std::string& LogName, const std::string& Given,
               std::string* Error) {
  const SCAN_LOG& Log = Surface->Log;
  EARLIER_RUNS& Earlier = Surface->Earlier;
  if (Given.empty() && !Log.bResumed && !Log.bStopped) return 1;
  std::string Name = Given;
  std::string Why;
  MAPFILE_READ Read;
  bool bRead = false;
  if (!Given.empty()) {
    if (!ReadMapfileAt(Given, false, &Read, Error)) return 0;
    bRead = true;
  } else if (!Log.MapfileName.empty()) {
    std::vector<std::string> Places = MapfilePlaces(LogName, Log.MapfileName);
    Name = Places.front();
    for (const std::string& Place : Places) {
      std::error_code Code;
      if (!std::filesystem::exists(Place, Code)) continue;
      Name = Place;
      bRead = ReadMapfileAt(Place, true, &Read, &Why) != 0;
      break;
    }
    if (!bRead && Why.empty())
      Why = "its mapfile " + Log.MapfileName + " is neither beside the log nor here; "
            "give it with --mapfile";
  } else {
    Why = "the log names no mapfile; give it with --mapfile";
  }
  if (!bRead) {
    if (Log.bResumed) {
      Earlier.State = EARLIER_NO_MAPFILE;
      Earlier.MapfileName = Name;
      Earlier.Why = Why;
    }
    return 1;
  }
  if (!ApplyMapfile(Surface, Read, Name)) {
    if (!Given.empty()) {
      *Error = Given + " does not fit the log: " + Earlier.Why;
      return 0;
    }
    // A fresh run's log holds all of it; the mapfile only could have told
    // how it stopped.
    if (!Log.bResumed) Earlier = EARLIER_RUNS();
    return 1;
  }
  ComputeSurfaceFigures(Surface);
  return 1;
}

