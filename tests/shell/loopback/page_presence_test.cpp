// The page's presence as its event streams tell it: gone once the last stream has been closed for
// the grace time, kept through a reload, never gone before it came; and the loopback server
// reporting a real client's stream as it opens and closes.

#include "shell/loopback/loopback_server.hpp"
#include "shell/loopback/page_presence.hpp"
#include "support/app_fixture.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;

// waitUntilGone on a thread of its own, so that a test can see it still waiting.
class Waiter {
 public:
  explicit Waiter(PagePresence& presence)
      : result_(std::async(std::launch::async, [&presence] { return presence.waitUntilGone(); })) {}
  bool stillWaitingAfter(std::chrono::milliseconds time) {
    return result_.wait_for(time) == std::future_status::timeout;
  }
  // The outcome, or an end() after 10 s so that a broken wait fails instead of hanging.
  bool outcome(PagePresence& presence) {
    if (result_.wait_for(10s) == std::future_status::timeout) {
      presence.end();
      ADD_FAILURE() << "the wait did not end";
    }
    return result_.get();
  }

 private:
  std::future<bool> result_;
};

TEST(PagePresence, GoneOnceTheLastStreamHasBeenClosedForTheGraceTime) {
  PagePresence presence(50ms);
  presence.streamsChanged(1);
  presence.streamsChanged(2);
  presence.streamsChanged(1);
  presence.streamsChanged(0);
  Waiter waiter(presence);
  EXPECT_TRUE(waiter.outcome(presence));
}

TEST(PagePresence, NotGoneAfterAReloadOrBeforeThePageCame) {
  const struct {
    const char* name;
    std::vector<std::size_t> streams; // the open streams as reported, in order
  } cases[] = {
      // The reload closes the stream and opens the next within the grace.
      {"a reload", {1, 0, 1}},
      {"a page that never came", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagePresence presence(50ms);
    for (std::size_t open : c.streams)
      presence.streamsChanged(open);
    Waiter waiter(presence);
    EXPECT_TRUE(waiter.stillWaitingAfter(300ms));
    presence.end();
    EXPECT_FALSE(waiter.outcome(presence));
  }
}

TEST(PagePresence, AStopRequestEndsTheWaitWhileThePageIsOpen) {
  PagePresence presence(50ms);
  presence.streamsChanged(1);
  Waiter waiter(presence);
  presence.end();
  EXPECT_FALSE(waiter.outcome(presence));
}

class PagePresenceServerTest : public testing::ScriptedAppTest {
 protected:
  void SetUp() override {
    ScriptedAppTest::SetUp();
    listNoPorts();
    auto bound = LoopbackServer::bind(*app, {"127.0.0.1", 0}, {{"index.html", "<p>стр</p>"}});
    ASSERT_TRUE(bound) << bound.error().text();
    server = std::move(*bound);
    server->keepAliveInterval = 50ms;
    server->onEventStreams([this](std::size_t open) {
      {
        std::lock_guard lock(mu);
        reported.push_back(open);
      }
      presence.streamsChanged(open);
    });
    server->start();
  }
  void TearDown() override {
    server.reset();
    ScriptedAppTest::TearDown();
  }

  // Opens the event stream as the page does and closes it once the first bytes came.
  void openAndCloseTheStream() {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(10, 0);
    client.Get("/bridge/events?token=" + server->token(),
               [](const char*, std::size_t) { return false; });
  }

  std::vector<std::size_t> reportedCopy() {
    std::lock_guard lock(mu);
    return reported;
  }

  PagePresence presence{100ms};
  std::mutex mu;
  std::vector<std::size_t> reported;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(PagePresenceServerTest, ThePageGoesWithItsLastStream) {
  openAndCloseTheStream();
  Waiter waiter(presence);
  EXPECT_TRUE(waiter.outcome(presence));
  EXPECT_EQ(reportedCopy(), (std::vector<std::size_t>{1, 0}));
}

TEST_F(PagePresenceServerTest, AStreamWithoutTheTokenIsNoPage) {
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(10, 0);
  const auto refused = client.Get("/bridge/events?token=wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(reportedCopy().empty());
}

} // namespace
} // namespace ordelt
