// The proxy a request goes through, as a corporate network puts one in the way: the standard
// variables read as libcurl reads them, and requests through a real forward proxy on 127.0.0.1
// (tests/support/forward_proxy.py) whose failures name it.
#include "platform/http_client.hpp"
#include "platform/http_proxy.hpp"
#include "platform/process.hpp"
#include "support/forward_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(EnvironmentProxy, ReadAsLibcurlReadsIt) {
  const struct {
    const char* name;
    const char* url;
    std::map<std::string, std::string> variables;
    const char* shown;
  } cases[] = {
      {"https_proxy, its password never shown",
       "https://api.github.com/repos",
       {{"https_proxy", "http://user:secret@proxy.corp:3128/"}},
       "http://proxy.corp:3128"},
      {"HTTPS_PROXY in capitals, no scheme",
       "https://api.github.com/",
       {{"HTTPS_PROXY", "proxy:8080"}},
       "http://proxy:8080"},
      {"HTTP_PROXY in capitals is not read for http",
       "http://example.org/",
       {{"HTTP_PROXY", "proxy:8080"}},
       ""},
      {"http_proxy for http",
       "http://example.org/",
       {{"http_proxy", "proxy:8080"}},
       "http://proxy:8080"},
      {"all_proxy when the scheme has none",
       "https://example.org/",
       {{"all_proxy", "socks5h://s:1080"}, {"http_proxy", "other:1"}},
       "socks5h://s:1080"},
      {"no_proxy names the domain",
       "https://api.github.com/",
       {{"https_proxy", "proxy:8080"}, {"no_proxy", "localhost, .github.com"}},
       ""},
      {"NO_PROXY in capitals",
       "https://api.github.com/",
       {{"https_proxy", "proxy:8080"}, {"NO_PROXY", "api.github.com"}},
       ""},
      {"no_proxy matches whole labels only",
       "https://api.github.com/",
       {{"https_proxy", "proxy:8080"}, {"no_proxy", "hub.com"}},
       "http://proxy:8080"},
      {"no_proxy star",
       "https://api.github.com/",
       {{"https_proxy", "proxy:8080"}, {"no_proxy", "*"}},
       ""},
      {"no_proxy for an address with a port",
       "http://127.0.0.1:8080/x",
       {{"http_proxy", "proxy:8080"}, {"no_proxy", "127.0.0.1"}},
       ""},
      {"nothing set", "https://api.github.com/", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyChoice choice = environmentProxyFor(c.url, [&c](const char* name) {
      const auto it = c.variables.find(name);
      return it == c.variables.end() ? std::string() : it->second;
    });
    EXPECT_EQ(choice.shown, c.shown);
    EXPECT_EQ(choice.proxy, ""); // libcurl reads the variables itself
  }
}

class HttpThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get("/release", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"tag_name\": \"v1\"}", "application/json");
    });
    serverPort = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(serverPort, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server.is_running(); ++i)
      std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
  }

  Result<HttpResponse> fetch(const std::string& url, std::string& body) {
    Result<HttpRequest> request = newHttpRequest(url, {});
    if (!request) return fail(request.error());
    return HttpClient(10s).get(CancelToken(), *request, collectBody(body, 1 << 20));
  }
  std::string releaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(serverPort) + "/release";
  }

  // None of the test machine's own settings: each test sets what it means.
  ScopedEnv noHttp{"http_proxy", nullptr};
  ScopedEnv noHttps{"https_proxy", nullptr};
  ScopedEnv noHttpsCaps{"HTTPS_PROXY", nullptr};
  ScopedEnv noAll{"all_proxy", nullptr};
  ScopedEnv noAllCaps{"ALL_PROXY", nullptr};
  ScopedEnv noBypass{"no_proxy", nullptr};
  ScopedEnv noBypassCaps{"NO_PROXY", nullptr};
  testing::TempDir tmp;
  httplib::Server server;
  int serverPort = 0;
  std::thread serving;
};

TEST_F(HttpThroughProxy, ARequestGoesThroughTheProxyUnlessBypassed) {
  testing::ForwardProxy proxy(tmp.path(), false);
  ASSERT_GT(proxy.port(), 0);
  ScopedEnv through("http_proxy", proxy.address());
  std::string body;
  Result<HttpResponse> got = fetch(releaseUrl(), body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(body, "{\"tag_name\": \"v1\"}");
  EXPECT_EQ(proxy.requests(), "GET " + releaseUrl() + " HTTP/1.1\n");

  ScopedEnv bypass("no_proxy", "127.0.0.1");
  body.clear();
  got = fetch(releaseUrl(), body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(body, "{\"tag_name\": \"v1\"}");
  EXPECT_EQ(proxy.requests(), "GET " + releaseUrl() + " HTTP/1.1\n"); // nothing more
}

TEST_F(HttpThroughProxy, AProxyThatRefusesIsNamedInTheError) {
  testing::ForwardProxy proxy(tmp.path(), true);
  ASSERT_GT(proxy.port(), 0);
  ScopedEnv through("https_proxy",
                    "http://technician:secret@127.0.0.1:" + std::to_string(proxy.port()));
  std::string body;
  Result<HttpResponse> got = fetch("https://updates.example.invalid/release", body);
  ASSERT_FALSE(got);
  const std::string text = got.error().text();
  EXPECT_NE(text.find(" через прокси " + proxy.address() + ": "), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(proxy.requests(), "CONNECT updates.example.invalid:443 HTTP/1.1\n");
}

TEST_F(HttpThroughProxy, AProxyThatIsNotThereIsNamedInTheError) {
  // A port nobody listens on: bound, then let go.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ScopedEnv through("http_proxy", proxy);
  std::string body;
  Result<HttpResponse> got = fetch(releaseUrl(), body);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text().rfind("не удалось подключиться к серверу через прокси " + proxy + ": ", 0),
      0u)
      << got.error().text();
}

} // namespace
} // namespace ordelt
