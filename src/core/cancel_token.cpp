/*
 * Copies of a token share one heap state that ends at most once, through a cancel function or when
 * its deadline is noticed to have passed. derive hangs each new state under its parent by a weak
 * pointer, and end carries a cancellation down that tree. Expiry is not carried down: a child
 * holds a deadline no later than its parent's and notices it by itself. The queries for the
 * outcome go through doneLocked under the state's mutex, so asking is also what records an expiry.
 */
#include "core/cancel_token.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ordelt {

namespace detail {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ErrorKind> reason; // set once, when the token ends
  std::optional<CancelToken::Clock::time_point> deadline;
  std::vector<std::weak_ptr<TokenState>> children;

  // Caller holds mu. Notices a passed deadline lazily, so no timer thread is needed.
  bool doneLocked() {
    // The comparison includes equality, so a wait that wakes exactly at the deadline finds the
    // token done.
    if (!reason && deadline && CancelToken::Clock::now() >= *deadline) {
      reason = ErrorKind::kExpired;
    }
    return reason.has_value();
  }

  void end(ErrorKind kind) {
    std::vector<std::weak_ptr<TokenState>> kids;
    {
      std::lock_guard lock(mu);
      // The first reason stands: cancelling after the deadline has passed leaves kExpired.
      if (doneLocked()) return;
      reason = kind;
      // The children are taken out under the lock but ended after its release, so no child's mutex
      // is locked while this one is held.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto child = weak.lock()) child->end(kind);
    }
  }
};

} // namespace detail

namespace {

// `make` comes from the member functions because the CancelToken constructor that takes a state is
// private.
std::pair<CancelToken, CancelFn> derive(const std::shared_ptr<detail::TokenState>& parent,
                                        std::optional<CancelToken::Clock::time_point> deadline,
                                        auto make) {
  auto child = std::make_shared<detail::TokenState>();
  {
    std::lock_guard lock(parent->mu);
    // The child is complete before the parent lists it: from then on the parent's end may reach
    // it from another thread and read its deadline.
    child->deadline = parent->deadline;
    // The earlier deadline wins: under a parent with 10 s left, asking for 30 s gives 10 s and
    // asking for 5 s gives 5 s.
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    // Check and registration share one hold of the parent's lock, so a concurrent cancel is either
    // seen here or finds the child in the list.
    if (parent->doneLocked()) {
      child->reason = parent->reason;
    } else {
      // Drop children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  // The cancel function does not keep the state alive; once its last owner is gone, calling it
  // does nothing.
  std::weak_ptr<detail::TokenState> weak = child;
  CancelFn cancel = [weak] {
    if (auto s = weak.lock()) s->end(ErrorKind::kCancelled);
  };
  return {make(std::move(child)), std::move(cancel)};
}

} // namespace

CancelToken::CancelToken() : state_(std::make_shared<detail::TokenState>()) {}

CancelToken::CancelToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

std::pair<CancelToken, CancelFn> CancelToken::withCancel(const CancelToken& parent) {
  return derive(parent.state_, std::nullopt,
                [](std::shared_ptr<detail::TokenState> s) { return CancelToken(std::move(s)); });
}

std::pair<CancelToken, CancelFn> CancelToken::withTimeout(const CancelToken& parent,
                                                          std::chrono::nanoseconds timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

std::pair<CancelToken, CancelFn> CancelToken::withDeadline(const CancelToken& parent,
                                                           Clock::time_point deadline) {
  return derive(parent.state_, deadline,
                [](std::shared_ptr<detail::TokenState> s) { return CancelToken(std::move(s)); });
}

bool CancelToken::done() const {
  std::lock_guard lock(state_->mu);
  return state_->doneLocked();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->doneLocked() && *state_->reason == ErrorKind::kCancelled;
}

bool CancelToken::expired() const {
  std::lock_guard lock(state_->mu);
  return state_->doneLocked() && *state_->reason == ErrorKind::kExpired;
}

Status CancelToken::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->doneLocked()) return std::nullopt;
  if (*state_->reason == ErrorKind::kExpired) {
    return Error("context deadline exceeded", ErrorKind::kExpired);
  }
  return Error("context canceled", ErrorKind::kCancelled);
}

std::optional<CancelToken::Clock::time_point> CancelToken::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool CancelToken::waitFor(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  while (!state_->doneLocked()) {
    auto wake = until;
    // Expiry notifies nobody, so the sleep must end at the deadline too: with a 10 s timeout and 2
    // s left, this wakes after 2 s and returns true.
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (Clock::now() >= until) return false;
    state_->cv.wait_until(lock, wake);
  }
  return true;
}

void CancelToken::waitUntilDone() const {
  std::unique_lock lock(state_->mu);
  while (!state_->doneLocked()) {
    if (state_->deadline) {
      // A timed wait for the same reason; the loop also absorbs spurious wake-ups.
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

} // namespace ordelt
