/*
 * Carries out the stream-socket calls with plain POSIX functions, keeping no state between calls:
 * the caller owns the descriptor and passes it in each time. Both waits go through one poll loop,
 * and both address lookups through one conversion from the system's address form. Calls that a
 * signal interrupts while waiting or moving data are started again, so callers never see EINTR
 * from them.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ordelt {
namespace {

// The deadline is fixed once, so a wait restarted after a signal gets only the time left: 100 ms
// interrupted after 30 goes on for about 70.
SocketWait waitFor(SocketHandle sock, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative time-out as "wait forever", so a deadline already passed must become
    // 0, which still checks the socket once.
    const int ms = left.count() <= 0        ? 0
                   : left.count() > INT_MAX ? INT_MAX
                                            : static_cast<int>(left.count());
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SocketWait::kFailed;
    if (n == 0) return SocketWait::kTimedOut;
    // A shut-down or reset socket is "readable": its read then says so.
    if ((events & POLLIN) != 0) return SocketWait::kReady;
    // Error bits are reported even though only POLLOUT was asked for, and they win when both are
    // set.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? SocketWait::kFailed
                                                             : SocketWait::kReady;
  }
}

// An address family other than IPv4 or IPv6 leaves the ip empty and the port 0.
SocketAddress fromStorage(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  SocketAddress out;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) out.ip = text;
    out.port = ntohs(v4->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) out.ip = text;
    out.port = ntohs(v6->sin6_port);
  }
  return out;
}

} // namespace

SocketWait waitSocketReadable(SocketHandle sock, std::chrono::milliseconds timeout) {
  return waitFor(sock, POLLIN, timeout);
}

SocketWait waitSocketWritable(SocketHandle sock, std::chrono::milliseconds timeout) {
  return waitFor(sock, POLLOUT, timeout);
}

long receiveFromSocket(SocketHandle sock, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(sock, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long sendToSocket(SocketHandle sock, const char* data, std::size_t size) {
  for (;;) {
    // May take fewer than `size` bytes; the caller sends the rest.
    const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool socketPeerOpen(SocketHandle sock) {
  char byte = 0;
  for (;;) {
    // The peek leaves the byte queued for the next receiveFromSocket.
    const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return true;
    // 0 is the peer's end of stream, so false; -1 still means open when there is merely nothing to
    // read yet.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void setExclusiveListenOptions(SocketHandle sock) {
  // SO_REUSEADDR alone: on Linux it never lets two sockets listen on one port. SO_REUSEPORT,
  // which would, stays off.
  const int yes = 1;
  (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool setListenBacklog(SocketHandle sock, int connections) {
  // On a socket that already listens, listen() only changes the length of its queue.
  return ::listen(sock, connections) == 0;
}

void shutdownSocket(SocketHandle sock) {
  ::shutdown(sock, SHUT_RDWR);
}

void closeSocket(SocketHandle sock) {
  ::close(sock);
}

SocketAddress socketPeerAddress(SocketHandle sock) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // `length` goes in as the room available, so it must be set before the call.
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return fromStorage(storage);
}

SocketAddress socketLocalAddress(SocketHandle sock) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return fromStorage(storage);
}

} // namespace ordelt
