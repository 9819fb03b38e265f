// Calendar time through the C library's reentrant conversions.
#include "platform/calendar_time.hpp"

#include <ctime>

namespace ordelt {

namespace {

CalendarTime fromParts(const std::tm& p) {
  // struct tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 0 is January 2026.
  // tm_gmtoff is already in seconds east of UTC.
  return CalendarTime{p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,  p.tm_hour,
                      p.tm_min,         p.tm_sec,     p.tm_gmtoff};
}

} // namespace

CalendarTime localCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  return fromParts(parts);
}

CalendarTime utcCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  // gmtime_r leaves tm_gmtoff at 0, so the shared fromParts gives the offset promised for UTC.
  gmtime_r(&secs, &parts);
  return fromParts(parts);
}

} // namespace ordelt
