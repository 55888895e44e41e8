#pragma once

// The surface of a drive as a saved run shows it: one figure per cylinder
// read, each put in a class by its rate against the drive's median rate, or
// by what the scan and the rescue made of it.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log/parse.h"
#include "map/earlier.h"

// From best to worst, in drawing and legend order. Worst wins where reads
// share a cell or a pixel column.
enum READ_CLASS {
  kNotReached,  // the scan stopped (or the log ends) before this cylinder
  kReadBefore,  // read whole by an earlier run (a resumed run's mapfile says so)
  kFast,        // at least 0.8 of the median rate (or no rate figure)
  kSlow1,       // 0.5 to 0.8
  kSlow2,       // 0.25 to 0.5
  kSlow3,       // 0.1 to 0.25
  kSlow4,       // below 0.1
  kRescued,     // the read failed; the rescue read back every sector
  kPartial,     // the read failed; the rescue read back some sectors
  kFailed,      // the read failed, and nothing of it came back (or no rescue)
  kClassCount
};

// Lower bounds of kFast..kSlow3 as fractions of the median rate.
extern const double kClassFloor[4];

// The class's name in the SVG (its class attribute) and its legend text.
const char* ClassName(int Class);
const char* ClassLabel(int Class);

typedef struct _SLOW_READ {
  int64_t Sector;
  double MBPerSecond;
} SLOW_READ;

typedef struct _SURFACE {
  SCAN_LOG Log;
  // One entry per read of the log, by read index: the rate in KB/s as
  // printed (NaN without a figure), or for a failed read one of the
  // negative marks below.
  std::vector<float> Rates;
  uint64_t ReadsOfDrive;  // cylinders of the drive, the partial last one included
                          // (>= the reads in the log)
  double MedianMBPerSecond;  // of the good reads with a figure; 0 when none
  double MaxMBPerSecond;     // the highest finite rate; 0 when none
  uint64_t ClassReads[kClassCount];  // reads (cylinders) per class
  std::vector<SLOW_READ> Slowest;    // the ten slowest good reads, slowest first
  EARLIER_RUNS Earlier;              // what the mapfile added, or why it could not
} SURFACE;

// Marks of failed reads in Rates: nothing came back, or no rescue ran; the
// rescue read back some of the sectors; it read back all of them.
const float kFailedRate = -1.0f;
const float kPartialRate = -2.0f;
const float kRescuedRate = -3.0f;
// A cylinder that a resumed run did not read (an earlier run had finished
// it, or a key stopped this one first): shown as not reached.
const float kEarlierRate = -4.0f;
// From the mapfile, cylinders that earlier runs read: all in the image; some
// sectors in it and some not; none in it.
const float kBeforeRate = -5.0f;
const float kBeforePartialRate = -6.0f;
const float kBeforeFailedRate = -7.0f;

// Whether a mark is one of a cylinder that this log did not read itself.
inline bool IsBeforeRate(float Rate) {
  return Rate == kBeforeRate || Rate == kBeforePartialRate || Rate == kBeforeFailedRate;
}

// Reads a saved run from File into Surface. Returns 1 on success; 0 with
// *Error ("line N: ..." or a read error) when the log does not parse.
int LoadSurface(FILE* File, SURFACE* Surface, std::string* Error);

// The same from a text in memory (for tests).
int LoadSurfaceText(const std::string& Text, SURFACE* Surface, std::string* Error);

// Works out the figures (median, classes, counts, the slowest reads) again
// after the mapfile changed the marks.
void ComputeSurfaceFigures(SURFACE* Surface);

// Cylinders in a class other than not reached, and of them those that
// failed (failed, partly rescued or rescued).
uint64_t CylindersReached(const SURFACE* Surface);
uint64_t CylindersFailed(const SURFACE* Surface);

// Read Index's class; Index < ReadsOfDrive.
int ReadClass(const SURFACE* Surface, uint64_t Index);

// The class of a good read at this rate.
int RateClass(const SURFACE* Surface, double MBPerSecond);

// Rate in MB/s of a good read (infinite after a read of no measurable time).
inline double MBPerSecond(float KBPerSecond) { return (double)KBPerSecond / 1024.0; }

// The time of a good read in milliseconds: one cylinder's bytes at its rate.
double ReadMilliseconds(const SURFACE* Surface, float KBPerSecond);

// Bytes from the drive's start to the first sector of read Index.
long double ReadPosition(const SURFACE* Surface, uint64_t Index);

// The drive's size in bytes as the reads cover it (at least one sector's
// worth, so that positions can be divided by it).
long double DriveBytes(const SURFACE* Surface);
