#pragma once

#include "console/main_state.h"

// Prints the usage line, the drives A: to Z: with their kinds and DOS device
// targets, the footnotes that apply and the closing line.
void PrintUsageAndDrives(MAIN_STATE* State);
