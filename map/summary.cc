/*
 * Prints a surface as text: the run's counts, the reads in each class, the sectors the rescue left
 * unreadable and the slowest reads. The median, the class counts and the slowest list are taken as
 * they stand, so ComputeSurfaceFigures must have run, and run again after a mapfile changed the
 * marks.
 */
#include "map/summary.h"

#include <cinttypes>

void PrintSummary(FILE* Out, const SURFACE* S) {
  const SCAN_LOG& Log = S->Log;
  // The kind comes from the log: nothing in it may reach the terminal as a
  // control sequence.
  std::string Kind = Log.Geometry.DriveKindName;
  for (char& Ch : Kind)
    if ((unsigned char)Ch < 0x20 || (unsigned char)Ch >= 0x7f) Ch = '?';
  // A resumed run's counts are of every run where the mapfile shows them.
  const EARLIER_RUNS& E = S->Earlier;
  if (Log.bResumed && E.State == EARLIER_SHOWN)
    fprintf(Out, "%s: %" PRIu64 " of %" PRIu64 " cylinders read (%" PRIu64
            " by earlier runs), %" PRIu64 " failed; median rate %.3f MB/s\n",
            Kind.c_str(), CylindersReached(S), S->ReadsOfDrive, E.Cylinders, CylindersFailed(S),
            S->MedianMBPerSecond);
  else
    fprintf(Out, "%s: %" PRIu64 " of %" PRIu64 " cylinders read, %" PRIu64
            " failed; median rate %.3f MB/s\n",
            Kind.c_str(), Log.Reads, S->ReadsOfDrive, Log.FailedReads, S->MedianMBPerSecond);
  if (Log.bResumed && E.State != EARLIER_SHOWN)
    fprintf(Out, "Resumed run: the cylinders earlier runs read are not shown (%s)\n",
            E.State == EARLIER_NOT_FITTING ? (E.MapfileName + " does not fit this log: " +
                                              E.Why).c_str()
            : E.State == EARLIER_NO_MAPFILE ? E.Why.c_str()
                                            : "the log names no mapfile");
  // The list must name each class once. One left out would leave a zero at the end, which is
  // kNotReached, and that row would print twice.
  static const int kOrder[kClassCount] = {kFast,    kSlow1,   kSlow2,   kSlow3,      kSlow4,
                                          kFailed,  kPartial, kRescued, kReadBefore, kNotReached};
  fprintf(Out, "Reads per class:\n");
  for (int Class : kOrder)
    if (Class != kReadBefore || Log.bResumed)
      fprintf(Out, "  %-24s %12" PRIu64 "\n", ClassLabel(Class), S->ClassReads[Class]);
  if (Log.bRescueSummary)
    fprintf(Out, "Unreadable sectors after the rescue: %" PRIu64 "\n", Log.UnreadableSectors);
  if (S->Slowest.empty()) return;
  fprintf(Out, "Slowest reads:\n");
  // The time is one cylinder's bytes at the read's rate: 1048576 bytes at 2 MB/s take 500 ms, and
  // an infinite rate gives 0.
  for (const SLOW_READ& Read : S->Slowest)
    fprintf(Out, "  sector %20" PRId64 "  %12.3f MB/s  %12.3f ms\n", Read.Sector,
            Read.MBPerSecond, (double)Log.Geometry.BytesPerCylinder / (Read.MBPerSecond * 1048576.0) * 1000.0);
}
