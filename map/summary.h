#pragma once

#include <cstdio>

#include "map/surface.h"

// The text summary: the reads per class and the ten slowest reads with
// their sector numbers.
void PrintSummary(FILE* Out, const SURFACE* Surface);
