#pragma once
// The cryptographic pieces the program needs from the system: SHA-256, random bytes, and a
// comparison of secrets that takes the same time wherever they differ.

#include "core/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ordelt {

// SHA-256 fed piece by piece, so that data of any size hashes in constant memory. One thread
// at a time.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  Sha256Digest(Sha256Digest&&) noexcept;
  Sha256Digest& operator=(Sha256Digest&&) noexcept;

  void update(std::string_view data);
  // The 32 raw bytes; an error when the system's hash failed at any point. The digest cannot
  // be fed or finished again afterwards (a second finish is an error).
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `count` bytes from the system's cryptographic random source; an error when it has none.
Result<std::string> randomBytes(std::size_t count);

// True when `a` and `b` hold the same bytes. Texts of equal length are compared in a time
// independent of where they differ; texts of different length are unequal at once.
bool equalInConstantTime(std::string_view a, std::string_view b);

} // namespace ordelt
