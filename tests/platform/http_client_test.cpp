// The HTTP client against cpp-httplib's server in this same process, on 127.0.0.1 and a free
// port: under Wine a Windows test cannot run a Linux server as its child, and so one server
// serves both builds. The downloads' tests reach the client through the releases they fetch;
// these hold the client to its own contract.
#include "platform/http_client.hpp"

#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

namespace ordelt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the client sent, as the server saw it.
struct SeenRequest {
  std::string path;
  // Empty when the header was not sent at all, which is not the same as a header with an empty
  // value.
  std::optional<std::string> userAgent;
  bool accept = false;
};

// The pattern repeats only every 251 bytes, a prime, so a chunk of a power-of-two size that is
// lost, doubled or swapped shifts what follows and shows in a comparison. Byte 35 is 245, and byte
// 36 is 252 % 251 = 1.
std::string patternBody(std::size_t bytes) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i)
    body[i] = static_cast<char>(i * 7 % 251);
  return body;
}

// Serves `server` on a thread of its own from construction until destruction.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : server_(server) {
    // Binding comes before the thread starts, so the port is known as soon as the constructor
    // returns. If it fails, no thread is made and running() stays false.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen, and the join would then wait
    // for ever.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(5ms);
  }
  // The thread's lambda holds `this`, so the object must stay where it was built.
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    // stop() makes listen_after_bind() return, and the jthread then joins as it is destroyed.
    // Being the last member, it goes first, while the others still exist. The server is only
    // referred to and must outlive this object.
    if (server_.is_running()) server_.stop();
  }

  // Tests check this before they use the port: it is false after a failed bind, and also when the
  // server did not start within the constructor's wait of 1000 times 5 ms, about 5 seconds.
  bool running() const { return port_ > 0 && server_.is_running(); }
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = -1;
  std::jthread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // 307200 bytes, far more than the 16 KiB that libcurl hands to a write callback at a time by
  // default, so the body arrives in many pieces.
  static constexpr std::size_t kBodyBytes = 300 * 1024;
  static constexpr std::size_t kShortBodyBytes = 1000;

  void SetUp() override {
    server.Get("/body", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(patternBody(kBodyBytes), "application/octet-stream");
    });
    server.Get("/short", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(patternBody(kShortBodyBytes), "application/octet-stream");
    });
    // An absolute location, then a relative one, as release assets are redirected.
    server.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // url() needs `listening`, which is still empty while the handlers are being registered. The
      // call is made only when a request comes in, and by then it is set.
      res.set_redirect(url("/hop"), 301);
    });
    server.Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("/body", 302);
    });
    server.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    // A byte every 20 ms for ten seconds, unless the client goes or the test ends first.
    server.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         // `ending` is looked at before every byte, so the handler
                                         // leaves within about 20 ms of TearDown setting it. A
                                         // failed write means that the client has gone.
                                         for (int i = 0; i < 500 && !ending; ++i) {
                                           if (!sink.write("x", 1)) return false;
                                           std::this_thread::sleep_for(20ms);
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    // The server starts only after every handler is in place. An ASSERT that fails in SetUp also
    // keeps the test body from running.
    listening.emplace(server);
    ASSERT_TRUE(listening->running());
  }

  void TearDown() override {
    // The flag must be set before the reset: stopping the server waits for handlers still at work,
    // and "/slow" could otherwise hold it for up to ten seconds.
    ending = true;
    listening.reset();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listening->port()) + path;
  }

  HttpRequest request(const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}) const {
    // An ASSERT cannot be used in a function that returns a value, so a refused request is
    // recorded as a failure and an empty one is returned in its place.
    Result<HttpRequest> made = newHttpRequest(url(path), std::move(headers));
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : HttpRequest{};
  }

  void record(const httplib::Request& req) {
    SeenRequest seen{req.path, std::nullopt, req.has_header("Accept")};
    if (req.has_header("User-Agent")) seen.userAgent = req.get_header_value("User-Agent");
    // Handlers run on the server's threads while the test reads on its own, so the list is touched
    // only under the lock. The entry is built before the lock is taken.
    std::lock_guard lock(seenMu);
    seenRequests.push_back(std::move(seen));
  }

  // Returns a copy, so the caller can go through it without the lock while requests may still be
  // coming in.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(seenMu);
    return seenRequests;
  }

  // A receiver that reads every body and notes each final status it was shown.
  HttpReceiver everything(std::string& body, std::vector<long>& statuses) {
    // The callbacks hold references to the caller's body and statuses, which must live until get()
    // has returned. Returning true from onStatus asks for the body.
    HttpReceiver receiver;
    receiver.onStatus = [&statuses](long status) {
      statuses.push_back(status);
      return true;
    };
    receiver.onBody = [&body](std::string_view chunk) -> Status {
      body.append(chunk);
      return std::nullopt;
    };
    return receiver;
  }

  HttpClient client{10s};
  httplib::Server server;
  std::atomic<bool> ending = false;
  // Handlers use the mutex and the list declared below, and those would be destroyed before this
  // member. TearDown therefore ends the server while the whole fixture still exists.
  std::optional<ServerThread> listening;
  std::mutex seenMu;
  std::vector<SeenRequest> seenRequests;
};

