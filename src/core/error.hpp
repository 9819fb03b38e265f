#pragma once
// Errors are values: a message text plus an optional wrapped cause whose kind stays testable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace ordelt {

enum class ErrorKind {
  kPlain,
  kCancelled, // the token was cancelled by its owner
  kExpired,   // the token's deadline passed
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain);

  // Builds prefix + inner.text() + suffix; the inner error stays reachable through cause().
  static Error wrap(std::string_view prefix, const Error& inner, std::string_view suffix = {});

  // A failed libc call, worded as "<what>: <strerror(err)>".
  static Error fromErrno(std::string_view what, int err);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// No value means success.
using Status = std::optional<Error>;

template <class T> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}
inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

} // namespace ordelt
