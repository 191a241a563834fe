#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace drovi::test {
namespace {

struct RawResponse {
  bool answered = false;  // anything at all came back
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one HTTP/1.1 request over a fresh connection ("Connection: close") and reads until the
// server closes it. Deliberately independent of the client code under test elsewhere.
RawResponse send(int port, const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::string>& headers = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<size_t>(n));
  ::close(fd);

  RawResponse response;
  response.answered = !raw.empty();
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return response;
  response.head = raw.substr(0, split);
  response.body = raw.substr(split + 4);
  if (raw.rfind("HTTP/1.1 ", 0) == 0) response.status = std::stoi(raw.substr(9, 3));
  return response;
}

// A client connection kept open across requests, as the program's HTTP client keeps them.
class KeptAliveConnection {
 public:
  explicit KeptAliveConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~KeptAliveConnection() { ::close(fd_); }
  KeptAliveConnection(const KeptAliveConnection&) = delete;
  KeptAliveConnection& operator=(const KeptAliveConnection&) = delete;

  // The port of this end.
  int localPort() const {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length), 0);
    return ntohs(own.sin_port);
  }

  // Sends `request` and reads one reply whose body has a Content-Length; `answered` is false
  // when the connection closed first.
  RawResponse exchange(const std::string& request) {
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    RawResponse response;
    size_t split;
    while ((split = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return response;
    }
    response.head = pending_.substr(0, split);
    size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (const size_t at = response.head.find(name); at != std::string::npos) {
        length = std::strtoul(response.head.c_str() + at + std::strlen(name), nullptr, 10);
      }
    }
    while (pending_.size() < split + 4 + length) {
      if (!receive()) return response;
    }
    response.answered = true;
    response.body = pending_.substr(split + 4, length);
    pending_.erase(0, split + 4 + length);
    if (response.head.rfind("HTTP/1.1 ", 0) == 0) response.status = std::stoi(response.head.substr(9, 3));
    return response;
  }

 private:
  bool receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// The TCP_NODELAY setting of the server's end of the connection from `peerPort` to
// `serverPort` (the server runs in this process, so its sockets are among this process's
// descriptors), or -1 when there is no such socket.
int serverNoDelay(int serverPort, int peerPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int result = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 || own.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (ntohs(own.sin_port) != serverPort || ntohs(peer.sin_port) != peerPort) continue;
    int on = 0;
    socklen_t length = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) result = on != 0 ? 1 : 0;
  }
  ::closedir(dir);
  return result;
}

