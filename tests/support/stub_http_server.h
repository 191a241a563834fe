#pragma once
// A loopback HTTP server for tests. It binds 127.0.0.1 on a port the system picks, answers
// canned routes with scripted replies, and logs every request it receives.
//
// Routes are chosen by method and path: an exact path first, then the longest registered
// prefix; a route registered again for the same method and path replaces the earlier one.
// A route holds a sequence of replies consumed in order, the last one repeating, or a
// handler that builds each reply from the request. Requests no route matches get 404.
//
// The server starts in the constructor and stops in the destructor, which joins every
// thread it started (a reply waiting out its delay is cut short: its connection is closed
// unanswered; kept-alive connections are closed). All members are safe to call from any
// thread while requests are being served. Constructing a server makes the process ignore
// SIGPIPE, so that writing to a connection the peer closed fails with EPIPE instead of
// ending the test program.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drovi::test {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct StubReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  StubHeaders headers;      // extra response headers
  double delaySeconds = 0;  // wait this long before answering
  // Close the connection without sending anything. A client that sent the request on a
  // kept-alive connection may resend it once by itself (curl does), so a test that must see
  // the drop sends that request on a fresh connection (a new server, or its first request).
  bool dropConnection = false;

  static StubReply json(int status, std::string body);
  static StubReply html(int status, std::string body);
  static StubReply drop();
};

// One request as the server received it.
struct StubRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // the raw text after '?', empty when there is none
  std::string target;  // the path and query as sent (a "?" with nothing after it shows here)
  StubHeaders headers;
  std::string body;

  // The first value of header `name` (compared case-insensitively), if present.
  std::optional<std::string> header(const std::string& name) const;
};

using StubHandler = std::function<StubReply(const StubRequest&)>;

class StubHttpServer {
 public:
  // Starts serving; throws std::runtime_error when the server cannot bind or start.
  StubHttpServer();
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string baseURL() const;
  // baseURL() + path.
  std::string url(const std::string& path) const;

  // Answers `method` on exactly `path` with `replies` in order, the last repeating.
  void on(const std::string& method, const std::string& path, std::vector<StubReply> replies);
  // Answers `method` on every path that starts with `prefix`.
  void onPrefix(const std::string& method, const std::string& prefix, std::vector<StubReply> replies);
  // Answers `method` on `path` (or every path under it when `prefix`) with `handler`'s
  // reply. The handler runs on a server thread.
  void onRequest(const std::string& method, const std::string& path, StubHandler handler, bool prefix = false);

  // Every request received so far, in arrival order.
  std::vector<StubRequest> requests() const;
  size_t requestCount() const;
  // The requests for `method` and exact `path`, in arrival order.
  std::vector<StubRequest> requestsTo(const std::string& method, const std::string& path) const;
  void clearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drovi::test
