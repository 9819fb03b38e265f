// The digest and random bytes of Windows' CNG (bcrypt.dll).
#include "platform/digest.hpp"

#include <algorithm>
#include <cstdio>

// bcrypt.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace ordelt {

namespace {

constexpr ULONG kSha256Bytes = 32;

// The longest call name used here, BCryptOpenAlgorithmProvider, makes a text of 63 characters,
// which fits the buffer.
Error cngError(const char* call, NTSTATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "SHA-256: %s failed (status 0x%08lx)", call,
                static_cast<unsigned long>(status));
  return Error(text);
}

} // namespace

// The CNG handles and the first failure. Constructor, update() and finish() pass each result
// through note(), and later steps run only while status is 0.
struct Sha256Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The first failure, reported by finish(); 0 while all went well.
  NTSTATUS status = 0;
  // Holds the pointer alone, so note() must be given string literals.
  const char* failedCall = nullptr;
  bool finished = false;

  void note(const char* call, NTSTATUS s) {
    // Only the first failure is kept, since later ones may just follow from it.
    if (status == 0 && !BCRYPT_SUCCESS(s)) {
      status = s;
      failedCall = call;
    }
  }
  ~State() {
    // The hash was made from the provider, so it is destroyed before the provider is closed.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->note(
      "BCryptOpenAlgorithmProvider",
      BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  // Without an open provider there is no handle to create a hash from; finish() then reports the
  // failed opening.
  if (state_->status == 0) {
    state_->note("BCryptCreateHash",
                 BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
  }
}

// These are defaulted where State is complete, as unique_ptr needs to delete it.
Sha256Digest::~Sha256Digest() = default;
Sha256Digest::Sha256Digest(Sha256Digest&&) noexcept = default;
Sha256Digest& Sha256Digest::operator=(Sha256Digest&&) noexcept = default;

void Sha256Digest::update(std::string_view data) {
  // BCryptHashData takes a ULONG length, shorter than a string on 64-bit Windows.
  constexpr std::size_t kPieceBytes = 1u << 30;
  // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. After a failure or a finish() the data is
  // dropped silently.
  while (state_->status == 0 && !state_->finished && !data.empty()) {
    const std::size_t n = std::min(data.size(), kPieceBytes);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    state_->note("BCryptHashData", BCryptHashData(state_->hash, bytes, static_cast<ULONG>(n), 0));
    data.remove_prefix(n);
  }
}

Result<std::string> Sha256Digest::finish() {
  if (state_->finished) return fail("SHA-256: the digest was already finished");
  // Set before the hash is read, so a failed finish() is final too.
  state_->finished = true;
  std::string out(kSha256Bytes, '\0');
  if (state_->status == 0) {
    state_->note(
        "BCryptFinishHash",
        BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), kSha256Bytes, 0));
  }
  if (state_->status != 0) return fail(cngError(state_->failedCall, state_->status));
  return out;
}

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  auto* p = reinterpret_cast<PUCHAR>(out.data());
  for (std::size_t left = count; left > 0;) {
    // Requests are cut to 1 GiB because the length is a ULONG; a count of 0 never enters the loop.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
    // The null algorithm handle is allowed only together with this flag.
    const NTSTATUS s = BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(s)) {
      char text[80];
      std::snprintf(text, sizeof text, "no random bytes: BCryptGenRandom failed (status 0x%08lx)",
                    static_cast<unsigned long>(s));
      return fail(text);
    }
    p += n;
    left -= n;
  }
  return out;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever came before, and the compiler may not stop early.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal bytes XOR to 0, and OR keeps any bit once set: 0x41 against 0x43 leaves 0x02 to the
    // end.
    differ = differ | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

} // namespace ordelt
