/*
 * Turns a nanosecond count into short text using integer arithmetic only, so no digit is rounded.
 * formatDurationRU takes whole minutes, then whole seconds, and leaves what divides by neither to
 * formatShortDuration.
 */
#include "core/duration.hpp"

#include <cstdint>

namespace ordelt {

namespace {

// value / 10^digits written with its fraction, trailing zeros dropped.
std::string withFraction(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string fracText = std::to_string(frac);
  // Puts back the leading zeros that to_string drops: 1050 with 3 digits leaves 50, padded to
  // "050" and trimmed to "05", giving "1.05".
  fracText.insert(0, static_cast<std::size_t>(digits) - fracText.size(), '0');
  while (!fracText.empty() && fracText.back() == '0')
    fracText.pop_back();
  return out + "." + fracText;
}

} // namespace

std::string formatShortDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Unsigned magnitude so the most negative value still formats.
  const std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = withFraction(u, 3) + "µs";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    const std::uint64_t secondsWhole = u / 1'000'000'000ULL;
    const std::uint64_t nanos = u % 1'000'000'000ULL;
    const std::uint64_t hours = secondsWhole / 3600;
    const std::uint64_t minutes = (secondsWhole / 60) % 60;
    const std::uint64_t seconds = secondsWhole % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are still written after hours, so 3600 s gives "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // Seconds and remainder are rejoined so the fraction follows the seconds: 62.5 s gives
    // "1m2.5s".
    out += withFraction(seconds * 1'000'000'000ULL + nanos, 9) + "s";
  }
  return negative ? "-" + out : out;
}

std::string formatDurationRU(std::chrono::nanoseconds d) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Zero divides evenly and gives "0 мин"; 90 s fails here and gives "90 с" below, while 1.5 s
  // falls through to "1.5s".
  if (d % minutes(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<minutes>(d).count()) + " мин";
  }
  if (d % seconds(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<seconds>(d).count()) + " с";
  }
  return formatShortDuration(d);
}

} // namespace ordelt
