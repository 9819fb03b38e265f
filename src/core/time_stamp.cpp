/*
 * Turns a wall-clock time into local-time text; one shared formatter serves three fixed patterns,
 * and the RFC 3339 form appends the zone offset.
 */
#include "core/time_stamp.hpp"

#include <cstdio>
#include <ctime>

namespace ordelt {

namespace {

std::tm localParts(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  return parts;
}

std::string format(WallClock::time_point t, const char* pattern) {
  const std::tm p = localParts(t);
  char buf[64];
  // Each pattern must take exactly six ints in this order; tm_year counts from 1900 and tm_mon
  // from 0.
  std::snprintf(buf, sizeof buf, pattern, p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                p.tm_min, p.tm_sec);
  return buf;
}

} // namespace

std::string dirTimeStamp(WallClock::time_point t) {
  return format(t, "%04d-%02d-%02d_%02d-%02d-%02d");
}

std::string logTimeStamp(WallClock::time_point t) {
  return format(t, "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string rfc3339(WallClock::time_point t) {
  std::string out = format(t, "%04d-%02d-%02dT%02d:%02d:%02d");
  const long offset = localParts(t).tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed separately, so the split uses the magnitude: -12600 s gives 210 minutes,
  // then "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + buf;
}

} // namespace ordelt
