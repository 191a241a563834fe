// The TCP listener on its own: every interface or loopback only, the read handler's view of
// a connection (bytes added, the end of data, its note), and answers given at the end of data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "drovi/net/tcp_listener.h"
#include "support/joining_thread.h"

namespace drovi {
namespace {

// A socket connected to `port` on loopback (-1 when the connection is refused), whose reads
// give up after a minute: a safety net, not a timing check.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// What comes back on `fd` until the other end closes.
std::string readToEnd(int fd) {
  std::string reply;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
  return reply;
}

// Sends `segments` on a fresh loopback connection, ends its data, and returns what comes back.
std::string listenerRoundTrip(std::uint16_t port, const std::vector<std::string>& segments) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "";
  for (const std::string& segment : segments) ::send(fd, segment.data(), segment.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply = readToEnd(fd);
  ::close(fd);
  return reply;
}

TEST(TcpListenerTest, AnswersAtTheEndOfDataWithWhatTheHandlerSaw) {
  for (const bool everywhere : {false, true}) {
    SCOPED_TRACE(everywhere ? "every interface" : "loopback");
    std::mutex seenMutex;
    std::vector<std::size_t> added;  // per read step, until the end
    TcpListener::Options options;
    options.allInterfaces = everywhere;
    options.maxRead = 4;  // small steps, so that one request takes several
    TcpListener listener(options, [&](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
      std::lock_guard<std::mutex> guard(seenMutex);
      added.push_back(reading.added);
      reading.mark += reading.added;
      if (!reading.ended) return ReadStep::readMore;
      connection->sendAndClose(connection->peerAddress() + " " + reading.buffer + " " + std::to_string(reading.mark));
      return ReadStep::stopReading;
    });
    ASSERT_NE(listener.port(), 0);
    const std::string reply = listenerRoundTrip(listener.port(), {"hello ", "world"});
    const std::string peer = everywhere ? reply.substr(0, reply.find(' ')) : "127.0.0.1";
    if (everywhere) {
      EXPECT_TRUE(peer == "127.0.0.1" || peer == "::ffff:127.0.0.1") << peer;
    }
    EXPECT_EQ(reply, peer + " hello world 11");
    std::lock_guard<std::mutex> guard(seenMutex);
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.back(), 0u) << "the end of data brings no bytes";
    for (std::size_t step : added) EXPECT_LE(step, 4u);
  }
}

TEST(TcpListenerTest, AConnectionHoldsOnlyWhatItWasSentHoweverLargeTheReadStep) {
  std::mutex seenMutex;
  std::size_t largest = 0;  // the largest buffer the handler saw, by its capacity
  TcpListener::Options options;
  options.maxRead = 4 * 1024 * 1024;
  TcpListener listener(options, [&](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    std::lock_guard<std::mutex> guard(seenMutex);
    largest = std::max(largest, reading.buffer.capacity());
    if (!reading.ended) return ReadStep::readMore;
    connection->sendAndClose(reading.buffer);
    return ReadStep::stopReading;
  });
  EXPECT_EQ(listenerRoundTrip(listener.port(), {"GET / HTTP/1.1\r\n", "\r\n"}), "GET / HTTP/1.1\r\n\r\n");
  std::lock_guard<std::mutex> guard(seenMutex);
  EXPECT_LT(largest, 4096u) << "a connection that sent 18 bytes took a buffer of " << largest;
}

// A loopback connection that sends its whole message at once, and ends its data unless told to
// keep it open, and reads what comes back later.
class SentAhead {
 public:
  SentAhead(std::uint16_t port, const std::string& message, bool endData = true) : fd_(connectLoopback(port)) {
    // The system completes the connection and takes the bytes while the listener is busy.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "connect");
    ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (endData) ::shutdown(fd_, SHUT_WR);
  }
  ~SentAhead() { ::close(fd_); }
  SentAhead(const SentAhead&) = delete;
  SentAhead& operator=(const SentAhead&) = delete;

  std::string reply() const { return readToEnd(fd_); }

 private:
  int fd_;
};

// At the cap, a connection is judged on everything its peer has sent: one whose whole request
// waits unread (it came while the listener was busy) is read before anything is closed to make
// room, so it is answered rather than taken for one that sends nothing. Here the listener is
// held in the handler of the first connection (which keeps its place: its head is whole) while
// two more connect and send their requests; once let go it takes the second, and the third
// comes at the cap.
TEST(TcpListenerTest, AtTheCapARequestThatWaitsUnreadIsReadBeforeAnyoneMakesRoom) {
  std::latch entered(1);
  test::Gate release;
  TcpListener::Options options;
  options.maxOpen = 2;
  TcpListener listener(options, [&](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    if (reading.headWhole) return ReadStep::readMore;  // the first, until it ends
    if (reading.buffer == "hold") {
      entered.count_down();
      release.wait();
      reading.headWhole = true;
      return ReadStep::readMore;
    }
    if (reading.buffer.find('\n') == std::string::npos && !reading.ended) return ReadStep::readMore;
    connection->sendAndClose("answer " + reading.buffer);
    return ReadStep::stopReading;
  });
  const test::OpensAtExit letGo(release);  // a failure below cannot leave the listener held
  SentAhead holding(listener.port(), "hold", false);
  entered.wait();
  SentAhead second(listener.port(), "second\n");
  SentAhead third(listener.port(), "third\n");
  release.open();
  EXPECT_EQ(second.reply(), "answer second\n");
  EXPECT_EQ(third.reply(), "answer third\n");
}

TEST(TcpListenerTest, AHandlersExceptionIsReportedAndClosesOnlyItsConnection) {
  std::mutex seenMutex;
  std::vector<std::string> reported;
  TcpListener::Options options;
  options.onError = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(seenMutex);
    reported.push_back(text);
  };
  TcpListener listener(options, [&](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    if (!reading.ended) return ReadStep::readMore;
    if (reading.buffer == "fail") throw std::logic_error("the handler broke on " + reading.buffer);
    connection->sendAndClose("ok " + reading.buffer);
    return ReadStep::stopReading;
  });
  EXPECT_EQ(listenerRoundTrip(listener.port(), {"fail"}), "");
  EXPECT_EQ(listenerRoundTrip(listener.port(), {"next"}), "ok next");
  std::lock_guard<std::mutex> guard(seenMutex);
  EXPECT_EQ(reported, std::vector<std::string>{"the handler broke on fail"});
}

TEST(TcpListenerTest, ASecondListenerOnTheSamePortFailsAndStopFreesIt) {
  auto ignore = [](const std::shared_ptr<TcpConnection>&, TcpListener::Reading&) { return ReadStep::readMore; };
  auto first = std::make_unique<TcpListener>(TcpListener::Options{}, ignore);
  TcpListener::Options same;
  same.port = first->port();
  EXPECT_THROW(TcpListener(same, ignore), std::system_error);
  first->stop();
  first.reset();
  TcpListener again(same, ignore);  // address reuse: the port is free again at once
  EXPECT_EQ(again.port(), same.port);
}

}  // namespace
}  // namespace drovi
