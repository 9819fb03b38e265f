// The user's proxy on Windows as the browser takes it: the Internet settings (a proxy with its
// bypass list, or an automatic configuration script) written into the prefix's registry, and
// requests through a proxy on 127.0.0.1 in this same process. 127.0.0.1 itself is always
// bypassed here, so the other tests running beside these reach their own servers directly.
#include "platform/http_client.hpp"
#include "platform/http_proxy.hpp"
#include "support/scoped_env.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace ordelt {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The Internet settings' own record of the connection's proxy, as the settings dialog writes it,
// for the life of the object.
class InternetSettings {
 public:
  enum Flags : DWORD { kDirect = 1, kProxy = 2, kScript = 4 };
  InternetSettings(DWORD flags, const std::string& proxy, const std::string& bypass,
                   const std::string& script) {
    std::vector<unsigned char> blob;
    const auto word = [&blob](DWORD value) {
      for (int i = 0; i < 4; ++i)
        blob.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    const auto text = [&blob, &word](const std::string& value) {
      word(static_cast<DWORD>(value.size()));
      blob.insert(blob.end(), value.begin(), value.end());
    };
    word(0x46); // the record's version
    word(1);    // its change counter
    word(flags);
    text(proxy);
    text(bypass);
    text(script);
    for (int i = 0; i < 8; ++i)
      word(0);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;
  ~InternetSettings() {
    (void)RegDeleteValueW(key_, L"DefaultConnectionSettings");
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
};

// The proxy: answers plain requests for other servers itself, and refuses tunnels.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get(R"(http://.*)", [this](const httplib::Request& req, httplib::Response& res) {
      seen.push_back(req.path);
      res.set_content("через прокси", "text/plain");
    });
    server.Get("/proxy.pac", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("function FindProxyForURL(url, host) {\n"
                      "  if (host == \"127.0.0.1\" || dnsDomainIs(host, \"direct.example\"))\n"
                      "    return \"DIRECT\";\n"
                      "  return \"PROXY 127.0.0.1:3129; DIRECT\";\n"
                      "}\n",
                      "application/x-ns-proxy-autoconfig");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server.is_running(); ++i)
      std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // None of the machine's variables: the settings decide.
  ScopedEnv noHttp{"http_proxy", nullptr};
  ScopedEnv noHttps{"https_proxy", nullptr};
  ScopedEnv noAll{"all_proxy", nullptr};
  ScopedEnv noBypass{"no_proxy", nullptr};
  httplib::Server server;
  int port = 0;
  std::thread serving;
  std::vector<std::string> seen;
};

TEST_F(ProxyTest, TheSettingsProxyAndItsBypassList) {
  const struct {
    const char* name;
    const char* proxy;
    const char* url;
    const char* shown;
  } cases[] = {
      {"one proxy for every scheme", "proxy.corp:3128", "https://api.github.com/",
       "http://proxy.corp:3128"},
      {"a proxy per scheme", "http=web.corp:80;https=secure.corp:8443", "https://api.github.com/",
       "http://secure.corp:8443"},
      {"a proxy per scheme, http", "http=web.corp:80;https=secure.corp:8443", "http://example.org/",
       "http://web.corp:80"},
      {"a name without a dot is local", "proxy.corp:3128", "http://buildserver/x", ""},
      {"a bypass pattern", "proxy.corp:3128", "https://tools.corp.local/x", ""},
      {"127.0.0.1 on the bypass list", "proxy.corp:3128", "http://127.0.0.1:8080/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InternetSettings settings(InternetSettings::kDirect | InternetSettings::kProxy, c.proxy,
                              "*.corp.local;127.0.0.1;<local>", "");
    const ProxyChoice choice = proxyFor(c.url);
    EXPECT_EQ(choice.shown, c.shown);
    EXPECT_EQ(choice.proxy, c.shown);
    EXPECT_EQ(choice.systemCredentials, std::string(c.shown) != "");
  }
  // The variables, where set, decide over the settings.
  InternetSettings settings(InternetSettings::kProxy, "proxy.corp:3128", "", "");
  ScopedEnv variable("https_proxy", "http://other:1");
  const ProxyChoice choice = proxyFor("https://api.github.com/");
  EXPECT_EQ(choice.shown, "http://other:1");
  EXPECT_EQ(choice.proxy, "");
}

TEST_F(ProxyTest, TheAutomaticConfigurationScript) {
  InternetSettings settings(InternetSettings::kDirect | InternetSettings::kScript, "", "",
                            "http://" + address() + "/proxy.pac");
  EXPECT_EQ(proxyFor("https://api.github.com/").shown, "http://127.0.0.1:3129");
  EXPECT_EQ(proxyFor("https://files.direct.example/x").shown, "");
}

TEST_F(ProxyTest, RequestsGoThroughTheSettingsProxyWhichIsNamedWhenItRefuses) {
  InternetSettings settings(InternetSettings::kProxy, address(), "127.0.0.1", "");
  std::string body;
  Result<HttpRequest> request = newHttpRequest("http://release.example/latest", {});
  ASSERT_TRUE(request);
  Result<HttpResponse> got =
      HttpClient(10s).get(CancelToken(), *request, collectBody(body, 1 << 20));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(body, "через прокси");
  EXPECT_EQ(seen, std::vector<std::string>{"http://release.example/latest"});

  // A tunnel it does not open: the error names it.
  request = newHttpRequest("https://release.example/latest", {});
  ASSERT_TRUE(request);
  got = HttpClient(10s).get(CancelToken(), *request, collectBody(body, 1 << 20));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find(" через прокси http://" + address() + ": "), std::string::npos)
      << got.error().text();
}

} // namespace
} // namespace ordelt
