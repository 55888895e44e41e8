// The performance counter: a monotonic clock in nanoseconds.
#include <ctime>

#include "platform/posix/api.h"

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  // Must match the unit QueryPerformanceCounter returns, or elapsed times scale wrongly.
  lpFrequency->QuadPart = 1000000000LL;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 5 ns give 2000000005.
  lpPerformanceCount->QuadPart = (LONGLONG)Now.tv_sec * 1000000000LL + Now.tv_nsec;
  return TRUE;
}
