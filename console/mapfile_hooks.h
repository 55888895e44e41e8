// What the scan and the rescue pass tell the mapfile (console/mapfile.h):
// the phase at the end of each, and the outcome of each rescued cylinder.
// The scan marks its own cylinders as it writes them (console/scan.cc).
#pragma once

#include "console/mapfile.h"
#include "console/rescue.h"
#include "console/scan.h"

// After the scan: a key stop leaves '?' from the stop on; failed reads go
// on to the rescue pass ('*' at the first failed cylinder); else the run is
// finished ('+'). Saves.
void MapfileAfterScan(MAPFILE* Map, const SCAN* Scan);

// The rescue pass's call for each cylinder it reached (Context: the
// MAPFILE, or null): '+' for its sectors that this pass read, once the
// cylinder is written; '-' for those whose own read failed; '/' for those
// that a key stop left untried. Saves when due.
void MapRescuedCylinder(void* Context, const RESCUE_CYLINDER* Cylinder);

// After the rescue pass, when it ran: finished ('+'), or stopped by a key
// ('*' at the cylinder of the stop). Saves.
void MapfileAfterRescue(MAPFILE* Map, const RESCUE_SUMMARY* Summary);
