#pragma once
// Errors are values: a message text plus an optional wrapped cause whose kind stays testable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace ordelt {

// What went wrong, set where the error is made, so that a caller never has to read the words.
enum class ErrorKind {
  kPlain,
  kCancelled,   // the token was cancelled by its owner
  kExpired,     // the token's deadline passed
  kTimeout,     // a step's own time limit passed
  kIntegrity,   // a size or a digest did not match
  kNetwork,     // a download or a release check failed
  kLink,        // the controller could not be reached through esptool
  kPortMissing, // no port was chosen or it is not there
  kPortBusy,    // another program or connection holds the port
  kPortDenied,  // the port may not be opened
  kDeviceStart, // the controller did not start as it should
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain);

  // Builds prefix + inner.text() + suffix; the inner error stays reachable through cause(), and
  // its kind stays the wrapper's kind.
  static Error wrap(std::string_view prefix, const Error& inner, std::string_view suffix = {});
  // The same, for a wrapper that knows better what went wrong than the inner error.
  static Error wrap(ErrorKind kind, std::string_view prefix, const Error& inner,
                    std::string_view suffix = {});

  // A failed libc call, worded as "<what>: <strerror(err)>".
  static Error fromErrno(std::string_view what, int err);

  const std::string& text() const { return text_; }
  // The kind this error was made with, or else the kind of the error it wraps.
  ErrorKind kind() const;
  // The kind this error was made with itself; kPlain for a wrapper that set none.
  ErrorKind ownKind() const { return kind_; }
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
