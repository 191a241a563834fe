// The TCP listener on its own: every interface or loopback only, the read handler's view of
// a connection (bytes added, the end of data, its note), answers given at the end of data, and
// answers whose peer never reads them (what they hold, the idle time, the cap, the stop).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovi/net/tcp_listener.h"
#include "drovi/platform/file_descriptor.h"
#include "support/joining_thread.h"
#include "support/loopback_client.h"

namespace drovi {
namespace {

// A socket connected to `port` on loopback (-1 when the connection is refused), whose reads
// give up after a minute: a safety net, not a timing check. A `receiveBuffer` other than 0 is
// the system's receive buffer (SO_RCVBUF), set before connecting.
int connectLoopback(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

// ---- answers a peer never reads ----------------------------------------------------------------

// What the answering tests send: a large answer, copied per connection or sent from where it
// lies, through a send buffer of the system's made small; their clients take only a few
// kilobytes at a time, so one that reads nothing soon stops taking the answer.
constexpr std::size_t kSmallBuffer = 4096;
const std::string& largeAnswer() {
  static const std::string bytes = [] {
    std::string made(1024 * 1024, ' ');
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + i % 26);
    return made;
  }();
  return bytes;
}

// Answers every line ("...\n") with `head` and the large answer, copied into the message or
// sent from where it lies.
TcpListener::ReadHandler answerLines(const std::string& head, bool lasting) {
  return [head, lasting](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    if (reading.buffer.find('\n') == std::string::npos && !reading.ended) return ReadStep::readMore;
    if (lasting) {
      connection->sendAndClose(head + reading.buffer, largeAnswer());
    } else {
      connection->sendAndClose(head + reading.buffer + largeAnswer());
    }
    return ReadStep::stopReading;
  };
}

// A message sent in two parts arrives whole and in order; the part sent from where it lies is
// no copy of the connection's, so a peer that stops reading holds only the first part's.
TEST(TcpListenerTest, AnAnswersLastingPartIsSentWholeAndHeldByNoConnection) {
  struct Case {
    const char* name;
    bool lasting;
    bool heldWhole;  // the connection holds a copy of the whole answer while it is sent
  };
  const Case cases[] = {{"copied", false, true}, {"sent from where it lies", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener::Options options;
    options.sendBuffer = kSmallBuffer;
    TcpListener listener(options, answerLines("head ", c.lasting));
    test::LoopbackConnection client(listener.port(), kSmallBuffer);
    ASSERT_TRUE(client.send("line\n"));
    ASSERT_TRUE(client.awaitServer());
    // The client reads nothing yet: the answer is still being sent.
    const std::size_t held = listener.answerBytes();
    if (c.heldWhole) {
      EXPECT_GE(held, largeAnswer().size());
    } else {
      EXPECT_LT(held, 1024u);
    }
    EXPECT_EQ(client.readToEnd(), "head line\n" + largeAnswer());
    EXPECT_EQ(listener.answerBytes(), 0u) << "nothing is held once the answer is sent";
  }
}

// An answer its peer takes nothing of for the idle time is given up: the connection closes
// with the answer cut short. Short idle time here: the client sends its line at once, and the
// server's wait for the answer to move is what is timed.
TEST(TcpListenerTest, AnAnswerThatMakesNoProgressForTheIdleTimeIsCutShort) {
  for (const bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "sent from where it lies" : "copied");
    TcpListener::Options options;
    options.sendBuffer = kSmallBuffer;
    options.idleTimeout = std::chrono::milliseconds(50);
    TcpListener listener(options, answerLines("", lasting));
    // The idle time runs from the connection's acceptance: a loaded machine that holds the
    // line back for longer sees its connection closed unanswered, as it should be, and sends
    // it again on a new one until the answer has begun.
    std::unique_ptr<test::LoopbackConnection> client;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      client = std::make_unique<test::LoopbackConnection>(listener.port(), kSmallBuffer);
      ASSERT_TRUE(client->send("line\n") || client->serverClosedSilently());
      ASSERT_TRUE(client->awaitServer());
      if (!client->serverClosedSilently()) break;
    }
    // Until the server has given up (a minute at most: a net, not a timing check).
    for (int i = 0; i < 60'000 && listener.openConnections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(listener.openConnections(), 0u);
    const std::string reply = client->readToEnd();
    EXPECT_LT(reply.size(), largeAnswer().size()) << "the answer was cut short";
    EXPECT_EQ(reply, ("line\n" + largeAnswer()).substr(0, reply.size()));
  }
}

// At the cap, a connection whose answer is stalled makes room for a new request: one of the two
// here is closed, its answer cut short, and the other keeps its place (which one goes depends
// on which answer moved last, a matter of the system's timing here).
TEST(TcpListenerTest, AtTheCapAnAnswerItsPeerNeverReadsMakesRoom) {
  TcpListener::Options options;
  options.maxOpen = 2;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::minutes(10);  // only the cap closes anything here
  TcpListener listener(options, answerLines("", true));
  std::vector<std::unique_ptr<test::LoopbackConnection>> stalled;
  for (const char* line : {"first\n", "second\n"}) {
    stalled.push_back(std::make_unique<test::LoopbackConnection>(listener.port(), kSmallBuffer));
    ASSERT_TRUE(stalled.back()->send(line));
    ASSERT_TRUE(stalled.back()->awaitServer());
  }

  EXPECT_EQ(listenerRoundTrip(listener.port(), {"third\n"}), "third\n" + largeAnswer());
  const std::string first = stalled[0]->readToEnd();
  const std::string second = stalled[1]->readToEnd();
  const bool firstWhole = first == "first\n" + largeAnswer();
  const bool secondWhole = second == "second\n" + largeAnswer();
  EXPECT_NE(firstWhole, secondWhole) << "one made room, cut short, and one kept its place, answered whole";
  EXPECT_LT(std::min(first.size(), second.size()), largeAnswer().size());
}

// The copies of answers being sent stay within their bound together: an answer that would take
// them beyond it, while the one in progress has not been still for the yield time, is not sent
// (the listener's "busy" answer goes instead), and the answer in progress is not cut for it;
// once that one is sent, the next fits again.
TEST(TcpListenerTest, AtTheBoundOfCopiesANewAnswerIsRefusedAndTheOneInProgressFinishes) {
  TcpListener::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::minutes(10);  // nothing closes on time here
  options.maxAnswerBytes = largeAnswer().size() * 3 / 2;
  options.overBound = "busy";
  options.yieldStall = std::chrono::hours(1);
  TcpListener listener(options, answerLines("", false));
  test::LoopbackConnection first(listener.port(), kSmallBuffer);
  ASSERT_TRUE(first.send("first\n"));
  ASSERT_TRUE(first.awaitServer());  // its answer is being sent: its peer reads nothing yet
  EXPECT_GE(listener.answerBytes(), largeAnswer().size());

  EXPECT_EQ(listenerRoundTrip(listener.port(), {"second\n"}), "busy");
  EXPECT_LE(listener.answerBytes(), options.maxAnswerBytes);
  EXPECT_EQ(first.readToEnd(), "first\n" + largeAnswer()) << "the answer in progress is whole";
  EXPECT_EQ(listenerRoundTrip(listener.port(), {"third\n"}), "third\n" + largeAnswer());
}

// Room at the bound goes to peers that read: with three answers whose peers read nothing
// filling it, a new request from a peer that reads is turned away only until they have been
// still for the yield time; then the one that moved least recently is cut short in its place,
// and the new answer arrives whole. The other two keep theirs.
TEST(TcpListenerTest, AtTheBoundAnswersNobodyReadsYieldTheirRoomToAPeerThatReads) {
  TcpListener::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::minutes(10);  // nothing closes on time here
  options.maxAnswerBytes = largeAnswer().size() * 7 / 2;
  options.overBound = "busy";
  options.yieldStall = std::chrono::milliseconds(100);
  TcpListener listener(options, answerLines("", false));
  std::vector<std::unique_ptr<test::LoopbackConnection>> stalled;
  for (const char* line : {"first\n", "second\n", "third\n"}) {
    stalled.push_back(std::make_unique<test::LoopbackConnection>(listener.port(), kSmallBuffer));
    ASSERT_TRUE(stalled.back()->send(line));
    ASSERT_TRUE(stalled.back()->awaitServer());
  }
  ASSERT_GE(listener.answerBytes(), 3 * largeAnswer().size());

  // Asked again while "busy", as a page does after Retry-After (a minute at most: a net, not a
  // timing check).
  std::string reply = "busy";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (reply == "busy" && std::chrono::steady_clock::now() < giveUp) {
    reply = listenerRoundTrip(listener.port(), {"reads\n"});
    if (reply == "busy") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reply == "reads\n" + largeAnswer()) << reply.size() << " bytes: " << reply.substr(0, 16);
  EXPECT_LE(listener.answerBytes(), options.maxAnswerBytes);

  std::size_t cut = 0;
  const char* lines[] = {"first\n", "second\n", "third\n"};
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string answer = stalled[i]->readToEnd();
    if (answer == lines[i] + largeAnswer()) continue;
    EXPECT_LT(answer.size(), largeAnswer().size()) << lines[i];
    ++cut;
  }
  EXPECT_EQ(cut, 1u) << "one answer made room; the others kept theirs";
}

// Only answers that have been still for the yield time make room at the bound, the one that
// moved least recently first: here the bound holds a peer that reads slowly (in small steps,
// a pause after each) and, accepted after it, one that reads nothing. With no yield time the
// still one makes room for the new answer, never the slow reader; with an hour, nothing has
// been still long enough, and the new one is turned away. The slow reader's answer is whole.
TEST(TcpListenerTest, AtTheBoundOnlyAnAnswerStillForTheYieldTimeMakesRoom) {
  struct Case {
    const char* name;
    std::chrono::milliseconds yieldStall;
    bool newcomerAnswered;  // else "busy", and the still answer is whole
  };
  const Case cases[] = {{"the still answer yields", std::chrono::milliseconds(0), true},
                        {"none still long enough", std::chrono::hours(1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpListener::Options options;
    options.sendBuffer = kSmallBuffer;
    options.idleTimeout = std::chrono::minutes(10);  // nothing closes on time here
    options.maxAnswerBytes = largeAnswer().size() * 5 / 2;
    options.overBound = "busy";
    options.yieldStall = c.yieldStall;
    TcpListener listener(options, answerLines("", false));

    const FileDescriptor slowConnection(connectLoopback(listener.port(), kSmallBuffer));
    const int slowFd = slowConnection.get();
    ASSERT_GE(slowFd, 0);
    ASSERT_EQ(::send(slowFd, "slow\n", 5, MSG_NOSIGNAL), 5);
    std::atomic<std::size_t> slowRead{0};
    std::atomic<bool> hasten{false};
    std::string slow;
    {
      // Steady, slow: a pause of 3 ms after each kilobyte, until the newcomer is answered.
      test::JoiningThread reader([&] {
        char chunk[1024];
        for (ssize_t got; (got = ::recv(slowFd, chunk, sizeof chunk, 0)) > 0;) {
          slow.append(chunk, static_cast<std::size_t>(got));
          slowRead += static_cast<std::size_t>(got);
          if (!hasten) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
      test::LoopbackConnection still(listener.port(), kSmallBuffer);
      ASSERT_TRUE(still.send("still\n"));
      ASSERT_TRUE(still.awaitServer());
      // The slow answer moves on after the still one has stopped (the system's buffers of the
      // still one hold far less than this): waited for, a minute at most as a net.
      const std::size_t before = slowRead;
      for (int i = 0; i < 60'000 && slowRead < before + 64 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_GE(listener.answerBytes(), 2 * largeAnswer().size()) << "both answers are still being sent";

      const std::string newcomer = listenerRoundTrip(listener.port(), {"new\n"});
      hasten = true;
      const std::string stillAnswer = still.readToEnd();
      if (c.newcomerAnswered) {
        EXPECT_TRUE(newcomer == "new\n" + largeAnswer()) << newcomer.size() << " bytes";
        EXPECT_LT(stillAnswer.size(), largeAnswer().size()) << "the still answer made room";
      } else {
        EXPECT_EQ(newcomer, "busy");
        EXPECT_TRUE(stillAnswer == "still\n" + largeAnswer()) << stillAnswer.size() << " bytes";
      }
    }
    EXPECT_TRUE(slow == "slow\n" + largeAnswer()) << "the slow reader's answer is whole: " << slow.size();
  }
}

// A body many peers download alike is one shared copy, counted against no bound: two and three
// peers that read through small buffers each get it whole at once, though one copy of it per
// connection would be beyond the bound, and the connections hold only their heads meanwhile.
TEST(TcpListenerTest, ASharedBodyIsDownloadedWholeByEveryPeerAtOnce) {
  const auto shared = std::make_shared<const std::string>(largeAnswer());
  for (const std::size_t peers : {2u, 3u}) {
    SCOPED_TRACE(peers);
    TcpListener::Options options;
    options.sendBuffer = kSmallBuffer;
    options.idleTimeout = std::chrono::minutes(10);
    options.maxAnswerBytes = largeAnswer().size() / 2;
    options.overBound = "busy";
    TcpListener listener(options,
                         [shared](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
                           if (reading.buffer.find('\n') == std::string::npos && !reading.ended)
                             return ReadStep::readMore;
                           connection->sendAndClose(reading.buffer, shared);
                           return ReadStep::stopReading;
                         });
    std::vector<std::unique_ptr<test::LoopbackConnection>> readers;
    for (std::size_t i = 0; i < peers; ++i) {
      readers.push_back(std::make_unique<test::LoopbackConnection>(listener.port(), kSmallBuffer));
      ASSERT_TRUE(readers.back()->send(std::to_string(i) + "\n"));
      ASSERT_TRUE(readers.back()->awaitServer());
    }
    EXPECT_LT(listener.answerBytes(), peers * 1024) << "no connection holds a copy of the body";
    for (std::size_t i = 0; i < peers; ++i) {
      EXPECT_EQ(readers[i]->readToEnd(), std::to_string(i) + "\n" + largeAnswer()) << i;
    }
  }
}

// A stop lets an answer being sent finish while it moves, but does not wait the idle time for
// one whose peer reads nothing: it is cut short and the stop returns.
TEST(TcpListenerTest, AStopCutsShortAnAnswerItsPeerNeverReads) {
  TcpListener::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::hours(1);
  options.stopStall = std::chrono::milliseconds(100);
  TcpListener listener(options, answerLines("", true));
  test::LoopbackConnection client(listener.port(), kSmallBuffer);
  ASSERT_TRUE(client.send("line\n"));
  ASSERT_TRUE(client.awaitServer());
  listener.stop();
  EXPECT_EQ(listener.openConnections(), 0u);
  EXPECT_LT(client.readToEnd().size(), largeAnswer().size());
}

// A stop lets an answer whose peer goes on reading finish whole (its peer reads in small steps
// while the stop waits), while the one whose peer reads nothing is cut short.
TEST(TcpListenerTest, AStopLetsAnAnswerThatMovesFinishWhole) {
  TcpListener::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::hours(1);
  options.stopGrace = std::chrono::hours(1);    // only stalling ends an answer here
  options.stopStall = std::chrono::seconds(5);  // far beyond the reader's pauses, however busy the machine
  TcpListener listener(options, answerLines("", true));
  test::LoopbackConnection reading(listener.port(), kSmallBuffer);
  test::LoopbackConnection stalled(listener.port(), kSmallBuffer);
  for (test::LoopbackConnection* client : {&reading, &stalled}) {
    ASSERT_TRUE(client->send("line\n"));
    ASSERT_TRUE(client->awaitServer());
  }
  std::string read;
  {
    test::JoiningThread reader([&] { read = reading.readToEnd(); });
    listener.stop();
  }
  EXPECT_EQ(listener.openConnections(), 0u);
  EXPECT_EQ(read, "line\n" + largeAnswer());
  EXPECT_LT(stalled.readToEnd().size(), largeAnswer().size());
}

// A stop waits no longer than its grace for answers that still move: a peer that reads slowly
// but steadily (a step every few milliseconds) has its answer cut short at the grace's end.
TEST(TcpListenerTest, AStopCutsShortAnswersThatStillMoveAtTheEndOfItsGrace) {
  TcpListener::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::hours(1);
  options.stopStall = std::chrono::hours(1);
  options.stopGrace = std::chrono::milliseconds(50);
  TcpListener listener(options, answerLines("", true));
  const int fd = connectLoopback(listener.port(), kSmallBuffer);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "line\n", 5, MSG_NOSIGNAL), 5);
  pollfd answered{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 60'000), 1) << "the answer is being sent before the stop";
  std::size_t read = 0;
  {
    test::JoiningThread reader([&] {
      char chunk[1024];
      for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        read += static_cast<std::size_t>(got);
        // Steady, slow: 1 MiB takes 20 s at least, far beyond the grace however late the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    listener.stop();
  }
  ::close(fd);
  EXPECT_EQ(listener.openConnections(), 0u);
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, largeAnswer().size()) << "cut short at the grace's end";
}

// A stop asked for twice ends at once: hurry(), before or while stop() waits, cuts short an
// answer the stop would otherwise wait for (here the wait for progress and the grace are an
// hour).
TEST(TcpListenerTest, AHurriedStopCutsShortEveryAnswerAtOnce) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "hurried before the stop" : "hurried while it waits");
    TcpListener::Options options;
    options.sendBuffer = kSmallBuffer;
    options.idleTimeout = std::chrono::hours(1);
    options.stopGrace = std::chrono::hours(1);
    options.stopStall = std::chrono::hours(1);
    TcpListener listener(options, answerLines("", true));
    test::LoopbackConnection client(listener.port(), kSmallBuffer);
    ASSERT_TRUE(client.send("line\n"));
    ASSERT_TRUE(client.awaitServer());
    if (first) {
      listener.hurry();
      listener.stop();
    } else {
      test::JoiningThread stopping([&] { listener.stop(); });
      listener.hurry();
    }
    EXPECT_EQ(listener.openConnections(), 0u);
    EXPECT_LT(client.readToEnd().size(), largeAnswer().size());
  }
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
