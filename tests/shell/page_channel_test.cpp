// The page channel without a window: this test's thread plays the page's thread, `sent` is what
// the page would receive, and wakes are counted instead of scheduled.
#include "shell/page_channel.hpp"
#include "support/engine_fixture.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test plays the page by calling handleMessage and deliverPending itself. Since `sent` has no
// lock, the channel must run the send callback only inside those calls, on the test's thread. The
// wake callback may come from any thread that emits, hence the atomic counter.
class PageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine factory always fails, so these tests are limited to what works without an engine,
    // such as events and ListPorts.
    app = App::NewApp([](EmitFn) -> Result<std::unique_ptr<operationEngine>> {
      return fail("манифест не нужен");
    });
    app->listPorts = [this]() -> Result<std::vector<PortDetails>> {
      listerThread = std::this_thread::get_id();
      // Holds the calling worker until the test sets releaseLister, which makes "a call is still
      // running" a state the test controls.
      while (!releaseLister)
        std::this_thread::sleep_for(1ms);
      return std::vector<PortDetails>{};
    };
    channel = std::make_shared<PageChannel>(
        *app, [this] { ++wakes; }, [this](const std::string& text) { sent.push_back(text); });
    app->startup(channel);
  }
  void TearDown() override {
    // The lister has to be released before the workers are joined, or a test that ended early
    // would leave joinWorkers waiting forever.
    releaseLister = true;
    channel->close();
    channel->joinWorkers();
  }

  // Names of the events (or "reply" for replies) the page received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const std::string& text : sent) {
      const json message = json::parse(text);
      // Takes the payload as a string, so the events emitted in these tests must carry plain
      // strings.
      out.push_back(message.contains("event") ? message["payload"].get<std::string>() : "reply");
    }
    return out;
  }

  // Delivers until `count` messages have reached the page, for up to 5 seconds.
  bool deliverUntil(std::size_t count) {
    for (int i = 0; i < 1000 && sent.size() < count; ++i) {
      channel->deliverPending();
      if (sent.size() < count) std::this_thread::sleep_for(5ms);
    }
    return sent.size() >= count;
  }

  std::unique_ptr<App> app;
  std::shared_ptr<PageChannel> channel;
  std::atomic<int> wakes{0};
  std::atomic<bool> releaseLister{true};
  std::thread::id listerThread;
  std::vector<std::string> sent;
};

TEST_F(PageChannelTest, EventsWaitForTheHelloAndKeepTheirOrder) {
  app->emitEvent("serial:data", "one");
  // Emits from a second thread but joins it at once, so "two" is sure to come after "one".
  std::thread([&] { app->emitEvent("serial:data", "two"); }).join();
  channel->deliverPending();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(wakes.load(), 2);

  app->emitEvent("serial:data", "three"); // queued, not yet delivered when the hello comes
  // The earlier deliverPending already took "one" and "two" off the queue, so the hello releases
  // just those. "three" is still queued and needs a delivery of its own; sent any sooner, it could
  // overtake held events.
  channel->handleMessage(R"({"hello": true})");
  EXPECT_EQ(received(), (std::vector<std::string>{"one", "two"}));
  channel->deliverPending();
  app->emitEvent("serial:data", "four");
  channel->deliverPending();
  EXPECT_EQ(received(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(PageChannelTest, ANewDocumentWaitsForItsOwnHello) {
  channel->handleMessage(R"({"hello": true})");
  // A new document cancels the hello of the one before it, so events are held again until the next
  // hello.
  channel->pageStarted();
  app->emitEvent("serial:data", "during-reload");
  channel->deliverPending();
  EXPECT_TRUE(sent.empty());
  channel->handleMessage(R"({"hello": true})");
  EXPECT_EQ(received(), std::vector<std::string>{"during-reload"});
}

TEST_F(PageChannelTest, CallsRunOnAWorkerAndRepliesNeedNoHello) {
  releaseLister = false;
  channel->handleMessage(R"({"id": 7, "method": "ListPorts", "args": []})");
  // The page's thread is back at once although the call blocks.
  std::this_thread::sleep_for(20ms);
  // Even with a delivery there is no reply yet, because the worker is still held in the lister.
  channel->deliverPending();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(channel->runningCalls(), 1u);
  releaseLister = true;
  ASSERT_TRUE(deliverUntil(1));
  EXPECT_NE(listerThread, std::this_thread::get_id());
  const json reply = json::parse(sent[0]);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["ok"], true) << sent[0];
}

TEST_F(PageChannelTest, AfterCloseNothingReachesThePage) {
  app->emitEvent("serial:data", "held");
  // Moves "held" from the queue to the events waiting for a hello, so close() has to silence that
  // store as well.
  channel->deliverPending();
  releaseLister = false;
  channel->handleMessage(R"({"id": 1, "method": "ListPorts", "args": []})");
  channel->close();
  const int wakesAtClose = wakes.load();
  app->emitEvent("serial:data", "late");
  // Before close() this hello would have released "held", and the call after it would have started
  // a worker.
  channel->handleMessage(R"({"hello": true})");
  channel->handleMessage(R"({"id": 2, "method": "ListPorts", "args": []})");
  // Must come before joinWorkers, which waits for the lister to return.
  releaseLister = true;
  channel->joinWorkers(); // the running call ends; its reply goes nowhere
  channel->deliverPending();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(wakes.load(), wakesAtClose);
  EXPECT_EQ(channel->runningCalls(), 0u);
}

TEST(PageHello, OnlyATrueHelloCounts) {
  // Only a top-level object with the boolean true counts; the string "true", the number 1 and an
  // object inside an array do not. Extra keys do no harm, and text that is not JSON gives false
  // instead of an exception.
  const struct {
    const char* message;
    bool hello;
  } cases[] = {
      {R"({"hello": true})", true},
      {R"({"hello":true,"extra":1})", true},
      {R"({"hello": false})", false},
      {R"({"hello": "true"})", false},
      {R"({"hello": 1})", false},
      {R"([{"hello": true}])", false},
      {R"({"id": 1, "method": "GetToolInfo", "args": []})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(isHelloMessage(c.message), c.hello);
  }
}

} // namespace
} // namespace ordelt
