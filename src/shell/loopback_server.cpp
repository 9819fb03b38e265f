// The loopback transport of the bridge on cpp-httplib. Requests run on the library's worker
// threads, one per connection that GuardedServer lets in; RunOperation may hold one for
// minutes, and a client without the token holds one only until its request is late or
// refused.
#include "shell/loopback_server.hpp"

#include "core/task_set.hpp"
#include "platform/ip_address.hpp"
#include "platform/stop_signals.hpp"
#include "shell/bridge.hpp"
#include "shell/guarded_server.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <thread>

namespace ordelt {
namespace {

constexpr std::size_t kMaxCallBytes = 1 << 20;
// Events kept for a stream that is not reading (or for the first, before it connects); past
// this a stream is closed rather than let the program's memory grow without end.
constexpr std::size_t kMaxPendingEventBytes = 64u << 20;

std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random bytes for the page token");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool sameSecret(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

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
struct EventHub {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> backlog;
  std::size_t backlogBytes = 0;
  bool subscribedOnce = false;
  bool stopping = false;
  std::uint64_t lastNumber = 0;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::uint64_t lastEvent() {
    std::lock_guard lock(mu);
    return lastNumber;
  }

  void publish(const std::string& event) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      std::string message = "id: " + std::to_string(++lastNumber) + "\ndata: " + event + "\n\n";
      if (!subscribedOnce) {
        backlogBytes += message.size();
        backlog.push_back(std::move(message));
        while (backlogBytes > kMaxPendingEventBytes && !backlog.empty()) {
          backlogBytes -= backlog.front().size();
          backlog.pop_front();
        }
        return;
      }
      for (const auto& s : subscribers) {
        if (s->overflowed) continue;
        s->bytes += message.size();
        s->queue.push_back(message);
        if (s->bytes > kMaxPendingEventBytes) s->overflowed = true;
      }
    }
    cv.notify_all();
  }

  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mu);
    if (!subscribedOnce) {
      subscribedOnce = true;
      s->queue = std::move(backlog);
      s->bytes = backlogBytes;
      backlog.clear();
      backlogBytes = 0;
    } else {
      // A later stream has not seen the events before it: it starts counting from here.
      s->queue.push_back("event: sync\ndata: " + std::to_string(lastNumber) + "\n\n");
    }
    subscribers.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mu);
    std::erase(subscribers, s);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
  }
};

class LoopbackContext final : public ShellContext {
 public:
  explicit LoopbackContext(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  void emitEvent(const std::string& name, const JsonValue& payload) override {
    hub_->publish(eventMessage(name, payload));
  }
  void logInfo(const std::string& line) override { writeShellLog("info", line); }
  void logError(const std::string& line) override { writeShellLog("error", line); }

 private:
  std::shared_ptr<EventHub> hub_;
};

void deny(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  std::string body = "{\"id\":null,\"ok\":false,\"error\":";
  appendJsonString(body, "запрос отклонён: " + why);
  body += "}";
  res.set_content(body, "application/json; charset=utf-8");
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    const std::size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair.erase(0, first);
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

} // namespace

Result<LoopbackAddress> parseLoopbackAddress(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return fail("адрес страницы \"" + text + "\": нужен вид хост:порт, например 127.0.0.1:0");
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) {
      return fail("адрес страницы \"" + text + "\": неверный порт \"" + portText + "\"");
    }
    port = port * 10 + (c - '0');
  }
  if (port > 65535)
    return fail("адрес страницы \"" + text + "\": неверный порт \"" + portText + "\"");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";

  // Only an address of this machine's loopback interface: the bridge can erase a device.
  switch (classifyIpAddress(host)) {
  case IpAddressClass::kLoopback:
    break;
  case IpAddressClass::kOther:
    return fail("адрес страницы \"" + text +
                "\": разрешены только адреса loopback (127.0.0.0/8, ::1)");
  case IpAddressClass::kNotAnAddress:
    return fail("адрес страницы \"" + text + "\": хост должен быть адресом loopback, а не \"" +
                host + "\"");
  }
  return LoopbackAddress{host, port};
}

struct LoopbackServer::Impl {
  App& app;
  Bridge bridge;
  std::vector<PageFile> page;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  GuardedServer server;
  LoopbackAddress address;
  int port = 0;
  std::string token = randomToken();
  std::string cookieName;
  std::vector<std::string> hosts; // the Host values this server answers to
  TaskSet listener;               // the accept loop, while it runs
  std::mutex lifeMu;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenerDone{false};
  std::chrono::milliseconds keepAlive{std::chrono::seconds(15)};

  Impl(App& a, std::vector<PageFile> files, const ConnectionLimits& limits)
      : app(a), bridge(a), page(std::move(files)), server(limits) {}

