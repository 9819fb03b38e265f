#pragma once
// Cancellation token: cancellable, with an optional deadline, derived from a parent.
// Cancelling a parent ends its children; a child's deadline is never later than its parent's.
// All members are safe to call from any thread; copies share one state.

#include "core/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ordelt {

namespace detail {
struct TokenState;
}

using CancelFn = std::function<void()>;

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that is never cancelled and has no deadline.
  CancelToken();

  static std::pair<CancelToken, CancelFn> withCancel(const CancelToken& parent);
  static std::pair<CancelToken, CancelFn> withTimeout(const CancelToken& parent,
                                                      std::chrono::nanoseconds timeout);
  static std::pair<CancelToken, CancelFn> withDeadline(const CancelToken& parent,
                                                       Clock::time_point deadline);

  bool done() const;
  bool cancelled() const; // ended by a cancel function (own or an ancestor's)
  bool expired() const;   // ended by a deadline (own or an ancestor's)
  // Kind kCancelled "context canceled" or kExpired "context deadline exceeded"; none while live.
  Status err() const;

  // Effective deadline, if any.
  std::optional<Clock::time_point> deadline() const;

  // Blocks up to `timeout`; returns true as soon as the token is done.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the token is done. A wait that must also end for another reason waits on a
  // token derived from this one, which that reason cancels: std::stop_token's waits hang now and
  // then in mingw-w64's libstdc++ (GCC 12), whose atomic waits can miss a wake-up.
  void waitUntilDone() const;

 private:
  explicit CancelToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

} // namespace ordelt