TEST_F(HttpClientTest, BodyArrivesWholeAndInOrder) {
  std::string body;
  std::vector<long> statuses;
  Result<HttpResponse> got =
      client.get(CancelToken(), request("/body"), everything(body, statuses));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(statuses, std::vector<long>{200});
  EXPECT_EQ(got->bodyBytes, kBodyBytes);
  EXPECT_FALSE(got->bodyCut);
  EXPECT_FALSE(got->bodyError);
  // Compared as a bool, so that a failure does not print two bodies of 300 KiB.
  EXPECT_TRUE(body == patternBody(kBodyBytes));
}

TEST_F(HttpClientTest, FollowsRedirectsWithTheCallersHeaders) {
  std::string body;
  std::vector<long> statuses;
  Result<HttpResponse> got =
      client.get(CancelToken(), request("/moved", {{"User-Agent", "ordelt-test"}}),
                 everything(body, statuses));
  ASSERT_TRUE(got) << got.error().text();
  // The redirects are not the final response: only the last status reaches the caller.
  EXPECT_EQ(statuses, std::vector<long>{200});
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(body == patternBody(kBodyBytes));
  const std::vector<SeenRequest> requests = seen();
  // One request for each hop: "/moved" answers 301 with a full address, "/hop" answers 302 with a
  // bare path, and "/body" answers 200. The caller's header has to be on all three, not just the
  // first.
  ASSERT_EQ(requests.size(), 3u);
  const char* const hops[] = {"/moved", "/hop", "/body"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(hops[i]);
    EXPECT_EQ(requests[i].path, hops[i]);
    EXPECT_EQ(requests[i].userAgent, "ordelt-test");
  }
}

