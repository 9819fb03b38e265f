#pragma once
// SHA-256 of test data, through the program's own hash (itself checked against known digests
// where downloads are tested).

#include "downloads/sha256.hpp"

#include <string>

namespace ordelt::testing {

inline std::string sha256Raw(const std::string& data) {
  Sha256 hash;
  hash.update(data);
  return hash.bytes().value();
}

inline std::string sha256Hex(const std::string& data) {
  Sha256 hash;
  hash.update(data);
  return hash.hex().value();
}

} // namespace ordelt::testing