  const PageFile* find(std::string_view path) const {
    for (const PageFile& f : page) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  bool hostAllowed(const std::string& host) const {
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
  }

  bool originAllowed(const std::string& origin) const {
    for (const std::string& h : hosts) {
      if (origin == "http://" + h) return true;
    }
    return false;
  }

  bool tokenPresented(const httplib::Request& req) const {
    if (req.has_header("X-Ordelt-Token"))
      return sameSecret(req.get_header_value("X-Ordelt-Token"), token);
    if (req.has_param("token")) return sameSecret(req.get_param_value("token"), token);
    return sameSecret(cookieValue(req, cookieName), token);
  }

  void servePage(const httplib::Request& req, httplib::Response& res, std::string_view path) {
    const PageFile* file = find(path);
    if (file == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(std::string(file->content), std::string(pageContentType(file->path)));
    if (req.has_param("token")) {
      res.set_header("Set-Cookie",
                     cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
  }

  struct Refusal {
    int status;
    const char* why;
  };

  // Why a request is not served, or nullptr when it may be.
  const Refusal* refusal(const httplib::Request& req) const {
    static const Refusal kForeignHost{403, "чужой заголовок Host"};
    static const Refusal kForeignOrigin{403, "чужой источник (Origin)"};
    static const Refusal kPreflight{403, "запросы с других источников не принимаются"};
    static const Refusal kNoToken{403, "нет верного ключа сеанса"};
    if (!hostAllowed(req.get_header_value("Host"))) return &kForeignHost;
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin")))
      return &kForeignOrigin;
    if (req.method == "OPTIONS") return &kPreflight;
    if (!tokenPresented(req)) return &kNoToken;
    return nullptr;
  }

  void routes() {
    server.set_payload_max_length(kMaxCallBytes);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"Accept-Ranges", "none"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});

    // Refusals are decided as soon as the headers are in, before any body is read; a refused
    // request gets its answer below and then loses its connection.
    server.admits = [this](const httplib::Request& req) { return refusal(req) == nullptr; };
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (const Refusal* refused = refusal(req)) {
        deny(res, refused->status, refused->why);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      servePage(req, res, "index.html");
    });
    server.Get("/index.html", [this](const httplib::Request& req, httplib::Response& res) {
      servePage(req, res, "index.html");
    });
    server.Get(R"(/assets/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      servePage(req, res, "assets/" + req.matches[1].str());
    });

    server.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
      // A form on another site cannot send this type without a preflight, which is refused.
      if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        deny(res, 415, "ожидается application/json");
        return;
      }
      if (stopping) {
        deny(res, 503, "программа завершает работу");
        return;
      }
      std::string reply = bridge.call(req.body);
      res.set_header("X-Ordelt-Events", std::to_string(hub->lastEvent()));
      res.set_content(std::move(reply), "application/json; charset=utf-8");
    });

    server.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
      auto subscriber = hub->subscribe();
      auto eventHub = hub;
      const auto interval = keepAlive;
      res.set_chunked_content_provider(
          "text/event-stream",
          [eventHub, subscriber, interval](std::size_t offset, httplib::DataSink& sink) {
            std::string chunk = offset == 0 ? "retry: 1000\n: connected\n\n" : "";
            {
              std::unique_lock lock(eventHub->mu);
              if (offset != 0) {
                eventHub->cv.wait_for(lock, interval, [&] {
                  return !subscriber->queue.empty() || eventHub->stopping || subscriber->overflowed;
                });
              }
              if (eventHub->stopping || subscriber->overflowed) return false;
              if (offset != 0 && subscriber->queue.empty()) chunk = ": keep-alive\n\n";
              while (!subscriber->queue.empty()) {
                chunk += subscriber->queue.front();
                subscriber->queue.pop_front();
              }
              subscriber->bytes = 0;
            }
            return sink.write(chunk.data(), chunk.size());
          },
          [eventHub, subscriber](bool) { eventHub->unsubscribe(subscriber); });
    });
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(App& app,
                                                             const LoopbackAddress& address,
                                                             std::vector<PageFile> page,
                                                             ConnectionLimits limits) {
  limits.bodyBytes = kMaxCallBytes;
  auto impl = std::make_unique<Impl>(app, std::move(page), limits);
  impl->address = address;
  impl->routes();
  const int port = impl->server.bindTo(address.host, address.port);
  if (port <= 0 && address.port == 0) {
    return fail("не удалось открыть адрес страницы " + address.host + ": порт не выделен");
  }
  if (port <= 0) {
    return fail("не удалось открыть адрес страницы " + address.host + ":" +
                std::to_string(address.port) + ": порт занят или недоступен");
  }
  impl->port = port;
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string hostForm = v6 ? "[" + address.host + "]" : address.host;
  impl->hosts = {hostForm + ":" + std::to_string(port), "localhost:" + std::to_string(port)};
  impl->cookieName = "ordelt_token_" + std::to_string(port);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::~LoopbackServer() {
  stop();
}

void LoopbackServer::start() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->started) return;
  impl_->started = true;
  impl_->keepAlive = keepAliveInterval;
  impl_->app.startup(std::make_shared<LoopbackContext>(impl_->hub));
  if (Status failed = impl_->listener.start([impl = impl_.get()] {
        impl->server.listen_after_bind();
        impl->listenerDone = true;
      })) {
    throw std::runtime_error("failed to start the loopback server's listener: " + failed->text());
  }
  // The library's stop() does nothing until its accept loop runs: without this wait, a stop
  // right after the start would leave that loop running and the join below waiting for ever.
  while (!impl_->server.is_running() && !impl_->listenerDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  std::lock_guard lock(impl_->lifeMu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping = true;
  // What the window does when it closes: the running operation is cancelled where it may be
  // and the monitor closed, before the transport goes away.
  impl_->app.shutdown();
  impl_->hub->stop();
  impl_->server.stop();
  // The library would wait for every connection's client; these are cut instead.
  impl_->server.closeAll();
  impl_->listener.wait();
}

int LoopbackServer::port() const {
  return impl_->port;
}
const std::string& LoopbackServer::token() const {
  return impl_->token;
}

std::string LoopbackServer::url() const {
  return "http://" + impl_->hosts.front() + "/?token=" + impl_->token;
}

Status runLoopbackUntilSignalled(App& app, const std::string& listen, std::ostream& out) {
  Result<LoopbackAddress> address = parseLoopbackAddress(listen);
  if (!address) return address.error();

  // Blocked before any server thread exists, so that only the wait below receives them.
  blockStopSignals();

  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::bind(app, *address);
  if (!server) return server.error();
  (*server)->start();
  out << (*server)->url() << std::endl;
  (void)waitForBlockedStopSignal();
  (*server)->stop();
  return {};
}

} // namespace ordelt
