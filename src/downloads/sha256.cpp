#include "downloads/sha256.hpp"

#include <openssl/evp.h>

namespace ordelt {

void Sha256::Free::operator()(evp_md_ctx_st* c) const {
  EVP_MD_CTX_free(c);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::update(std::string_view data) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
}

Result<std::string> Sha256::bytes() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    ok_ = false;
    return fail("SHA-256: OpenSSL failed");
  }
  ok_ = false;
  return std::string(reinterpret_cast<const char*>(digest), length);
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
