// The digest, random bytes and comparison of OpenSSL's libcrypto.
#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ordelt {

// The OpenSSL context and whether every step so far succeeded. Once ok is false, no later call
// reaches the context, and finish() reports the failure.
struct Sha256Digest::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  bool ok = false;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  state_->ok =
      state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it. A moved-from digest has no state_ and may only be destroyed or assigned to.
Sha256Digest::~Sha256Digest() = default;
Sha256Digest::Sha256Digest(Sha256Digest&&) noexcept = default;
Sha256Digest& Sha256Digest::operator=(Sha256Digest&&) noexcept = default;

void Sha256Digest::update(std::string_view data) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) == 1;
}

Result<std::string> Sha256Digest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), digest, &length) == 1;
  // Cleared on success as well, so a second finish() fails and a late update() does nothing.
  state_->ok = false;
  if (!ok) return fail("SHA-256: OpenSSL failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 skips the generator and gives an empty string.
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return fail("no random bytes: OpenSSL's RAND_bytes failed");
  }
  return out;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace ordelt
