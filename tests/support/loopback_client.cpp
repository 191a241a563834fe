/*
 * Talks raw HTTP over loopback sockets, so tests control exactly which bytes a server gets and
 * when. A LoopbackConnection sends, half-closes, peeks and reads, and readLoopbackReply splits
 * what came back into status, head and body. The exchange and request helpers open one connection
 * each and read until the server closes it or the receive limit passes. Slow senders are played by
 * dripUntilServerEnds, which relies on peeking to notice an early answer without consuming it.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace drovi::test {

std::string LoopbackReply::header(const std::string& name) const {
  // The name must match in case and be followed by a colon and one space. The leading line break
  // keeps it from matching inside another header's name.
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos) return "(none)";
  const std::size_t start = at + marker.size();
  // The last header has no line break after it; find then gives npos, and substr stops at the end
  // of the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

LoopbackReply readLoopbackReply(std::string raw) {
  LoopbackReply reply;
  reply.raw = std::move(raw);
  const std::size_t end = reply.raw.find("\r\n\r\n");
  // Without the blank line that ends the head, only raw is filled in.
  if (end == std::string::npos) return reply;
  reply.head = reply.raw.substr(0, end);
  reply.body = reply.raw.substr(end + 4);
  // "HTTP/1.1 200" is 12 characters long, and the code starts at index 9.
  if (reply.head.starts_with("HTTP/1.1 ") && reply.head.size() >= 12) reply.status = std::atoi(reply.head.c_str() + 9);
  return reply;
}

LoopbackConnection::LoopbackConnection(std::uint16_t port, int receiveBuffer) {
  fd_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.isOpen()) throw std::system_error(errno, std::generic_category(), "socket");
  // Set before connect, because the TCP window scale is settled in the handshake.
  if (receiveBuffer != 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // A receive gives up after 60 seconds, so a silent server cannot hang the test.
  timeval limit{60, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Small sends leave at once instead of being merged, which byte-by-byte sending depends on.
  const int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since closing the descriptor may change errno.
    const int error = errno;
    fd_.close();
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

LoopbackConnection::~LoopbackConnection() = default;

bool LoopbackConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Closes the sending side only, so the reply can still be read.
void LoopbackConnection::endData() { ::shutdown(fd_.get(), SHUT_WR); }

std::string LoopbackConnection::readToEnd() {
  std::string reply;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // A close, an error and the receive timeout all end the read the same way, with the bytes
    // gathered so far.
    if (got <= 0) return reply;
    reply.append(chunk, static_cast<std::size_t>(got));
  }
}

// True when data, a close or an error is waiting, false when nothing has come yet. The peek leaves
// the byte for readToEnd().
bool LoopbackConnection::serverSpoke() {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// Unlike serverSpoke(), this is false while unread data is waiting, so a close behind a reply does
// not count.
bool LoopbackConnection::serverClosedSilently() {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Waits up to 60 seconds for data or a close, without consuming anything. An interrupted wait
// starts over in full.
bool LoopbackConnection::awaitServer() {
  pollfd ready{fd_.get(), POLLIN, 0};
  for (;;) {
    const int got = ::poll(&ready, 1, 60'000);
    if (got < 0 && errno == EINTR) continue;
    return got > 0;
  }
}

// Sends one byte to each open connection per round, then pauses: 20 bytes at 50 ms take about a
// second. Returns how many connections the server had not ended when the request ran out; their
// replies stay empty.
std::size_t dripUntilServerEnds(std::uint16_t port, std::size_t connections, std::string_view request,
                                std::chrono::milliseconds pause, std::vector<std::string>& replies) {
  std::vector<std::unique_ptr<LoopbackConnection>> open;
  for (std::size_t i = 0; i < connections; ++i) open.push_back(std::make_unique<LoopbackConnection>(port));
  std::vector<bool> ended(connections, false);
  replies.assign(connections, std::string());
  std::size_t left = connections;
  for (std::size_t at = 0; at < request.size() && left > 0; ++at) {
    for (std::size_t i = 0; i < connections; ++i) {
      if (ended[i]) continue;
      if (open[i]->serverSpoke() || !open[i]->send(request.substr(at, 1))) {
        ended[i] = true;
        replies[i] = open[i]->readToEnd();
        --left;
      }
    }
    std::this_thread::sleep_for(pause);
  }
  return left;
}

LoopbackReply loopbackExchange(std::uint16_t port, const std::vector<std::string>& segments, bool endData) {
  LoopbackConnection connection(port);
  // Send results are ignored, since a server may answer and close before it has taken every
  // segment, and that reply is still wanted.
  for (const std::string& segment : segments) connection.send(segment);
  if (endData) connection.endData();
  return readLoopbackReply(connection.readToEnd());
}

LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST with an empty body states a length of 0, while a GET without a body has no such header.
  if (!body.empty() || method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  LoopbackConnection connection(port);
  if (!connection.send(request)) throw std::system_error(errno, std::generic_category(), "send");
  return readLoopbackReply(connection.readToEnd());
}

// Binding with port 0 lets the system pick a free port. The socket never listens and is closed
// again, so connections are refused as long as nothing else takes the port.
std::uint16_t refusingLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::uint16_t portOf(const std::string& baseAddress) {
  const std::size_t colon = baseAddress.rfind(':');
  if (colon == std::string::npos) return 0;
  // Parsing stops at the first non-digit, so ":8080/x" gives 8080. A number outside 1 to 65535,
  // such as 70000, gives 0.
  const long port = std::strtol(baseAddress.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace drovi::test
