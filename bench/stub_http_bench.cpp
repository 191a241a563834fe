// Requests to the tests' loopback stub HTTP server, as the tests make them: through the
// program's own HTTP client (libcurl, connections kept alive and reused), small JSON
// replies, one request after another. Against a floor measured in the same run: the same
// request and reply bytes exchanged over one kept-alive loopback connection with plain
// blocking sockets and no HTTP library on either side.
// Reports per request: "stub_us", "floor_us" and "ratio" (stub / floor). A stub that holds
// back part of each reply (Nagle's algorithm meeting the client's delayed acknowledgement)
// shows as tens of milliseconds per request and a ratio in the thousands.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "drovi/net/http.h"
#include "support/stub_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFloorRounds = 2000;

const std::string kReplyBody = R"({"choices":[{"message":{"content":"{\"probability\":0.42}"}}],"usage":{}})";

void require(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Reads exactly `size` bytes.
void readExactly(int fd, std::string& buffer, size_t size) {
  buffer.resize(size);
  size_t have = 0;
  while (have < size) {
    const ssize_t n = ::recv(fd, buffer.data() + have, size - have, 0);
    require(n > 0, "recv");
    have += static_cast<size_t>(n);
  }
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    require(n > 0, "send");
    sent += static_cast<size_t>(n);
  }
}

// Seconds per round trip of `request` and `reply` over one kept-alive loopback connection,
// both ends plain blocking sockets without delay.
double floorSeconds(const std::string& request, const std::string& reply) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  require(listener >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  require(::listen(listener, 1) == 0, "listen");
  socklen_t length = sizeof address;
  require(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");

  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    require(fd >= 0, "accept");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string buffer;
    for (int i = 0; i < kFloorRounds; ++i) {
      readExactly(fd, buffer, request.size());
      sendAll(fd, reply);
    }
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "socket");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
  std::string buffer;
  const auto start = Clock::now();
  for (int i = 0; i < kFloorRounds; ++i) {
    sendAll(fd, request);
    readExactly(fd, buffer, reply.size());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  server.join();
  ::close(listener);
  return seconds / kFloorRounds;
}

void StubServerRequestsOnAKeptAliveConnection(benchmark::State& state) {
  drovi::test::StubHttpServer server;
  server.on("POST", "/v1/chat/completions", {drovi::test::StubReply::json(200, kReplyBody)});
  drovi::HTTPRequest request;
  request.method = "POST";
  request.url = server.url("/v1/chat/completions");
  request.body = R"({"model":"m","messages":[{"role":"user","content":"Will it rain?"}]})";
  request.setHeader("Content-Type", "application/json");

  // The floor exchanges the bytes of a typical request and reply of this route.
  const std::string rawRequest =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
  const std::string rawReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5\r\n"
      "Content-Length: " +
      std::to_string(kReplyBody.size()) + "\r\n\r\n" + kReplyBody;
  const double floor = floorSeconds(rawRequest, rawReply);

  drovi::HTTP::exchange(request);  // opens the connection the measured requests reuse
  double total = 0;
  int requests = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const drovi::HTTPResponse response = drovi::HTTP::exchange(request);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++requests;
    if (response.status != 200) state.SkipWithError("the stub did not answer 200");
  }
  state.counters["stub_us"] = total / requests * 1e6;
  state.counters["floor_us"] = floor * 1e6;
  state.counters["ratio"] = (total / requests) / floor;
}

BENCHMARK(StubServerRequestsOnAKeptAliveConnection)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
