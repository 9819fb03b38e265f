#pragma once

#include <chrono>
#include <string>

namespace ordelt {

// The conventional short notation: "1h2m3.5s", "1m30.5s", "1.5s", "250ms", "1.2µs", "5ns", "0s".
std::string formatShortDuration(std::chrono::nanoseconds d);
// The short Russian form of the time-limit messages: "15 мин", "20 с", else the short notation.
std::string formatDurationRU(std::chrono::nanoseconds d);

} // namespace ordelt
