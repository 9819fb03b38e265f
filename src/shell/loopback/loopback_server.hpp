#pragma once
// The page and its bridge served over HTTP on a loopback address, so that the real page can run
// in an ordinary browser against the real App (how the page is tested end to end).
//
// Any web page the user visits could otherwise reach this port and drive RunOperation, so every
// request must carry the per-run token, the Host header must name this server and a browser's
// Origin must be this server's own; nothing answers a cross-origin preflight.
//
//   GET  /?token=T            the page; also sets the token as a same-site cookie so the page's
//                             own stylesheet, script and fonts load without it in their URLs
//   GET  /assets/...          the page's files
//   POST /bridge/call         one bridge call (X-Ordelt-Token header); the body and the reply
//                             are the bridge's messages
//   GET  /bridge/events?token=T   server-sent events, one bridge event message per "data:" line

#include "app/app.hpp"
#include "core/error.hpp"
#include "shell/loopback/connection_limits.hpp"
#include "shell/loopback/loopback_address.hpp"
#include "shell/page_files.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ordelt {

class LoopbackServer {
 public:
  // Binds at once; the server answers from start() on. `limits` bound what a client that does
  // not hold the token can take (connection_limits.hpp); tests shorten them.
  static Result<std::unique_ptr<LoopbackServer>> bind(App& app, const LoopbackAddress& address,
                                                      std::vector<PageFile> page = pageFiles(),
                                                      ConnectionLimits limits = {});
  ~LoopbackServer();

  // Called with the number of event streams open each time a stream opens or closes, on the
  // server's threads (PagePresence::streamsChanged). Set before start().
  void onEventStreams(std::function<void(std::size_t open)> observer);

  // Calls app.startup with this server as the shell context, then serves on threads of its own.
  void start();
  // Runs app.shutdown, ends the event streams and the connections, and waits for every
  // request in flight; no client can hold it beyond the limits' stopGrace.
  void stop();

  int port() const;
  const std::string& token() const;
  // The address to open in a browser, token included.
  std::string url() const;

  // How often an idle event stream is sent a comment, so a vanished browser is noticed.
  std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(15)};

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace ordelt
