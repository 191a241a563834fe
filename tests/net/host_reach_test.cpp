// A pass's HostReach against a loopback port that refuses connections: the pass asks it once.
// Whether a later request connected is seen from outside: the port is then opened by a
// listener that counts the connections it accepts.
#include "drovi/net/host_reach.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drovi/net/http.h"
#include "drovi/platform/file_descriptor.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port nothing listens on (the system picked it free a moment ago).
std::uint16_t closedPort() {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Listens on `port` and counts the connections it accepts, closing each at once.
class CountingListener {
 public:
  explicit CountingListener(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(socket_.get(), 16) == 0;
    if (bound_) {
      thread_ = std::thread([this] {
        for (;;) {
          const int connection = ::accept(socket_.get(), nullptr, nullptr);
          if (connection < 0 || stopping_) break;
          ++accepted_;
          ::close(connection);
        }
      });
    }
  }
  ~CountingListener() {
    stopping_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  int accepted() const { return accepted_; }

 private:
  FileDescriptor socket_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(HostReach, AHostThatRefusesIsAskedOncePerPass) {
  const std::uint16_t port = closedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v8/finance/chart/X";
  StubHttpServer other;  // the same host on another port: another origin, asked as usual
  other.on("GET", "/ok", {StubReply::json(200, "{}")});

  std::mutex toldLock;
  std::vector<std::string> told;
  FakeSleeper sleeper;
  HTTPOptions options{&sleeper};
  options.hosts = std::make_shared<HostReach>();
  options.announce = [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(toldLock);
    told.push_back(line);
  };

  // Eight at once, as the market tape asks: one tries, the others learn from it.
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        HTTP::get(url, {}, 30, options);
      } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::cannotConnect);
        EXPECT_FALSE(error.mayHaveArrived());
        errors[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, errors[0]);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("127.0.0.1 cannot be reached (", 0), 0u) << told[0];
  EXPECT_TRUE(told[0].ends_with("); this pass does not ask it again")) << told[0];
  EXPECT_EQ(HTTP::get(other.url("/ok"), {}, 30, options), "{}");

  // The port opens: the pass still does not connect to it; a new pass does.
  CountingListener listener(port);
  ASSERT_TRUE(listener.bound());
  for (int i = 0; i < 3; ++i) {
    try {
      HTTP::get(url, {}, 30, options);
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(std::string(error.what()), errors[0]);
    }
  }
  EXPECT_EQ(listener.accepted(), 0);
  HTTPOptions nextPass{&sleeper};
  nextPass.hosts = std::make_shared<HostReach>();
  try {
    HTTP::get(url, {}, 30, nextPass);
  } catch (const TransportError&) {
    // The listener closes what it accepts.
  }
  EXPECT_GE(listener.accepted(), 1);
  EXPECT_TRUE(told.size() == 1u);
}

// A failure that says nothing of the host lets the next request try: a stop request while a
// first try is out of the picture, then a request that connects.
TEST(HostReach, AStoppedFirstTryLeavesTheHostUnknown) {
  StubHttpServer server;
  server.on("GET", "/ok", {StubReply::json(200, "{}")});
  HTTPOptions options;
  options.hosts = std::make_shared<HostReach>();
  std::stop_source stop;
  stop.request_stop();
  HTTPOptions stopped = options;
  stopped.stop = stop.get_token();
  try {
    HTTP::get(server.url("/ok"), {}, 30, stopped);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_FALSE(error.mayHaveArrived());
  }
  EXPECT_EQ(HTTP::get(server.url("/ok"), {}, 30, options), "{}");
}

}  // namespace
}  // namespace drovi
