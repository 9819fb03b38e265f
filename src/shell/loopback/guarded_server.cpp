#include "shell/loopback/guarded_server.hpp"

#include "platform/socket.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ordelt {
namespace {

// Threads beyond the caps: they only close the connections that the caps turn away.
constexpr std::size_t kSpareWorkers = 8;
// Connections waiting to be accepted: room for every connection the caps allow, twice over.
constexpr int kListenBacklog = 256;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The connection as the library reads and writes it. Reads stop at the request's deadline and
// byte budget, whichever comes first; what was read ahead stays for the next request.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, std::chrono::milliseconds writeTimeout)
      : sock_(sock), writeTimeout_(writeTimeout), buffer_(4096) {}

  // A new request may now arrive until `deadline`, its headers within `headerBytes`.
  void beginRequest(Clock::time_point deadline, std::size_t headerBytes) {
    deadline_ = deadline;
    budget_ = headerBytes;
  }
  // The headers are in: the body may take `bodyBytes` more, by the same deadline.
  void headersRead(std::size_t bodyBytes) { budget_ = bodyBytes; }

  // Whether a request begins before the deadline.
  bool waitForRequest() {
    if (offset_ < filled_) return true;
    return waitSocketReadable(sock_, until(deadline_)) == SocketWait::kReady;
  }

  bool is_readable() const override {
    return offset_ < filled_ || (Clock::now() < deadline_ &&
                                 waitSocketReadable(sock_, until(deadline_)) == SocketWait::kReady);
  }

  bool is_writable() const override {
    return waitSocketWritable(sock_, writeTimeout_) == SocketWait::kReady && socketPeerOpen(sock_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == filled_) {
      if (budget_ == 0 || Clock::now() >= deadline_) return -1;
      if (waitSocketReadable(sock_, until(deadline_)) != SocketWait::kReady) return -1;
      const long n = receiveFromSocket(sock_, buffer_.data(), std::min(buffer_.size(), budget_));
      if (n <= 0) return n;
      budget_ -= static_cast<std::size_t>(n);
      offset_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, count);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sendToSocket(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    const SocketAddress peer = socketPeerAddress(sock_);
    ip = peer.ip;
    port = peer.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    const SocketAddress local = socketLocalAddress(sock_);
    ip = local.ip;
    port = local.port;
  }

  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  std::chrono::milliseconds writeTimeout_;
  Clock::time_point deadline_ = Clock::now();
  std::size_t budget_ = 0;
  std::vector<char> buffer_;
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

} // namespace

struct GuardedServer::Connection {
  socket_t sock;
  std::string address;
  Clock::time_point since; // when it began waiting for its current request
  bool admitted = false;   // serving an admitted request: never evicted for a newcomer
  bool evicted = false;    // shut down to make room; no longer counted
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  const std::size_t workers = limits_.total + kSpareWorkers;
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // The library's own options let any process of the same user listen on our port beside us
  // (SO_REUSEPORT) and take requests that carry this program's token.
  set_socket_options([](socket_t sock) { setExclusiveListenOptions(sock); });
}

int GuardedServer::bindTo(const std::string& host, int port) {
  if (port == 0) {
    port = bind_to_any_port(host);
    if (port <= 0) return -1;
  } else if (!bind_to_port(host, port)) {
    return -1;
  }
  setListenBacklog(svr_sock_, kListenBacklog);
  return port;
}

bool GuardedServer::track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  std::size_t fromAddress = 0;
  std::size_t all = 0;
  for (const auto& c : connections_) {
    if (c->evicted) continue;
    ++all;
    if (c->address == connection->address) ++fromAddress;
  }
  const bool addressFull = fromAddress >= limits_.perAddress;
  if (addressFull || all >= limits_.total) {
    // The one that has waited longest for a request of its own that could be admitted.
    std::shared_ptr<Connection> victim;
    for (const auto& c : connections_) {
      if (c->evicted || c->admitted) continue;
      if (addressFull && c->address != connection->address) continue;
      if (!victim || c->since < victim->since) victim = c;
    }
    if (!victim) return false;
    victim->evicted = true;
    shutdownSocket(victim->sock);
  }
  connections_.push_back(connection);
  return true;
}

void GuardedServer::setAdmitted(const std::shared_ptr<Connection>& connection, bool admitted) {
  {
    std::lock_guard lock(mu_);
    connection->admitted = admitted;
    if (!admitted) connection->since = Clock::now();
    if (!admitted && closing_) shutdownSocket(connection->sock);
  }
  changed_.notify_all();
}

void GuardedServer::untrack(const std::shared_ptr<Connection>& connection) {
  // Under the lock, so that no shutdown from closeAll or an eviction can reach a descriptor
  // number that close has already given back for reuse.
  {
    std::lock_guard lock(mu_);
    connections_.remove(connection);
    shutdownSocket(connection->sock);
    closeSocket(connection->sock);
  }
  changed_.notify_all();
}

void GuardedServer::closeAll() {
  std::unique_lock lock(mu_);
  closing_ = true;
  for (const auto& c : connections_) {
    if (!c->admitted) shutdownSocket(c->sock);
  }
  // A reply already being made (a cancelled operation's, say) still reaches its page, unless
  // its client does not take it in time.
  changed_.wait_for(lock, limits_.stopGrace, [this] {
    return std::none_of(connections_.begin(), connections_.end(),
                        [](const auto& c) { return c->admitted; });
  });
  for (const auto& c : connections_)
    shutdownSocket(c->sock);
}

std::size_t GuardedServer::openConnections() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>();
  connection->sock = sock;
  connection->address = socketPeerAddress(sock).ip;
  connection->since = Clock::now();
  if (!track(connection)) {
    shutdownSocket(sock);
    closeSocket(sock);
    return false;
  }

  const auto writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  GuardedStream stream(sock, writeTimeout);
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    stream.beginRequest(Clock::now() + limits_.requestDeadline, limits_.headerBytes);
    if (!stream.waitForRequest()) break;
    bool connectionClosed = false;
    bool admitted = false;
    served = process_request(stream, left == 1, connectionClosed, [&](httplib::Request& req) {
      stream.headersRead(limits_.bodyBytes);
      // A reply assembled from many pieces of one file could be made to grow without end.
      req.ranges.clear();
      admitted = admits && admits(req);
      if (admitted) setAdmitted(connection, true);
    });
    if (admitted) setAdmitted(connection, false);
    if (!served || connectionClosed || !admitted) break;
  }
  untrack(connection);
  return served;
}

} // namespace ordelt
