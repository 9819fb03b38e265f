#include "downloads/sha256.hpp"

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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw->size() * 2);
  for (const char c : *raw) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

} // namespace ordelt