TEST_F(HttpClientTest, OtherStatusesAreTheResponsesNotFailures) {
  struct Case {
    long status;
    bool readBody; // the caller wants the body of this status
    const char* body;
  };
  const Case cases[] = {
      {404, false, ""},
      {500, true, "status 500"},
      {503, false, ""},
      {403, true, "status 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string body;
    HttpReceiver receiver = collectBody(body, 1024);
    // With no onStatus the body is read whatever the status. With the one that collectBody sets,
    // the body of these statuses is left out.
    if (c.readBody) receiver.onStatus = nullptr;
    Result<HttpResponse> got =
        client.get(CancelToken(), request("/status/" + std::to_string(c.status)), receiver);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(body, c.body);
    // bodyBytes counts what reached the receiver, so it is 0 for a body left out, and leaving it
    // out counts neither as a cut nor as an error.
    EXPECT_EQ(got->bodyBytes, body.size());
    EXPECT_FALSE(got->bodyCut);
    EXPECT_FALSE(got->bodyError);
  }
}

TEST_F(HttpClientTest, BodyLimitStopsTheTransferWithoutError) {
  struct Case {
    std::uint64_t limit;
    bool cut;
  };
  // The body is 1000 bytes. A limit of 999 cuts it, while a limit of exactly 1000 does not: only a
  // byte beyond the limit makes a cut. A limit of 0 cuts at once and leaves the body empty.
  const Case cases[] = {
      {0, true},
      {100, true},
      {kShortBodyBytes - 1, true},
      {kShortBodyBytes, false},
      {kShortBodyBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string body;
    Result<HttpResponse> got =
        client.get(CancelToken(), request("/short"), collectBody(body, c.limit));
    ASSERT_TRUE(got) << got.error().text();
    const std::size_t expected = c.cut ? c.limit : kShortBodyBytes;
    EXPECT_EQ(got->bodyBytes, expected);
    EXPECT_EQ(got->bodyCut, c.cut);
    EXPECT_FALSE(got->bodyError);
    EXPECT_TRUE(body == patternBody(kShortBodyBytes).substr(0, expected));
  }
}

TEST_F(HttpClientTest, CancelEndsASlowTransferPromptly) {
  auto [token, cancel] = CancelToken::withCancel(CancelToken());
  std::atomic<bool> receiving = false;
  HttpReceiver receiver;
  receiver.onBody = [&receiving](std::string_view) -> Status {
    receiving = true;
    return std::nullopt;
  };
  Clock::time_point cancelledAt;
  // The cancel waits for the first byte of the body, so the status has already arrived. After
  // about 5 seconds without a byte it cancels all the same, so that get() returns and the check of
  // `receiving` reports the failure.
  std::jthread canceller([&, cancelFn = cancel] {
    for (int i = 0; i < 1000 && !receiving; ++i)
      std::this_thread::sleep_for(5ms);
    cancelledAt = Clock::now();
    cancelFn();
  });
  Result<HttpResponse> got = client.get(token, request("/slow"), receiver);
  const Clock::time_point returnedAt = Clock::now();
  // cancelledAt is a plain variable written by the other thread; it may be read only after this
  // join.
  canceller.join();
  ASSERT_TRUE(receiving);
  // The response had begun, so get() succeeds with its status and the cancellation is found in
  // bodyError.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  ASSERT_TRUE(got->bodyError);
  EXPECT_EQ(got->bodyError->text(), "context canceled");
  EXPECT_EQ(got->bodyError->kind(), ErrorKind::kCancelled);
  // The whole body would take ten seconds, so a return within half a second shows that the
  // transfer was broken off and not waited out.
  EXPECT_LT(returnedAt - cancelledAt, 500ms);
}

TEST_F(HttpClientTest, SendsTheTransportsOwnNameOnlyWhenAsked) {
  // The name of the libcurl the program was built with, as GitHub receives it.
  EXPECT_EQ(defaultUserAgent(), "libcurl/" LIBCURL_VERSION);
  std::string ignored;
  // Only the request's headers matter here, so a limit of 0 drops the body, which is still a
  // success.
  ASSERT_TRUE(client.get(CancelToken(), request("/short", {{"User-Agent", defaultUserAgent()}}),
                         collectBody(ignored, 0)));
  ASSERT_TRUE(client.get(CancelToken(), request("/short"), collectBody(ignored, 0)));
  const std::vector<SeenRequest> requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].userAgent, "libcurl/" LIBCURL_VERSION);
  EXPECT_FALSE(requests[1].userAgent);
  // Nor does the transport add an Accept of its own.
  EXPECT_FALSE(requests[0].accept);
  EXPECT_FALSE(requests[1].accept);
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Only where cpp-httplib has a TLS server, the Linux build. Under Wine, Schannel accepts a
// certificate that no authority vouches for, so there only a real Windows machine could show
// this.

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

TEST(HttpClientTls, RefusesACertificateNoAuthorityVouchesFor) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  ASSERT_TRUE(cert);
  // The field counts from zero, so 2 means an X.509 version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until an hour from now, so the dates give no reason to refuse it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so no
  // authority stands behind it. The name matches the address used below, which leaves the missing
  // authority as the reason for refusal.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  httplib::SSLServer server(cert.get(), key.get());
  ASSERT_TRUE(server.is_valid());
  // Counted on the server's thread and read on the test's, hence atomic.
  std::atomic<int> served = 0;
  server.Get("/body", [&served](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  ServerThread listening(server);
  ASSERT_TRUE(listening.running());

  std::string body;
  Result<HttpRequest> request =
      newHttpRequest("https://127.0.0.1:" + std::to_string(listening.port()) + "/body", {});
  ASSERT_TRUE(request);
  Result<HttpResponse> got = HttpClient(10s).get(CancelToken(), *request, collectBody(body, 100));
  // The refusal comes before there is any response, so get() itself fails, unlike a transfer
  // broken off in the body.
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().text().starts_with("сертификат сервера не прошёл проверку (SSL peer certificate"))
      << got.error().text();
  // The handshake fails before the request is sent, so the handler must never have run.
  EXPECT_EQ(served, 0);
  EXPECT_EQ(body, "");
}
#endif

} // namespace
} // namespace ordelt
