/*
 * Numbers events and queues a copy for each open stream that has not overflowed, all under one
 * mutex, so numbering and queue order agree. A stream goes from subscribe through repeated
 * nextChunk calls, which drain its queue, to unsubscribe. Publishing and stopping wake waiting
 * streams through one shared condition variable.
 */
#include "shell/loopback/event_hub.hpp"

#include <algorithm>

namespace ordelt {

std::uint64_t EventHub::lastEvent() {
  std::lock_guard lock(mu_);
  return lastNumber_;
}

void EventHub::publish(const std::string& event) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    std::string message = "id: " + std::to_string(++lastNumber_) + "\ndata: " + event + "\n\n";
    if (!subscribedOnce_) {
      backlogBytes_ += message.size();
      backlog_.push_back(std::move(message));
      // Oldest blocks go first; a single block over the limit empties the backlog, itself
      // included.
      while (backlogBytes_ > kMaxPendingEventBytes && !backlog_.empty()) {
        backlogBytes_ -= backlog_.front().size();
        backlog_.pop_front();
      }
      return;
    }
    for (const auto& s : subscribers_) {
      if (s->overflowed) continue;
      s->bytes += message.size();
      s->queue.push_back(message);
      // The block that crosses the limit stays queued but is not sent: nextChunk checks this flag
      // before draining.
      if (s->bytes > kMaxPendingEventBytes) s->overflowed = true;
    }
  }
  cv_.notify_all();
}

std::shared_ptr<Subscriber> EventHub::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mu_);
  if (!subscribedOnce_) {
    subscribedOnce_ = true;
    s->queue = std::move(backlog_);
    s->bytes = backlogBytes_;
    backlog_.clear();
    backlogBytes_ = 0;
  } else {
    // A later stream has not seen the events before it: it starts counting from here.
    s->queue.push_back("event: sync\ndata: " + std::to_string(lastNumber_) + "\n\n");
  }
  // Joining under the lock that read lastNumber_ leaves no gap: after a sync of 7, the next block
  // queued is 8.
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mu_);
  std::erase(subscribers_, subscriber);
}

bool EventHub::nextChunk(Subscriber& subscriber, bool first, std::chrono::milliseconds keepAlive,
                         std::string& chunk, const std::function<bool()>& readerGone,
                         std::chrono::milliseconds lookEvery) {
  chunk = first ? "retry: 1000\n: connected\n\n" : "";
  std::unique_lock lock(mu_);
  if (!first) {
    const auto ready = [&] {
      return !subscriber.queue.empty() || stopping_ || subscriber.overflowed;
    };
    // A stream whose reader closed would otherwise count against its address's connections
    // until the next write fails, up to a whole keep-alive interval later.
    const auto until = std::chrono::steady_clock::now() + keepAlive;
    // The end time is fixed, so short waits do not extend it: 600 ms with looks every 250 waits
    // about 250, 250, then 100.
    while (!ready()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      if (!readerGone) {
        cv_.wait_for(lock, left, ready);
        break;
      }
      if (cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, lookEvery),
                       ready)) {
        break;
      }
      // Unlocked so that a slow readerGone cannot hold up publish; an event arriving meanwhile is
      // found by ready() on the next pass.
      lock.unlock();
      const bool gone = readerGone();
      lock.lock();
      if (gone) return false;
    }
  }
  if (stopping_ || subscriber.overflowed) return false;
  if (!first && subscriber.queue.empty()) chunk = ": keep-alive\n\n";
  while (!subscriber.queue.empty()) {
    chunk += subscriber.queue.front();
    subscriber.queue.pop_front();
  }
  subscriber.bytes = 0;
  return true;
}

void EventHub::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

} // namespace ordelt
