/*
 * Gathers cylinders into runs held in one growable array that the list owns. Only the newest run
 * can grow, which is why callers must add in ascending order.
 */
#include "console/cylinder_ranges.h"

#include <cstdlib>

void InitCylinderRanges(CYLINDER_RANGES* List) {
  List->Ranges = NULL;
  List->Count = 0;
  List->Capacity = 0;
  List->Cylinders = 0;
  List->bIncomplete = 0;
}

int AddCylinder(CYLINDER_RANGES* List, int64_t Cylinder) {
  List->Cylinders++;
  if (List->Count != 0) {
    CYLINDER_RANGE* Last = &List->Ranges[List->Count - 1];
    // With cylinders 5 to 7 stored (First 5, Count 3), 8 makes Count 4, while 9 opens a new range.
    if (Last->First + Last->Count == Cylinder) {
      Last->Count++;
      return 1;
    }
  }
  if (List->Count == List->Capacity) {
    size_t Capacity = List->Capacity ? List->Capacity * 2 : 64;
    CYLINDER_RANGE* Grown =
        (CYLINDER_RANGE*)realloc(List->Ranges, Capacity * sizeof(CYLINDER_RANGE));
    // A failed realloc leaves the old block valid, so the earlier ranges stay usable and still
    // need freeing.
    if (Grown == NULL) {
      List->bIncomplete = 1;
      return 0;
    }
    List->Ranges = Grown;
    List->Capacity = Capacity;
  }
  List->Ranges[List->Count].First = Cylinder;
  List->Ranges[List->Count].Count = 1;
  List->Count++;
  return 1;
}

void FreeCylinderRanges(CYLINDER_RANGES* List) {
  free(List->Ranges);
  InitCylinderRanges(List);
}
