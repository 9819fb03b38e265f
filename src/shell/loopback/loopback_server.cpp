// The loopback transport of the bridge on cpp-httplib. Requests run on the library's worker
// threads, one per connection that GuardedServer lets in; RunOperation may hold one for
// minutes, and a client without the token holds one only until its request is late or
// refused.
#include "shell/loopback/loopback_server.hpp"

#include "core/task_set.hpp"
#include "shell/bridge.hpp"
#include "shell/loopback/event_hub.hpp"
#include "shell/loopback/guarded_server.hpp"
#include "shell/loopback/page_token.hpp"
#include "shell/shell_log.hpp"

#include <algorithm>
#include <atomic>
#include <httplib.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ordelt {
namespace {

constexpr std::size_t kMaxCallBytes = 1 << 20;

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

} // namespace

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
  std::function<void(std::size_t)> streamsObserver;
  std::mutex streamsMu; // orders the observer's calls with the count they report
  std::size_t streams = 0;

  void streamsChanged(int by) {
    std::lock_guard lock(streamsMu);
    streams = by > 0 ? streams + 1 : streams - 1;
    if (streamsObserver) streamsObserver(streams);
  }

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
    return sameSecret(cookieValue(req.get_header_value("Cookie"), cookieName), token);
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
      streamsChanged(+1);
      // The release runs once the connection is done, before stop() returns, so `this` is
      // still there.
      res.set_chunked_content_provider(
          "text/event-stream",
          [eventHub, subscriber, interval](std::size_t offset, httplib::DataSink& sink) {
            std::string chunk;
            const auto readerGone = [&sink] { return !sink.is_writable(); };
            if (!eventHub->nextChunk(*subscriber, offset == 0, interval, chunk, readerGone)) {
              return false;
            }
            return sink.write(chunk.data(), chunk.size());
          },
          [this, eventHub, subscriber](bool) {
            eventHub->unsubscribe(subscriber);
            streamsChanged(-1);
          });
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

void LoopbackServer::onEventStreams(std::function<void(std::size_t open)> observer) {
  std::lock_guard lock(impl_->streamsMu);
  impl_->streamsObserver = std::move(observer);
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

} // namespace ordelt
