// A list of cylinders kept as ranges, in ascending order: the cylinders
// whose read failed. Adjacent cylinders merge into one range, so a drive on
// which every cylinder fails costs one range, and the worst case (every other
// cylinder) 16 bytes per two cylinders: about 2 MB for a 2 TB drive.
#pragma once

#include <cstddef>
#include <cstdint>

// Cylinders First to First + Count - 1, by index (cylinder k begins at
// sector k x SectorsPerRead).
typedef struct _CYLINDER_RANGE {
  int64_t First;
  int64_t Count;
} CYLINDER_RANGE;

typedef struct _CYLINDER_RANGES {
  CYLINDER_RANGE* Ranges;  // Count ranges, ascending, none adjacent or overlapping
  size_t Count;
  size_t Capacity;
  uint64_t Cylinders;      // the cylinders in all ranges, lost ones included
  int bIncomplete;         // 1 once a range could not be stored (no memory)
} CYLINDER_RANGES;

// An empty list.
void InitCylinderRanges(CYLINDER_RANGES* List);

// Adds Cylinder, which must lie after every cylinder already in the list:
// it joins the last range when it follows it directly, else opens a new
// one. Returns 1, or 0 when a new range found no memory: the cylinder is
// then counted in Cylinders but not stored, and bIncomplete is set.
int AddCylinder(CYLINDER_RANGES* List, int64_t Cylinder);

// Frees the ranges; the list is empty afterwards.
void FreeCylinderRanges(CYLINDER_RANGES* List);