TEST(StubHttpServer, RepliesInOrderThenRepeatsTheLastAndAnswersUnknownRoutesWith404) {
  StubHttpServer server;
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.on("GET", "/v1/items", {StubReply::json(503, "{\"n\":1}"), StubReply::json(200, "{\"n\":2}")});

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/items", 503, "{\"n\":1}"},   {"GET", "/v1/items?page=2", 200, "{\"n\":2}"},
      {"GET", "/v1/items", 200, "{\"n\":2}"},   {"POST", "/v1/items", 404, "not found"},  // same path, other method
      {"GET", "/v1/items/7", 404, "not found"},  // exact routes do not match longer paths
      {"GET", "/v1", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const RawResponse response = send(server.port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(StubHttpServer, PrefixRoutesExactRoutesAndHandlers) {
  StubHttpServer server;
  server.onPrefix("GET", "/a/", {StubReply::json(200, "short prefix")});
  server.onPrefix("GET", "/a/b/", {StubReply::json(200, "long prefix")});
  server.on("GET", "/a/b/exact", {StubReply::json(200, "exact")});
  server.onRequest("POST", "/echo", [](const StubRequest& request) {
    return StubReply::json(201, request.query + "|" + request.body + "|" + request.header("x-tag").value_or("-"));
  });

  EXPECT_EQ(send(server.port(), "GET", "/a/x").body, "short prefix");
  EXPECT_EQ(send(server.port(), "GET", "/a/b/y").body, "long prefix");
  EXPECT_EQ(send(server.port(), "GET", "/a/b/exact").body, "exact");
  const RawResponse echoed = send(server.port(), "POST", "/echo?k=v", "payload", {"X-Tag: seven"});
  EXPECT_EQ(echoed.status, 201);
  EXPECT_EQ(echoed.body, "k=v|payload|seven");

  // Registering the same route again replaces its script.
  server.on("GET", "/a/b/exact", {StubReply::json(200, "replaced")});
  EXPECT_EQ(send(server.port(), "GET", "/a/b/exact").body, "replaced");
}

TEST(StubHttpServer, SendsTheReplyHeadersAndContentType) {
  StubHttpServer server;
  StubReply reply = StubReply::html(502, "<html>bad</html>");
  reply.headers = {{"Retry-After", "3"}, {"Set-Cookie", "sid=abc; Path=/"}};
  server.on("GET", "/page", {reply});
  const RawResponse response = send(server.port(), "GET", "/page");
  EXPECT_EQ(response.status, 502);
  EXPECT_NE(response.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(response.head.find("Retry-After: 3"), std::string::npos);
  EXPECT_NE(response.head.find("Set-Cookie: sid=abc; Path=/"), std::string::npos);
  EXPECT_EQ(response.body, "<html>bad</html>");
}

TEST(StubHttpServer, LogsEveryRequestInArrivalOrder) {
  StubHttpServer server;
  server.on("POST", "/submit", {StubReply::json(200, "{}")});
  send(server.port(), "GET", "/missing?x=1&y=%20");
  send(server.port(), "POST", "/submit", "{\"a\":1}", {"Authorization: Bearer k", "Content-Type: application/json"});

  const std::vector<StubRequest> log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/missing");
  EXPECT_EQ(log[0].query, "x=1&y=%20");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/submit");
  EXPECT_EQ(log[1].query, "");
  EXPECT_EQ(log[1].body, "{\"a\":1}");
  EXPECT_EQ(log[1].header("authorization"), "Bearer k");
  EXPECT_EQ(log[1].header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(log[1].header("X-Absent"), std::nullopt);
  EXPECT_FALSE(log[1].header("REMOTE_ADDR").has_value());  // added by the library, not sent
  EXPECT_EQ(server.requestsTo("POST", "/submit").size(), 1u);
  server.clearRequests();
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(StubHttpServer, DroppedConnectionSendsNothingAndTheNextReplyFollows) {
  StubHttpServer server;
  server.on("GET", "/flaky", {StubReply::drop(), StubReply::json(200, "ok")});
  const RawResponse dropped = send(server.port(), "GET", "/flaky");
  EXPECT_FALSE(dropped.answered);
  const RawResponse next = send(server.port(), "GET", "/flaky");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST(StubHttpServer, ConcurrentRequestsAreAllLoggedAndEachReplyIsUsedOnce) {
  StubHttpServer server;
  std::vector<StubReply> replies;
  for (int i = 0; i < 24; ++i) replies.push_back(StubReply::json(200, std::to_string(i)));
  server.on("GET", "/n", replies);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> bodies(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) bodies[t].push_back(send(server.port(), "GET", "/n").body);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<bool> seen(24, false);
  for (const auto& list : bodies) {
    for (const std::string& body : list) {
      const int n = std::stoi(body);
      ASSERT_TRUE(n >= 0 && n < 24);
      EXPECT_FALSE(seen[n]) << "reply " << n << " served twice";
      seen[n] = true;
    }
  }
  EXPECT_EQ(server.requestCount(), 24u);
}

// What keeps a request to the stub at a fraction of a millisecond: the connection stays open
// for every request of the client; each reply leaves at once, not held back until the client
// acknowledges its header (Nagle's algorithm against the client's delayed acknowledgement,
// tens of milliseconds a reply); and the body is sent as scripted, not compressed for a
// client that accepts compression (as the program's client does).
TEST(StubHttpServer, KeptAliveConnectionsGetEveryReplyAtOnceAndUncompressed) {
  StubHttpServer server;
  const std::string body = "{\"text\":\"" + std::string(4000, 'a') + "\"}";  // well worth compressing
  server.on("POST", "/v1/chat", {StubReply::json(200, body)});
  server.on("GET", "/page", {StubReply::html(200, "<p>" + std::string(4000, 'b') + "</p>")});
  KeptAliveConnection connection(server.port());
  const std::string encodings = "Accept-Encoding: deflate, gzip, br, zstd\r\n";
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const bool json = i % 2 == 0;
    const RawResponse response = connection.exchange(
        json ? "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\n" + encodings + "Content-Length: 2\r\n\r\n{}"
             : "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n" + encodings + "\r\n");
    ASSERT_TRUE(response.answered);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, json ? body : "<p>" + std::string(4000, 'b') + "</p>");
    EXPECT_EQ(response.head.find("Content-Encoding"), std::string::npos) << response.head;
    EXPECT_EQ(response.head.find("Connection: close"), std::string::npos) << response.head;
  }
  EXPECT_EQ(server.requestCount(), 12u);
  EXPECT_EQ(serverNoDelay(server.port(), connection.localPort()), 1);
}

TEST(StubHttpServer, DestructionCutsAPendingDelayShort) {
  std::atomic<bool> answered{false};
  std::thread client;
  {
    StubHttpServer server;
    StubReply slow = StubReply::json(200, "late");
    slow.delaySeconds = 3600;
    server.on("GET", "/slow", {slow});
    client = std::thread([&answered, port = server.port()] { answered = send(port, "GET", "/slow").answered; });
    while (server.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }  // returns without waiting out the hour
  client.join();
  // The stop ended the wait, and the reply it cut short was never sent: the client saw its
  // connection close unanswered (a late answer would show the hour had been waited out).
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace drovi::test
