#pragma once
// Waiting in a test for what another thread or process brings about, without a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace ordelt::testing {

// Polls `done` every few milliseconds for at most `limit`; true once it held. The limit is
// generous: a loaded machine may take seconds to start a Python stand-in.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace ordelt::testing
