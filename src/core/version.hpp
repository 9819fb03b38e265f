/*
 * Holds the tool's version and title as compile-time string constants.
 */
#pragma once

namespace ordelt {

inline constexpr const char* kToolVersion = "0.4.10";
inline constexpr const char* kToolTitle = "Ordelt Tool";

} // namespace ordelt
