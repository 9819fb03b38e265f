/*
 * Runs a real loopback HTTP server on a port picked by the system and checks who gets in, what
 * they receive and how connections end. The fixture binds the server but leaves it unstarted, so a
 * test can rebind it with other limits or set its fields before calling start. Ordinary requests
 * go through httplib; raw sockets stand in for clients that stall, trickle or vanish. Events
 * emitted on the app come back through the event stream, and their numbers tie them to the replies
 * of bridge calls. Most timing checks use wide upper bounds, so a slow machine does not fail them.
 */
#include "shell/loopback/loopback_server.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ordelt {
namespace {

TEST(LoopbackAddress, OnlyLoopbackHostsWithAPort) {
  struct Case {
    const char* text;
    const char* host; // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0}, {"127.8.9.10:8080", "127.8.9.10", 8080},
      {"localhost:0", "127.0.0.1", 0}, {"[::1]:65535", "::1", 65535},
      {"0.0.0.0:8080", nullptr, 0},    {"192.168.1.20:80", nullptr, 0},
      {"[::]:80", nullptr, 0},         {"example.com:80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},       {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0}, {"127.0.0.1:80x", nullptr, 0},
      {":8080", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<LoopbackAddress> parsed = parseLoopbackAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed);
      // A refusal has to quote the rejected text, so whoever typed the address can see which value
      // was wrong.
      EXPECT_NE(parsed.error().text().find(c.text), std::string::npos) << parsed.error().text();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

class LoopbackServerTest : public testing::ScriptedAppTest {
 protected:
  void SetUp() override {
    ScriptedAppTest::SetUp();
    listNoPorts();
    bindServer({});
  }
  // Runs once from SetUp with default limits and again in tests that need others, before start.
  // The previous server is destroyed first, and since port 0 is requested each time, port, origin
  // and token must be read from the new server afterwards.
  void bindServer(const ConnectionLimits& limits) {
    server.reset();
    auto bound = LoopbackServer::bind(*app, {"127.0.0.1", 0},
                                      {{"assets/app.js", "console.log(1)"},
                                       {"assets/big.js", std::string_view(bigFile)},
                                       {"index.html", "<!doctype html><p>стр</p>"}},
                                      limits);
    ASSERT_TRUE(bound) << bound.error().text();
    server = std::move(*bound);
    // A short interval makes an idle stream write often during a test. The test that needs a
    // silent stream raises it before start.
    server->keepAliveInterval = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    // The server was bound to *app, so it goes first, while the base fixture is still set up.
    server.reset();
    ScriptedAppTest::TearDown();
  }

  // Each call makes a separate client with its own connection. The 10 s read timeout turns a
  // server that does not answer into a failed result instead of a hung test.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  httplib::Result post(const std::string& body, httplib::Headers headers) {
    return client().Post("/bridge/call", headers, body, "application/json");
  }

  // The asset list holds a view of this string, so it is declared before the server: members are
  // destroyed in reverse order, and the bytes outlive whatever still refers to them.
  const std::string bigFile = std::string(40000, 'x');
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(LoopbackServerTest, CallsWithTheTokenReachTheApp) {
  server->start();
  EXPECT_EQ(server->url(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());
  EXPECT_EQ(server->token().size(), 64u);
  auto res = post(R"({"id":1,"method":"ListPorts","args":[]})",
                  {{"X-Ordelt-Token", server->token()}, {"Origin", origin()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"id":1,"ok":true,"result":[]})");
  // No event has been emitted yet, so the reply reports 0 and the page has nothing to wait for.
  EXPECT_EQ(res->get_header_value("X-Ordelt-Events"), "0");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(listed, 1);
}

// A page on another site, a rebound DNS name or a process without the token must not get to run
// anything: each is refused before the bridge sees the call.
TEST_F(LoopbackServerTest, RefusesRequestsFromOutside) {
  server->start();
  const std::string good = server->token();
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* name;
    std::string method;
    httplib::Headers headers;
    std::string contentType;
    int status;
  };
  // The first three cases fail on the token alone: absent, right length with wrong content, and a
  // correct prefix of 10 characters. The others carry the good token, so their refusal has to come
  // from the origin, host, content type or method.
  const std::vector<Case> cases = {
      {"no token", "POST", {}, "application/json", 403},
      {"wrong token",
       "POST",
       {{"X-Ordelt-Token", std::string(good.size(), '0')}},
       "application/json",
       403},
      {"short token", "POST", {{"X-Ordelt-Token", good.substr(0, 10)}}, "application/json", 403},
      {"other origin",
       "POST",
       {{"X-Ordelt-Token", good}, {"Origin", "http://evil.example"}},
       "application/json",
       403},
      {"origin on other port",
       "POST",
       {{"X-Ordelt-Token", good}, {"Origin", "http://127.0.0.1:1"}},
       "application/json",
       403},
      {"rebound host",
       "POST",
       {{"X-Ordelt-Token", good}, {"Host", "evil.example:" + port}},
       "application/json",
       403},
      {"form post", "POST", {{"X-Ordelt-Token", good}}, "text/plain", 415},
      {"preflight",
       "OPTIONS",
       {{"X-Ordelt-Token", good}, {"Origin", origin()}, {"Access-Control-Request-Method", "POST"}},
       "",
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = client();
    httplib::Result res =
        c.method == "OPTIONS"
            ? cli.Options("/bridge/call", c.headers)
            : cli.Post("/bridge/call", c.headers, R"({"id":1,"method":"ListPorts","args":[]})",
                       c.contentType.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(R"("ok":false,"error":"запрос отклонён: )"), std::string::npos)
        << res->body;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // One check after the loop covers every case: a single call that slipped through would have
  // raised the counter.
  EXPECT_EQ(listed, 0);
}

TEST_F(LoopbackServerTest, ThePageNeedsTheTokenOnceThenTheCookie) {
  server->start();
  // httplib keeps no cookie jar, so a request carries the cookie only where the test passes it.
  // That is why the last request here, on the same client, is refused.
  auto cli = client();
  auto without = cli.Get("/");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 403);

  auto index = cli.Get("/?token=" + server->token());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><p>стр</p>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string cookie = index->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  // Keeps the name=value part before the first semicolon. Attributes such as HttpOnly are
  // instructions to the browser and are not sent back.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto script = cli.Get("/assets/app.js", {{"Cookie", pair}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log(1)");
  // index.html is a served asset, so a server that resolved the dots would answer 200. The exact
  // refusal status is left open.
  auto missing = cli.Get("/assets/../index.html", {{"Cookie", pair}});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 200);
  auto noCookie = cli.Get("/assets/app.js");
  ASSERT_TRUE(noCookie);
  EXPECT_EQ(noCookie->status, 403);
}

// Reads the event stream until `count` data lines have arrived; `raw` receives the stream as sent.
std::vector<std::string> readEvents(httplib::Client& cli, const std::string& token,
                                    std::size_t count, std::string* raw = nullptr) {
  std::vector<std::string> events;
  std::string buffer;
  // Network chunks can split an event anywhere, so bytes collect in the buffer until a blank line
  // completes a block. Returning false makes httplib drop the connection, which is how the read
  // ends once enough events are in. The result can hold more than count if one chunk brings
  // several, or fewer if the server ends the stream first.
  cli.Get("/bridge/events?token=" + token, [&](const char* data, std::size_t size) {
    buffer.append(data, size);
    if (raw != nullptr) raw->append(data, size);
    std::size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      // A sync block has a data line of its own; without this skip its number would be counted as
      // an event.
      if (block.rfind("event: ", 0) == 0) continue; // the stream's own notes, not page events
      std::size_t pos = 0;
      // Walks the block line by line. For "id: 1\ndata: a" the first line ends at 5 and has no
      // data prefix; the next starts at 6, and the text from 12 to the end gives "a". Keep-alive,
      // retry and connected lines fall through in the same way.
      while (pos < block.size()) {
        std::size_t eol = block.find('\n', pos);
        if (eol == std::string::npos) eol = block.size();
        if (block.compare(pos, 6, "data: ") == 0)
          events.push_back(block.substr(pos + 6, eol - pos - 6));
        pos = eol + 1;
      }
    }
    return events.size() < count;
  });
  return events;
}

TEST_F(LoopbackServerTest, EventsBeforeTheFirstSubscriberAreKeptInOrder) {
  server->start();
  app->emitEvent("serial:data", JsonValue("первая строка\n"));
  app->emitEvent("serial:connection",
                 JsonObject{{"connected", false}, {"device", ""}, {"baudRate", 0}});
  // The pause lets the reader connect first, so two events come from the backlog and the third
  // arrives on an open stream. All three must still be numbered in one sequence.
  std::jthread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app->emitEvent("serial:error", JsonValue("Ошибка чтения /dev/ttyUSB0: EOF"));
  });
  auto cli = client();
  std::string raw;
  const auto events = readEvents(cli, server->token(), 3, &raw);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(raw.find("id: 1\ndata: {\"event\":\"serial:data\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("id: 3\ndata: {\"event\":\"serial:error\""), std::string::npos) << raw;
  // The line break in the payload stays escaped as JSON. A raw one would split the event over two
  // lines of the stream and break its framing.
  EXPECT_EQ(events[0], R"({"event":"serial:data","payload":"первая строка\n"})");
  EXPECT_EQ(
      events[1],
      R"({"event":"serial:connection","payload":{"connected":false,"device":"","baudRate":0}})");
  EXPECT_EQ(events[2], R"({"event":"serial:error","payload":"Ошибка чтения /dev/ttyUSB0: EOF"})");
}

// Replies and events travel on different connections; the number in each reply lets the page
// wait for the events the method emitted before it returned.
TEST_F(LoopbackServerTest, RepliesNameTheLastEventEmittedBeforeThem) {
  server->start();
  app->emitEvent("serial:data", JsonValue("a"));
  app->emitEvent("serial:data", JsonValue("b"));
  auto res =
      post(R"({"id":1,"method":"Disconnect","args":[]})", {{"X-Ordelt-Token", server->token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Ordelt-Events"), "2");

  // A stream that opens later never saw those two: it is told where its count starts.
  auto first = client();
  // This stream takes the two kept events and closes. Without it the next stream would be the
  // first one and would receive them itself instead of a sync note.
  readEvents(first, server->token(), 2);
  std::jthread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app->emitEvent("serial:data", JsonValue("c"));
  });
  auto second = client();
  std::string raw;
  // One event is enough: the sync note that comes first is skipped by readEvents, so the event
  // returned is "c", and the note is looked for in the raw text.
  const auto events = readEvents(second, server->token(), 1, &raw);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(raw.find("event: sync\ndata: 2\n\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("id: 3\ndata: {\"event\":\"serial:data\",\"payload\":\"c\"}"),
            std::string::npos)
      << raw;
}

TEST_F(LoopbackServerTest, StopRightAfterStartReturns) {
  // Stopping with no pause after start can catch the server before its threads have settled. That
  // depends on scheduling, so it is tried 20 times, each with a newly bound server beside the
  // fixture's own.
  for (int i = 0; i < 20; ++i) {
    auto bound = LoopbackServer::bind(*app, {"127.0.0.1", 0}, {});
    ASSERT_TRUE(bound) << bound.error().text();
    (*bound)->start();
    (*bound)->stop();
  }
}

TEST_F(LoopbackServerTest, StopCancelsTheRunningOperationAndEndsTheStreams) {
  // Set on the thread that runs the operation and read on the test's thread, hence atomic.
  std::atomic<bool> probing{false};
  runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt,
                        [&](const CancelToken& token) {
                          // The flag is raised before blocking, so once the test sees it the
                          // operation is under way and ends only when its token is done.
                          probing = true;
                          testing::blockUntilDone(token);
                        }});
  server->start();
  std::jthread stream([this] {
    auto cli = client();
    readEvents(cli, server->token(), 1000000); // returns when the server ends the stream
  });
  std::string reply;
  std::jthread caller([&] {
    auto run = post(
        R"({"id":5,"method":"RunOperation","args":[{"kind":"erase","device":"/dev/ttyUSB0","confirmation":"ERASE","dryRun":false}]})",
        {{"X-Ordelt-Token", server->token()}});
    // A failed transfer is stored as text too, so the comparison below prints the reason instead
    // of an empty string.
    reply = run ? run->body : "no answer: " + httplib::to_string(run.error());
  });
  // Stopping earlier could find no operation running, and the cancelled reply would then prove
  // nothing.
  ASSERT_TRUE(testing::waitForFlag(probing));
  server->stop();
  // reply is a plain string written by the caller thread; joining first is what makes reading it
  // here well defined.
  caller.join();
  EXPECT_EQ(reply,
            R"({"id":5,"ok":false,"error":"операция отменена пользователем","kind":"cancelled"})");
  // The stream asks for far more events than are emitted, so this join returns only because the
  // server ended it.
  stream.join();
}

// A plain TCP client that sends what a test tells it, from a chosen loopback address.
class RawClient {
 public:
  // Binding the local end before connecting sets the source address the server sees, which lets
  // one test play several clients. The local port stays 0, so the system picks a free one. A
  // failed connect does not throw; it is only recorded for connected().
  RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice. This is also why the
  // tests keep these clients in vectors of unique_ptr.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& text) {
    // Writing to a connection the server has closed would raise SIGPIPE and end the whole test
    // program; MSG_NOSIGNAL turns that into an error. A partial write also counts as failure.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Whether the server has closed the connection; reads what it sent meanwhile into `received`.
  bool closedByServer() {
    // Polls with a zero timeout and drains what is there, so callers can use it in a loop without
    // blocking. Data sent before the close is collected first, over several turns if it exceeds
    // 4096 bytes.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero is an orderly close. A negative result, such as a reset after the server closed with
      // input still unread, counts as closed too.
      if (n <= 0) return true;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string received;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sends one more header line to every client every `interval`, the way a client that wants to
// hold the server's workers would, until it is destroyed.
class SlowSenders {
 public:
  SlowSenders(int port, int count, const char* from, std::chrono::milliseconds interval) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawClient>(port, from));
      // Only the request line goes out. No blank line ever follows, so the header section stays
      // unfinished however many lines are added.
      clients_.back()->send("GET /assets/app.js HTTP/1.1\r\n");
    }
    // Started after the list is complete, because the thread walks it without a lock. Send results
    // are ignored: a client the server has cut off stays in the list and the rest carry on.
    thread_ = std::jthread([this, interval](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& c : clients_)
          c->send("X-Slow: 1\r\n");
        std::this_thread::sleep_for(interval);
      }
    });
  }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  // Declared last so it is destroyed first: jthread asks the loop to stop and joins it while the
  // sockets still exist. The sleep is not interrupted, so destruction can take up to one interval.
  std::jthread thread_;
};

// Each byte of a request restarts no clock: a client trickling header lines in is cut off
// once the whole request is late.
TEST_F(LoopbackServerTest, ARequestTrickledInIsCutAtItsDeadline) {
  ConnectionLimits limits;
  limits.requestDeadline = std::chrono::milliseconds(500);
  bindServer(limits);
  server->start();
  RawClient slow(server->port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET /assets/app.js HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The 20 s limit only keeps a server that does not close from hanging the test. With a line
  // every 50 ms, about ten arrive before the 500 ms deadline, so a timeout restarted by each read
  // would not fire.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    slow.send("X-Slow: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = slow.closedByServer();
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The lower bound shows the close came from the deadline and not from an early refusal. It sits
  // 100 ms under the limit because the server may have started counting before this clock did.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // What it had sent is answered as a bad request, or not at all.
  EXPECT_TRUE(slow.received.empty() || slow.received.rfind("HTTP/1.1 400 ", 0) == 0)
      << slow.received;

  // An idle connection is closed the same way, without a word.
  RawClient idle(server->port());
  ASSERT_TRUE(idle.connected());
  const auto idleStart = std::chrono::steady_clock::now();
  while (!idle.closedByServer() &&
         std::chrono::steady_clock::now() - idleStart < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - idleStart, std::chrono::seconds(10));
}

// With the deadline far off, the caps alone must keep the worker pool for those who hold the
// token: from the same address, from other loopback addresses, idle or trickling.
TEST_F(LoopbackServerTest, IdleAndSlowClientsDoNotDelayACallWithTheToken) {
  ConnectionLimits limits;
  limits.requestDeadline = std::chrono::minutes(2);
  bindServer(limits);
  server->start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i)
    idle.push_back(std::make_unique<RawClient>(server->port()));
  for (int i = 0; i < 40; ++i)
    idle.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.3"));
  SlowSenders sameAddress(server->port(), 40, "127.0.0.1", std::chrono::milliseconds(200));
  SlowSenders otherAddress(server->port(), 40, "127.0.0.2", std::chrono::milliseconds(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let them all be accepted

  // Each round opens a new connection, so it has to be accepted and served amid the crowd instead
  // of reusing a place already won.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto cli = client();
    cli.set_connection_timeout(10, 0);
    auto res = cli.Post("/bridge/call", {{"X-Ordelt-Token", server->token()}},
                        R"({"id":1,"method":"ListPorts","args":[]})", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, R"({"id":1,"ok":true,"result":[]})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }

  // An event stream with the token is not pushed out by newcomers without it.
  std::atomic<bool> streamEnded{false};
  std::jthread stream([&] {
    auto cli = client();
    readEvents(cli, server->token(), 1);
    streamEnded = true;
  });
  // The stream should be open before the newcomers arrive, since the point is whether they
  // displace it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::unique_ptr<RawClient>> more;
  for (int i = 0; i < 40; ++i)
    more.push_back(std::make_unique<RawClient>(server->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  app->emitEvent("serial:data", JsonValue("still here"));
  stream.join();
  EXPECT_TRUE(streamEnded);
}

// A reply made of many ranges of one file would grow with their count; ranges are ignored.
TEST_F(LoopbackServerTest, ManyRangesGetTheWholeFileOnce) {
  server->start();
  // Builds "bytes=0-,0-,..." in which each of the 2600 ranges asks for the whole 40000-byte file.
  // Honoured one by one, they would make a reply of 104,000,000 bytes.
  std::string ranges = "bytes=";
  for (int i = 0; i < 2600; ++i)
    ranges += i == 0 ? "0-" : ",0-";
  auto cli = client();
  auto whole = cli.Get("/assets/big.js?token=" + server->token(), {{"Range", ranges}});
  ASSERT_TRUE(whole) << httplib::to_string(whole.error());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), bigFile.size());
  EXPECT_EQ(whole->body, bigFile);
  EXPECT_EQ(whole->get_header_value("Content-Type").find("multipart"), std::string::npos);

  // A single valid range is ignored as well: the status is 200 with the full body, not 206 with
  // ten bytes.
  auto one = cli.Get("/assets/big.js?token=" + server->token(), {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->body, bigFile);

  // Without the token the ranges must not inflate the refusal either, so its size is checked along
  // with its status.
  auto refused = cli.Get("/assets/big.js", {{"Range", ranges}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_LT(refused->body.size(), 200u) << refused->body.size();
}

// A refused request is answered and its connection closed: it cannot keep the worker for a
// second try.
TEST_F(LoopbackServerTest, ARefusedRequestLosesItsConnection) {
  server->start();
  RawClient raw(server->port());
  // HTTP/1.1 keeps a connection open by default and this request does not ask for a close, so the
  // close seen below is the server's own decision.
  ASSERT_TRUE(raw.send("GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(server->port()) + "\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The assignment inside the condition is intended: each turn stores the latest state, and
  // closedByServer also gathers the reply that is checked afterwards.
  while (!(closed = raw.closedByServer()) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << raw.received;
  EXPECT_NE(raw.received.find("Connection: close\r\n"), std::string::npos) << raw.received;
}

// Whatever the clients do, stop returns within the grace it gives replies in progress.
// Event streams whose readers closed stop counting against their address at once, not when the
// next keep-alive comment finds them gone: the page reloaded many times still gets in.
TEST_F(LoopbackServerTest, AClosedEventStreamIsGoneBeforeItsNextWrite) {
  // With two minutes between keep-alives and no events emitted, nothing is written to the streams
  // during the test. A closed reader therefore has to be noticed by some means other than a failed
  // write.
  server->keepAliveInterval = std::chrono::minutes(2);
  std::mutex mu;
  std::condition_variable changed;
  std::size_t open = 0;
  server->onEventStreams([&](std::size_t now) {
    // The callback can run on a server thread while the test waits, so the count is changed under
    // the same mutex that the wait uses.
    std::lock_guard lock(mu);
    open = now;
    changed.notify_all();
  });
  server->start();
  const auto waitForOpen = [&](std::size_t wanted) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return open == wanted; });
  };
  // Taken from the default limits, the same ones SetUp bound this server with, so the loop fills
  // the address's allowance exactly.
  const std::size_t perAddress = ConnectionLimits{}.perAddress;
  {
    std::vector<std::unique_ptr<RawClient>> streams;
    for (std::size_t i = 0; i < perAddress; ++i) {
      streams.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(streams.back()->send(
          "GET /bridge/events?token=" + server->token() +
          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n"));
    }
    ASSERT_TRUE(waitForOpen(perAddress));
  }
  // Leaving the block closed every socket. The wait gives up after 10 s, well before a keep-alive
  // would be due, so success means the closes were noticed directly.
  ASSERT_TRUE(waitForOpen(0));
  // Comes from the same address, so it depends on the places of the closed streams having been
  // given back.
  auto res = post(R"({"id":1,"method":"ListPorts","args":[]})",
                  {{"X-Ordelt-Token", server->token()}, {"Origin", origin()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LoopbackServerTest, StopDoesNotWaitForClients) {
  ConnectionLimits limits;
  // Far beyond the length of the test, so the request deadline cannot be what frees the server
  // from the slow and idle clients.
  limits.requestDeadline = std::chrono::minutes(2);
  limits.stopGrace = std::chrono::milliseconds(500);
  bindServer(limits);
  server->start();
  SlowSenders slow(server->port(), 3, "127.0.0.1", std::chrono::milliseconds(100));
  RawClient idle(server->port());
  // A stream with the token whose client never reads: its writes stall.
  RawClient stalled(server->port());
  ASSERT_TRUE(stalled.send("GET /bridge/events?token=" + server->token() +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                           "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 200 events of 65,536 bytes queue 13,107,200 bytes of payload for a client that reads none of
  // it, so stop meets a stream with output still pending.
  for (int i = 0; i < 200; ++i)
    app->emitEvent("serial:data", JsonValue(std::string(64 * 1024, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  // The bound allows the 500 ms grace plus time for threads to finish, yet stays far below the
  // two-minute deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

} // namespace
} // namespace ordelt
