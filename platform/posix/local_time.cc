// The wall clock in local time, for texts that show when something happened.
#include <ctime>

#include "platform/posix/api.h"

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  timespec Now;
  clock_gettime(CLOCK_REALTIME, &Now);
  tm Local = tm();
  localtime_r(&Now.tv_sec, &Local);
  lpSystemTime->wYear = (WORD)(Local.tm_year + 1900);
  lpSystemTime->wMonth = (WORD)(Local.tm_mon + 1);
  lpSystemTime->wDayOfWeek = (WORD)Local.tm_wday;
  lpSystemTime->wDay = (WORD)Local.tm_mday;
  lpSystemTime->wHour = (WORD)Local.tm_hour;
  lpSystemTime->wMinute = (WORD)Local.tm_min;
  lpSystemTime->wSecond = (WORD)Local.tm_sec;
  lpSystemTime->wMilliseconds = (WORD)(Now.tv_nsec / 1000000);
}
