/*
 * Feeds data to one running digest piece by piece and gives the result raw or as lower-case
 * hexadecimal.
 */
#include "downloads/sha256.hpp"

#include "core/text.hpp"

namespace ordelt {

void Sha256::update(std::string_view data) {
  digest_.update(data);
}

Result<std::string> Sha256::bytes() {
  return digest_.finish();
}

Result<std::string> Sha256::hex() {
  Result<std::string> raw = bytes();
  if (!raw) return raw;
  return hexLower(*raw);
}

} // namespace ordelt
