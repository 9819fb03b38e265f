#pragma once
// Whether the page served on loopback is still open, told by its event streams: a browser holds
// one open for as long as the page shows, and a reload closes it and opens the next within a
// moment. A window that is a browser's (the Windows build's app window) ends the program when
// the page has gone, as closing the native window does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ordelt {

// How long the page may be without a stream before it counts as closed: a reload, even a slow
// one, opens the next stream well within it.
inline constexpr std::chrono::milliseconds kPageGoneGrace{std::chrono::seconds(5)};

class PagePresence {
 public:
  explicit PagePresence(std::chrono::milliseconds grace = kPageGoneGrace) : grace_(grace) {}

  // The number of event streams now open (LoopbackServer::onEventStreams). Any thread.
  void streamsChanged(std::size_t open);
  // Ends the wait below at once, for a stop request. Any thread.
  void end();
  // Blocks until the page has gone (it had a stream, and none was open for the grace time) or
  // end() is called; true when the page went. Until a first stream opens the page has not come
  // yet, and only end() ends the wait.
  bool waitUntilGone();

 private:
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t open_ = 0;
  bool seen_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point lastClosed_;
};

} // namespace ordelt
