#pragma once
// The page's event stream fan-out: events published from any thread reach every open stream
// in the order they were published.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ordelt {

// Events kept for a stream that is not reading (or for the first, before it connects); past
// this a stream is closed rather than let the program's memory grow without end.
inline constexpr std::size_t kMaxPendingEventBytes = 64u << 20;

// One open event stream; its queue holds ready "id:"/"data:" blocks.
struct Subscriber {
  std::deque<std::string> queue;
  std::size_t bytes = 0;
  bool overflowed = false;
};

// Fans events out to the open streams. Until the first stream connects, events wait in the
// backlog: the page's start-up must not miss what happened before it subscribed.
//
// Events and call replies travel on different connections, so an event emitted just before a
// method returns could reach the page after the method's reply. Every event is therefore
// numbered (the stream's "id:"), every reply says the number of the last event emitted before
// it, and the page holds a reply until it has seen that event.
class EventHub {
 public:
  // The number of the last event published.
  std::uint64_t lastEvent();
  // Numbers `event` and queues it for every stream (or the backlog); nothing once stopped.
  void publish(const std::string& event);
  // A new stream: the first takes the backlog, a later one starts with a "sync" block that
  // names the last event before it.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // The next piece of the stream for `subscriber`: the first piece at once with what is queued,
  // later ones after waiting up to `keepAlive` for an event (a comment when none came). False
  // when the stream must end: the hub stopped, the subscriber fell too far behind, or
  // `readerGone`, asked every `lookEvery` while waiting, says the reader has closed its end.
  bool nextChunk(Subscriber& subscriber, bool first, std::chrono::milliseconds keepAlive,
                 std::string& chunk, const std::function<bool()>& readerGone = {},
                 std::chrono::milliseconds lookEvery = std::chrono::milliseconds(250));
  // Ends every stream; publish does nothing from now on.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> backlog_;
  std::size_t backlogBytes_ = 0;
  bool subscribedOnce_ = false;
  bool stopping_ = false;
  std::uint64_t lastNumber_ = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

} // namespace ordelt
