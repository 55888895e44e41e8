#pragma once

#include "platform/platform.h"

// Prints the usage line, the drives A: to Z: with their kinds and DOS device
// targets, the footnotes that apply and the closing line.
void PrintUsageAndDrives(void);
