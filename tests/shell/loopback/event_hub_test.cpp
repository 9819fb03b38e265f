/*
 * Exercises event numbering and per-stream backlogs with no server involved. Each stream is read
 * through nextChunk with a 1 ms wait, so a call with nothing queued soon yields the keep-alive
 * text. Events published before the first subscription go to that stream; a later one gets a sync
 * note carrying the last number it missed.
 */
#include "shell/loopback/event_hub.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace ordelt {
namespace {

using std::chrono::milliseconds;

std::string next(EventHub& hub, Subscriber& s, bool first = false) {
  std::string chunk;
  EXPECT_TRUE(hub.nextChunk(s, first, milliseconds(1), chunk));
  return chunk;
}

TEST(EventHub, ALaterStreamStartsFromASyncAndSeesOnlyWhatFollows) {
  EventHub hub;
  hub.publish("a");
  auto first = hub.subscribe();
  hub.publish("b");
  auto second = hub.subscribe();
  hub.publish("c");

  EXPECT_EQ(next(hub, *first, true),
            "retry: 1000\n: connected\n\nid: 1\ndata: a\n\nid: 2\ndata: b\n\nid: 3\ndata: c\n\n");
  EXPECT_EQ(next(hub, *second, true),
            "retry: 1000\n: connected\n\nevent: sync\ndata: 2\n\nid: 3\ndata: c\n\n");
  EXPECT_EQ(hub.lastEvent(), 3u);
  // Nothing new within the keep-alive interval: a comment keeps the connection alive.
  EXPECT_EQ(next(hub, *first), ": keep-alive\n\n");
}

TEST(EventHub, AStreamThatFallsTooFarBehindIsEndedAndTheOthersGoOn) {
  EventHub hub;
  auto reader = hub.subscribe();
  auto stalled = hub.subscribe();
  // Each turn adds 1 MiB while the total is at or below the cap, so the last turn pushes the
  // unread backlog past it. Reading after each publish keeps the other stream's backlog at one
  // event.
  const std::string big(1 << 20, 'x');
  std::string chunk;
  for (std::size_t sent = 0; sent <= kMaxPendingEventBytes; sent += big.size()) {
    hub.publish(big);
    ASSERT_TRUE(hub.nextChunk(*reader, false, milliseconds(1), chunk));
  }
  EXPECT_FALSE(hub.nextChunk(*stalled, false, milliseconds(1), chunk));
  hub.publish("after");
  EXPECT_NE(next(hub, *reader).find("data: after\n\n"), std::string::npos);
}

TEST(EventHub, StopEndsEveryStreamAndDropsLaterEvents) {
  EventHub hub;
  auto s = hub.subscribe();
  hub.stop();
  hub.publish("late");
  std::string chunk;
  EXPECT_FALSE(hub.nextChunk(*s, true, milliseconds(1), chunk));
  EXPECT_EQ(hub.lastEvent(), 0u);
}

} // namespace
} // namespace ordelt
