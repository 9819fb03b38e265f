/*
 * Drives the loopback server over real HTTP connections with a scripted app behind it, and checks
 * which listen addresses its parser accepts. The fixture binds port 0, so the system picks a free
 * port, and the tests start the server themselves once they are ready for it. Calls go in as posts
 * to /bridge/call with the token in a header, and app events come back on /bridge/events as a
 * numbered stream. Page files need the token or the cookie handed out for it. The counter `listed`
 * tells whether a call got as far as the app.
 */
#include "shell/loopback_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/app_fixture.hpp"
#include "support/engine_fixture.hpp"

namespace ordelt {
namespace {

TEST(LoopbackAddress, OnlyLoopbackHostsWithAPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.8.9.10:8080", "127.8.9.10", 8080},
      {"localhost:0", "127.0.0.1", 0},
      {"[::1]:65535", "::1", 65535},
      {"0.0.0.0:8080", nullptr, 0},
      {"192.168.1.20:80", nullptr, 0},
      {"[::]:80", nullptr, 0},
      {"example.com:80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {":8080", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<LoopbackAddress> parsed = parseLoopbackAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed);
      // The error has to quote the refused text, so that the user sees which address was meant.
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
    auto bound = LoopbackServer::bind(*app, {"127.0.0.1", 0},
                                       {{"assets/app.js", "console.log(1)"}, {"index.html", "<!doctype html><p>стр</p>"}});
    ASSERT_TRUE(bound) << bound.error().text();
    server = std::move(*bound);
    server->keepAliveInterval = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    // The server was bound to *app, so it goes before the base fixture takes its own part down.
    server.reset();
    ScriptedAppTest::TearDown();
  }

  // The read timeout of 10 seconds turns a server that stays silent into a failed result instead
  // of a hanging test.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // Each post has a client and so a connection of its own, which lets it run while another thread
  // is reading the event stream.
  httplib::Result post(const std::string& body, httplib::Headers headers) {
    return client().Post("/bridge/call", headers, body, "application/json");
  }

  std::unique_ptr<LoopbackServer> server;
};

TEST_F(LoopbackServerTest, CallsWithTheTokenReachTheApp) {
  server->start();
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());
  EXPECT_EQ(server->token().size(), 64u);
  auto res = post(R"({"id":1,"method":"ListPorts","args":[]})",
                  {{"X-Ordelt-Token", server->token()}, {"Origin", origin()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"id":1,"ok":true,"result":[]})");
  // Nothing has been emitted yet, so the reply names event 0 as the last one.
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
  // The wrong token has the full length and the short one is a true prefix, so neither length nor
  // a matching start is enough. From "other origin" on the token is right, which leaves the
  // origin, host, content type or HTTP method as the only ground for refusal.
  const std::vector<Case> cases = {
      {"no token", "POST", {}, "application/json", 403},
      {"wrong token", "POST", {{"X-Ordelt-Token", std::string(good.size(), '0')}}, "application/json", 403},
      {"short token", "POST", {{"X-Ordelt-Token", good.substr(0, 10)}}, "application/json", 403},
      {"other origin", "POST", {{"X-Ordelt-Token", good}, {"Origin", "http://evil.example"}}, "application/json", 403},
      {"origin on other port", "POST", {{"X-Ordelt-Token", good}, {"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
      {"rebound host", "POST", {{"X-Ordelt-Token", good}, {"Host", "evil.example:" + port}}, "application/json", 403},
      {"form post", "POST", {{"X-Ordelt-Token", good}}, "text/plain", 415},
      {"preflight", "OPTIONS", {{"X-Ordelt-Token", good}, {"Origin", origin()}, {"Access-Control-Request-Method", "POST"}}, "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = client();
    httplib::Result res = c.method == "OPTIONS"
                              ? cli.Options("/bridge/call", c.headers)
                              : cli.Post("/bridge/call", c.headers, R"({"id":1,"method":"ListPorts","args":[]})", c.contentType.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A refusal has the JSON shape of a failed call, so the page can read both the same way.
    EXPECT_NE(res->body.find(R"("ok":false,"error":"запрос отклонён: )"), std::string::npos) << res->body;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // The posts carry a ListPorts call that would have raised this counter had any of them reached
  // the app.
  EXPECT_EQ(listed, 0);
}

TEST_F(LoopbackServerTest, ThePageNeedsTheTokenOnceThenTheCookie) {
  server->start();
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

  // Keeps only the name=value part before the first semicolon, which is what a browser sends back;
  // attributes such as HttpOnly are not part of the Cookie header.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto script = cli.Get("/assets/app.js", {{"Cookie", pair}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log(1)");
  // index.html does exist and the cookie is valid, so a 200 here would mean that the path had
  // climbed out of assets.
  auto missing = cli.Get("/assets/../index.html", {{"Cookie", pair}});
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status, 200);
  // httplib's client does not store cookies, so this request carries none although an earlier
  // answer on the same client set one.
  auto noCookie = cli.Get("/assets/app.js");
  ASSERT_TRUE(noCookie);
  EXPECT_EQ(noCookie->status, 403);
}

// Reads the event stream until `count` data lines have arrived; `raw` receives the stream as sent.
std::vector<std::string> readEvents(httplib::Client& cli, const std::string& token, std::size_t count,
                                    std::string* raw = nullptr) {
  std::vector<std::string> events;
  std::string buffer;
  cli.Get("/bridge/events?token=" + token, [&](const char* data, std::size_t size) {
    buffer.append(data, size);
    if (raw != nullptr) raw->append(data, size);
    std::size_t end;
    // Chunks need not match event boundaries, so only blocks closed by an empty line are taken and
    // the rest waits in the buffer. From "id: 1\ndata: x\n\nid: 2" the block "id: 1\ndata: x" is
    // cut out and "id: 2" stays for the next chunk.
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      const std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (block.rfind("event: ", 0) == 0) continue;  // the stream's own notes, not page events
      std::size_t pos = 0;
      while (pos < block.size()) {
        std::size_t eol = block.find('\n', pos);
        // The last line of a block has no newline left, as the search above cut it off. In "id:
        // 1\ndata: x" the second line starts at 6 and ends at 13, so one character, "x", is taken
        // from position 12.
        if (eol == std::string::npos) eol = block.size();
        if (block.compare(pos, 6, "data: ") == 0) events.push_back(block.substr(pos + 6, eol - pos - 6));
        pos = eol + 1;
      }
    }
    // Returning false makes httplib drop the connection. The check comes after the whole chunk, so
    // the result can hold more than `count` events.
    return events.size() < count;
  });
  return events;
}

TEST_F(LoopbackServerTest, EventsBeforeTheFirstSubscriberAreKeptInOrder) {
  server->start();
  app->emitEvent("serial:data", JsonValue("первая строка\n"));
  app->emitEvent("serial:connection", JsonObject{{"connected", false}, {"device", ""}, {"baudRate", 0}});
  // The delay gives the reader time to subscribe, so the third event normally arrives live, after
  // the two that were kept.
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
  // The newline inside the payload travels as a JSON escape; a raw one would split the data line.
  EXPECT_EQ(events[0], R"({"event":"serial:data","payload":"первая строка\n"})");
  EXPECT_EQ(events[1], R"({"event":"serial:connection","payload":{"connected":false,"device":"","baudRate":0}})");
  EXPECT_EQ(events[2], R"({"event":"serial:error","payload":"Ошибка чтения /dev/ttyUSB0: EOF"})");
}

// Replies and events travel on different connections; the number in each reply lets the page
// wait for the events the method emitted before it returned.
TEST_F(LoopbackServerTest, RepliesNameTheLastEventEmittedBeforeThem) {
  server->start();
  app->emitEvent("serial:data", JsonValue("a"));
  app->emitEvent("serial:data", JsonValue("b"));
  auto res = post(R"({"id":1,"method":"Disconnect","args":[]})", {{"X-Ordelt-Token", server->token()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Ordelt-Events"), "2");

  // A stream that opens later never saw those two: it is told where its count starts.
  auto first = client();
  // Takes the two kept events off the server. Without this reader the second stream would receive
  // them first and its count would not start at 2.
  readEvents(first, server->token(), 2);
  std::jthread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app->emitEvent("serial:data", JsonValue("c"));
  });
  auto second = client();
  std::string raw;
  // The sync block is skipped by readEvents and does not count, so the one event awaited is "c";
  // the note itself can only be found in `raw`.
  const auto events = readEvents(second, server->token(), 1, &raw);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(raw.find("event: sync\ndata: 2\n\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("id: 3\ndata: {\"event\":\"serial:data\",\"payload\":\"c\"}"), std::string::npos) << raw;
}

TEST_F(LoopbackServerTest, StopRightAfterStartReturns) {
  // A stop() that does not return would hang the test here. The repeats vary how far the server's
  // threads have come when stop() arrives.
  for (int i = 0; i < 20; ++i) {
    auto bound = LoopbackServer::bind(*app, {"127.0.0.1", 0}, {});
    ASSERT_TRUE(bound) << bound.error().text();
    (*bound)->start();
    (*bound)->stop();
  }
}

TEST_F(LoopbackServerTest, StopCancelsTheRunningOperationAndEndsTheStreams) {
  // Set from inside the scripted chip_id step, so the test knows that the operation is under way
  // before it stops the server.
  std::atomic<bool> probing{false};
  runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, [&](const CancelToken& token) {
                          probing = true;
                          testing::blockUntilDone(token);
                        }});
  server->start();
  std::jthread stream([this] {
    auto cli = client();
    // The count is far beyond what is emitted, so the reader cannot leave by itself and the later
    // join shows that stop() ended the stream.
    readEvents(cli, server->token(), 1000000);  // returns when the server ends the stream
  });
  std::string reply;
  // The post blocks until the operation ends, so it needs a thread of its own while this one calls
  // stop().
  std::jthread caller([&] {
    auto run = post(R"({"id":5,"method":"RunOperation","args":[{"kind":"erase","device":"/dev/ttyUSB0","confirmation":"ERASE","dryRun":false}]})",
               {{"X-Ordelt-Token", server->token()}});
    reply = run ? run->body : "no answer: " + httplib::to_string(run.error());
  });
  ASSERT_TRUE(testing::waitForFlag(probing));
  server->stop();
  // `reply` is a plain string written by the caller thread, so it may be read only after this
  // join.
  caller.join();
  // The caller still gets a complete answer with the cancellation error, not a broken connection.
  EXPECT_EQ(reply, R"({"id":5,"ok":false,"error":"операция отменена пользователем"})");
  stream.join();
}

}  // namespace
}  // namespace ordelt
