#pragma once
// SHA-256 fed piece by piece, so that files of any size hash in constant memory.

#include "core/error.hpp"
#include "platform/digest.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ordelt {

// The length of Sha256::hex().
inline constexpr std::size_t kSha256HexChars = 64;
// How a release names an asset's SHA-256: this prefix, then kSha256HexChars hex digits.
inline constexpr std::string_view kSha256DigestPrefix = "sha256:";

class Sha256 {
 public:
  void update(std::string_view data);
  // 64 lower-case hexadecimal digits; the hash cannot be fed afterwards.
  Result<std::string> hex();
  // The 32 raw bytes; the hash cannot be fed afterwards.
  Result<std::string> bytes();

 private:
  Sha256Digest digest_;
};

} // namespace ordelt
