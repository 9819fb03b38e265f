#pragma once
// An HTTP server on cpp-httplib that a local client without the page's token cannot stall.
//
// The library on its own gives every connection a worker for as long as the client keeps
// sending a byte now and then, and waits for all of them when it stops. Here every accepted
// connection is tracked:
// - one request (its headers and body, and the wait for it on a kept-alive connection) must
//   arrive within `requestDeadline` and within a byte budget, however slowly it trickles in;
// - at most `perAddress` connections from one client address and `total` in all; a newcomer
//   beyond a cap takes the place of the oldest connection that is not serving an admitted
//   request, or is closed at once when there is none;
// - `admits` decides right after the headers whether a request is served; a refused one gets
//   its answer and its connection is closed, so it never holds a worker longer;
// - range requests are ignored: the whole body, status 200;
// - closeAll shuts every connection down (a reply already being made gets `stopGrace`), so
//   that stopping never waits on a client.
// The worker pool has a thread for every connection the caps allow, plus spares that close
// the connections beyond them, so a connection that is let in never waits for a worker.

#include "shell/loopback/connection_limits.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <httplib.h>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace ordelt {

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});

  // Binds like bind_to_port (`port` 0: bind_to_any_port) and lets a burst of connections wait
  // to be accepted instead of having their first packets dropped (the library's queue holds
  // five). Returns the port, or -1 when the address cannot be bound.
  int bindTo(const std::string& host, int port);

  // Called on the connection's worker once a request's headers are read, before its body is.
  // Set before the server listens.
  std::function<bool(const httplib::Request&)> admits;

  // Shuts down at once every connection that is not serving an admitted request, and closes
  // every later one as it comes; waits up to `stopGrace` for the admitted ones to finish, then
  // shuts them down as well. Call when stopping, after stop(); the workers then finish without
  // waiting for any client.
  void closeAll();

  // Connections tracked now (for tests).
  std::size_t openConnections();

  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Connection;

  bool process_and_close_socket(socket_t sock) override;
  bool track(const std::shared_ptr<Connection>& connection);
  void setAdmitted(const std::shared_ptr<Connection>& connection, bool admitted);
  void untrack(const std::shared_ptr<Connection>& connection);

  const ConnectionLimits limits_;
  std::mutex mu_;                   // guards connections_ and closing_
  std::condition_variable changed_; // an admitted request ended or a connection went away
  std::list<std::shared_ptr<Connection>> connections_;
  bool closing_ = false;
};

} // namespace ordelt
