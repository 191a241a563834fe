#pragma once
// A plain HTTP/1.1 client for servers under test on the loopback address. A connection is
// driven byte by byte (a head in pieces, the write side ended early, an answer read until the
// server closes), so a test sees exactly what the server did with what it was sent. It never
// keeps a connection or retries.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/platform/file_descriptor.h"

namespace drovi::test {

struct LoopbackReply {
  std::string raw;   // every byte the server sent
  int status = 0;    // from the status line; 0 when no whole head came
  std::string head;  // the status line and header lines, without the empty line
  std::string body;  // every byte after the empty line

  // The value of the first header line named exactly `name`, "(none)" when there is none.
  std::string header(const std::string& name) const;
};

// Splits what a server sent into its head and body.
LoopbackReply readLoopbackReply(std::string raw);

// One TCP connection to 127.0.0.1:`port`, with Nagle's delay off and a receive limit of 60 s
// (a safety net against a server that never answers, not a timing check).
class LoopbackConnection {
 public:
  // Throws std::system_error when the connection cannot be made. A `receiveBuffer` other than
  // 0 sets the system's receive buffer (SO_RCVBUF) before connecting: a client that then reads
  // nothing soon stops taking the server's answer, as one across a network would.
  explicit LoopbackConnection(std::uint16_t port, int receiveBuffer = 0);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // Sends every byte; false when the server has closed its side.
  bool send(std::string_view bytes);
  // Ends the write side: the server reads the end of the data.
  void endData();
  // Everything the server sends until it closes the connection (or the safety limit passes).
  std::string readToEnd();
  // Whether the server has sent something or closed, looked at without waiting.
  bool serverSpoke();
  // Waits until the server has sent something or closed (a minute at most, a safety net);
  // false when it has done neither by then.
  bool awaitServer();
  // Whether the server has closed the connection without sending a byte (or reset it),
  // looked at without waiting.
  bool serverClosedSilently();

 private:
  FileDescriptor fd_;
};

// One connection: sends `segments` one write each, ends the write side when asked, and reads
// the answer until the server closes.
LoopbackReply loopbackExchange(std::uint16_t port, const std::vector<std::string>& segments, bool endData = false);

// Opens `connections` connections and sends `request` on all of them one byte at a time,
// a byte to each in turn, with `pause` between the rounds, until the server has closed or
// answered every one, or every byte is sent. Returns how many were never closed or answered
// (0: the server ended them all before their requests were whole), and in `replies` what
// the server sent on each.
std::size_t dripUntilServerEnds(std::uint16_t port, std::size_t connections, std::string_view request,
                                std::chrono::milliseconds pause, std::vector<std::string>& replies);

// Sends `method` `target` with the headers given, a Content-Length for `body` (unless `body`
// is empty and the method is GET) and `body`, and reads the answer. Throws std::system_error
// when the connection cannot be made or written.
LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");

// A loopback port that nothing listens on (bound, read and closed again): a connection to it
// is refused at once.
std::uint16_t refusingLoopbackPort();

// The port of a base address "http://host:port" (0 when there is none).
std::uint16_t portOf(const std::string& baseAddress);

}  // namespace drovi::test
