#pragma once
// The calls on one accepted stream socket that the loopback server makes beyond its HTTP
// library: waits with a time-out, reads and writes that never raise a signal, the two ends'
// addresses, and a shutdown that another thread may call to wake whoever waits on the socket.
//
// Threads: shutdownSocket may be called from any thread while another waits on the socket;
// the handle must stay open (not closed) until that call has returned.

#include <chrono>
#include <cstddef>
#include <string>

namespace ordelt {

// A connected socket as the platform numbers it: a descriptor, or Winsock's SOCKET.
#ifdef _WIN32
using SocketHandle = unsigned long long;
#else
using SocketHandle = int;
#endif

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits until the socket has something to read (data, its end, or an error) or `timeout`
// passes; kReady also after a shutdown.
SocketWait waitSocketReadable(SocketHandle sock, std::chrono::milliseconds timeout);
// Waits until a write would not block; kFailed when the connection is shut down or broken.
SocketWait waitSocketWritable(SocketHandle sock, std::chrono::milliseconds timeout);

// Bytes read (at most `size`), 0 at the end of the stream, -1 on an error.
long receiveFromSocket(SocketHandle sock, char* buffer, std::size_t size);
// Bytes written, -1 on an error; a peer that has gone never raises SIGPIPE.
long sendToSocket(SocketHandle sock, const char* data, std::size_t size);
// False when the peer has closed its end or the connection is broken; never blocks.
bool socketPeerOpen(SocketHandle sock);

// For a socket about to be bound and listen: while it listens no other socket, of this program
// or any other, may listen on the same address and port, so that a second program started on
// the same port fails instead of taking half of the first one's requests. A port whose last
// connections are still closing may be bound again.
void setExclusiveListenOptions(SocketHandle sock);

// Lets up to `connections` wait to be accepted on a listening socket; false when refused.
bool setListenBacklog(SocketHandle sock, int connections);

// Ends both directions at once, so that every wait, read and write on it returns at once.
void shutdownSocket(SocketHandle sock);
void closeSocket(SocketHandle sock);

struct SocketAddress {
  std::string ip; // numeric, without brackets; empty when unknown
  int port = 0;
};
SocketAddress socketPeerAddress(SocketHandle sock);
SocketAddress socketLocalAddress(SocketHandle sock);

} // namespace ordelt
