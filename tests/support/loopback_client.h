#pragma once
// A plain HTTP/1.1 client for servers under test on the loopback address: one request per
// connection, written whole, and the answer read until the server closes. It never keeps a
// connection or retries, so a test sees exactly what the server did with one request.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace drovi::test {

struct LoopbackReply {
  int status = 0;            // from the status line; 0 when none came
  std::string head;          // the status line and header lines, without the empty line
  std::string body;          // every byte after the empty line
};

// Sends `method` `target` to 127.0.0.1:`port` with the headers given, a Content-Length for
// `body` (unless `body` is empty and the method is GET) and `body`. Throws std::runtime_error
// when the connection cannot be made or written.
LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "");

// The port of a base address "http://host:port" (0 when there is none).
std::uint16_t portOf(const std::string& baseAddress);

}  // namespace drovi::test
