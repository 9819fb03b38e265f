// Calendar time through the C runtime's localtime_s and gmtime_s.
#include "platform/calendar_time.hpp"

#include <ctime>

namespace ordelt {

namespace {

CalendarTime fromParts(const std::tm& p) {
  return CalendarTime{p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, 0};
}

} // namespace

CalendarTime localCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_s(&parts, &secs);
  CalendarTime local = fromParts(parts);
  // Windows' struct tm has no offset from UTC: it is how far the wall clock stands from the
  // moment itself, both counted in seconds since 1970.
  using namespace std::chrono;
  const sys_days date = year{local.year} / month{static_cast<unsigned>(local.month)} /
                        day{static_cast<unsigned>(local.day)};
  const sys_seconds wall = date + hours{local.hour} + minutes{local.minute} + seconds{local.second};
  local.utcOffsetSeconds = static_cast<long>((wall - sys_seconds{seconds{secs}}).count());
  return local;
}

CalendarTime utcCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_s(&parts, &secs);
  return fromParts(parts);
}

} // namespace ordelt
