// A pass's HostReach against a loopback port that refuses connections (the pass asks it once)
// and against one that answers with server errors (at most twice, every wait told).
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
#include "drovi/net/llm_error.h"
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

// A service that answers with server errors, each reply asking for a wait with Retry-After:
// the pass asks each host at most twice, waits what the reply asks when the pass allows it,
// tells every wait, and gives up on the host for the pass when the wait is too long.
TEST(HostReach, AHostThatAnswersServerErrorsIsAskedAtMostTwicePerPass) {
  struct Case {
    const char* name;
    std::string retryAfter;  // "" sends none
    std::vector<double> sleeps;
    size_t requests;  // of the four paths asked, twice each
    std::vector<std::string> told;
  };
  const std::string host = "127.0.0.1";
  const std::vector<Case> cases = {
      {"no Retry-After",
       "",
       {3},
       2,
       {host + " answered 500; asking again in 3 s", host + " answered 500 twice; this pass does not ask it again"}},
      {"a short Retry-After keeps the longer wait",
       "1",
       {3},
       2,
       {host + " answered 500; asking again in 3 s", host + " answered 500 twice; this pass does not ask it again"}},
      {"a Retry-After the pass allows is waited",
       "20",
       {20},
       2,
       {host + " answered 500; asking again in 20 s", host + " answered 500 twice; this pass does not ask it again"}},
      {"a Retry-After longer than the pass allows skips the host",
       "3600",
       {},
       1,
       {host + " answered 500 and asked to wait 3600 s; this pass does not ask it again"}},
      {"an HTTP date long past asks for no more than the usual wait",
       "Sun, 06 Nov 1994 08:49:37 GMT",
       {3},
       2,
       {host + " answered 500; asking again in 3 s", host + " answered 500 twice; this pass does not ask it again"}},
      {"an HTTP date far ahead skips the host", "Fri, 01 Jan 2100 00:00:00 GMT", {}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server;
    StubReply failing = StubReply::json(500, R"({"error":"down"})");
    if (!c.retryAfter.empty()) failing.headers = {{"Retry-After", c.retryAfter}};
    server.onPrefix("GET", "/", {failing});
    FakeSleeper sleeper;
    std::vector<std::string> told;
    HTTPOptions options{&sleeper};
    options.hosts = std::make_shared<HostReach>();
    options.announce = [&](const std::string& line) { told.push_back(line); };

    std::vector<std::string> errors;
    for (const char* path : {"/a", "/b", "/c", "/d", "/a", "/b", "/c", "/d"}) {
      try {
        HTTP::get(server.url(path), {}, 30, options);
        ADD_FAILURE() << "no failure";
      } catch (const LLMError& error) {
        EXPECT_EQ(error.status(), 500);
        errors.push_back("answer");
      } catch (const TransportError& error) {
        EXPECT_FALSE(error.mayHaveArrived());
        errors.push_back(error.what());
      }
    }
    EXPECT_EQ(server.requestCount(), c.requests);
    EXPECT_EQ(sleeper.sleeps(), c.sleeps);
    if (std::string(c.name).find("far ahead") != std::string::npos) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].starts_with(host + " answered 500 and asked to wait ")) << told[0];
    } else {
      EXPECT_EQ(told, c.told);
    }
    // The first request fails with the answer, every later one at once with the pass's word.
    ASSERT_EQ(errors.size(), 8u);
    EXPECT_EQ(errors[0], "answer");
    const std::string skipped = errors[1];
    EXPECT_TRUE(skipped.starts_with("Network error talking to 127.0.0.1: ")) << skipped;
    EXPECT_TRUE(skipped.ends_with("; this pass does not ask it again")) << skipped;
    for (size_t i = 2; i < errors.size(); ++i) EXPECT_EQ(errors[i], skipped);
  }
}

// Outside a pass a request still honours Retry-After within the same limit, and is not sent
// again past it.
TEST(HostReach, WithoutAPassATooLongRetryAfterEndsTheRequest) {
  StubHttpServer server;
  StubReply busy = StubReply::json(503, "{}");
  busy.headers = {{"Retry-After", "7200"}};
  server.on("GET", "/x", {busy});
  FakeSleeper sleeper;
  std::vector<std::string> told;
  HTTPOptions options{&sleeper};
  options.announce = [&](const std::string& line) { told.push_back(line); };
  EXPECT_THROW(HTTP::get(server.url("/x"), {}, 30, options), LLMError);
  EXPECT_THROW(HTTP::get(server.url("/x"), {}, 30, options), LLMError);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(told, std::vector<std::string>(2, "127.0.0.1 answered 503 and asked to wait 7200 s; not asked again"));
}

// The network counts as unreachable once three hosts could not be reached and none could;
// one host that answers rules it out.
TEST(HostReach, ThreeUnreachableHostsAndNoneReachedMeanTheNetworkIsDown) {
  struct Case {
    const char* name;
    int refused;
    bool oneAnswers;
    bool offline;
  };
  const std::vector<Case> cases = {{"two refusing hosts", 2, false, false},
                                   {"three refusing hosts", 3, false, true},
                                   {"three refusing hosts and one that answers", 3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server;
    server.on("GET", "/ok", {StubReply::json(200, "{}")});
    HTTPOptions options;
    options.hosts = std::make_shared<HostReach>();
    if (c.oneAnswers) HTTP::get(server.url("/ok"), {}, 30, options);
    for (int i = 0; i < c.refused; ++i) {
      const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/feed";
      EXPECT_THROW(HTTP::get(url, {}, 30, options), TransportError);
      // A host asked again adds nothing.
      EXPECT_THROW(HTTP::get(url, {}, 30, options), TransportError);
    }
    EXPECT_EQ(options.hosts->offline(), c.offline);
  }
}

// Waits longer than 2 s are told; shorter ones once those not told add up past 5 s.
TEST(HostReach, LongWaitsAreToldAndShortOnesWhenTheyAddUp) {
  HostReach hosts;
  std::vector<bool> told;
  for (double seconds : {8.0, 0.0, 2.0, 1.5, 1.5, 0.35, 0.35, 0.35, 3.0, 1.0}) told.push_back(hosts.tell(seconds));
  // 2 + 1.5 + 1.5 = 5 is not past 5; the next 0.35 is, and the count starts again.
  EXPECT_EQ(told, (std::vector<bool>{true, false, false, false, false, true, false, false, true, false}));
  EXPECT_NEAR(hosts.waited(), 18.05, 1e-9);
}

}  // namespace
}  // namespace drovi
