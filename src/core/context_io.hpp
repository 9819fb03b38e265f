#pragma once
// The engine's two small cancellation utilities: a wait and a reader that stop when the token
// ends.

#include "core/cancel_token.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

namespace ordelt {

// A source of bytes. Read returns the count read (0 with no error means "nothing yet" for a
// port that timed out, end of input for a file) and an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) = 0;
};

// Waits for `duration` or until the token ends; the token's error if it ended, else none.
Status waitForContext(const CancelToken& token, std::chrono::nanoseconds duration);

// Reads from `inner` unless the token has already ended (checked without waiting); a read in
// progress is not interrupted.
class contextReader : public Reader {
 public:
  contextReader(CancelToken token, Reader& inner) : token_(std::move(token)), inner_(inner) {}
  std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override;

 private:
  CancelToken token_;
  Reader& inner_;
};

} // namespace ordelt
