// The accepted sockets of the loopback server on Winsock. The HTTP library has started Winsock
// (WSAStartup) before any socket reaches these calls. Winsock raises no signal for a peer that
// has gone, so sends need no flag for it.
#include "platform/socket.hpp"

#include <algorithm>
#include <climits>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace ordelt {
namespace {

SOCKET native(SocketHandle sock) {
  return static_cast<SOCKET>(sock);
}

int clampToInt(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

SocketWait waitFor(SocketHandle sock, short events, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ms = left.count() <= 0        ? 0
                   : left.count() > INT_MAX ? INT_MAX
                                            : static_cast<int>(left.count());
    WSAPOLLFD p{native(sock), events, 0};
    const int n = ::WSAPoll(&p, 1, ms);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n == SOCKET_ERROR) return SocketWait::kFailed;
    if (n == 0) return SocketWait::kTimedOut;
    // A shut-down or reset socket is "readable": its read then says so.
    if ((events & POLLRDNORM) != 0) return SocketWait::kReady;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? SocketWait::kFailed
                                                             : SocketWait::kReady;
  }
}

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

SocketAddress nameOf(SocketHandle sock, bool peer) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int failed = peer ? ::getpeername(native(sock), address, &length)
                          : ::getsockname(native(sock), address, &length);
  if (failed != 0) return {};
  return fromStorage(storage);
}

} // namespace

SocketWait waitSocketReadable(SocketHandle sock, std::chrono::milliseconds timeout) {
  return waitFor(sock, POLLRDNORM, timeout);
}

SocketWait waitSocketWritable(SocketHandle sock, std::chrono::milliseconds timeout) {
  return waitFor(sock, POLLWRNORM, timeout);
}

long receiveFromSocket(SocketHandle sock, char* buffer, std::size_t size) {
  const int n = ::recv(native(sock), buffer, clampToInt(size), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long sendToSocket(SocketHandle sock, const char* data, std::size_t size) {
  const int n = ::send(native(sock), data, clampToInt(size), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

bool socketPeerOpen(SocketHandle sock) {
  // Winsock has no per-call non-blocking flag: a peek follows only when something is there to
  // read, so it cannot block. Nothing to read is an open connection; an end of stream or an
  // error is a closed one.
  switch (waitFor(sock, POLLRDNORM, std::chrono::milliseconds(0))) {
  case SocketWait::kTimedOut:
    return true;
  case SocketWait::kFailed:
    return false;
  case SocketWait::kReady:
    break;
  }
  char byte = 0;
  return ::recv(native(sock), &byte, 1, MSG_PEEK) > 0;
}

void setExclusiveListenOptions(SocketHandle sock) {
  // Without it another program could bind the same port with SO_REUSEADDR and take requests.
  const BOOL yes = TRUE;
  (void)::setsockopt(native(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool setListenBacklog(SocketHandle sock, int connections) {
  // On a socket that already listens, listen() only changes the length of its queue.
  return ::listen(native(sock), connections) == 0;
}

void shutdownSocket(SocketHandle sock) {
  ::shutdown(native(sock), SD_BOTH);
}

void closeSocket(SocketHandle sock) {
  ::closesocket(native(sock));
}

SocketAddress socketPeerAddress(SocketHandle sock) {
  return nameOf(sock, true);
}

SocketAddress socketLocalAddress(SocketHandle sock) {
  return nameOf(sock, false);
}

} // namespace ordelt
