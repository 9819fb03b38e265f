/*
 * Turns reported stream counts into one blocking answer: reporters change the state under the
 * mutex and notify, and the waiter rechecks all of it after each wake-up.
 */
#include "shell/loopback/page_presence.hpp"

namespace ordelt {

void PagePresence::streamsChanged(std::size_t open) {
  {
    std::lock_guard lock(mu_);
    if (open > 0) seen_ = true;
    // Only the drop from some streams to none starts the grace time; a repeated 0 does not extend
    // it.
    if (open == 0 && open_ > 0) lastClosed_ = std::chrono::steady_clock::now();
    open_ = open;
  }
  changed_.notify_all();
}

void PagePresence::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool PagePresence::waitUntilGone() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ended_) return false;
    if (!seen_ || open_ > 0) {
      changed_.wait(lock);
      continue;
    }
    const auto gone = lastClosed_ + grace_;
    if (std::chrono::steady_clock::now() >= gone) return true;
    changed_.wait_until(lock, gone);
  }
}

} // namespace ordelt
