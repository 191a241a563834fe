// The streaming GET: the body of the success reply reaches the receiver in pieces and in
// order, under a size limit of its own; error and retried replies never reach it; a resent
// request (a retry status, or a connection lost in the middle of the body) begins again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// Keeps what the stream delivered: the body since the last begin(), and the counts.
class RecordingReceiver : public HTTPStreamReceiver {
 public:
  void begin() override {
    ++begins;
    body.clear();
  }
  void piece(std::string_view data) override {
    ++pieces;
    body.append(data);
    if (failAfter && body.size() >= *failAfter) throw std::runtime_error("the reader gave up");
  }

  int begins = 0;
  int pieces = 0;
  std::string body;
  std::optional<size_t> failAfter;
};

class HTTPStreamTest : public ::testing::Test {
 protected:
  HTTPOptions streamOptions() { return HTTPOptions{&sleeper_}; }

  StubHttpServer server_;
  FakeSleeper sleeper_;
  RecordingReceiver receiver_;
};

std::string patterned(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(HTTPStreamTest, DeliversTheBodyInPiecesUnderItsOwnLimit) {
  const std::string body = patterned(3 << 20);
  server_.on("GET", "/table.xml", {StubReply{200, body, "application/xml"}});
  HTTPOptions small = streamOptions();
  small.maxBodyBytes = 4096;  // the limit of ordinary replies does not hold for the stream
  HTTP::getStream(server_.url("/table.xml"), {{"Accept-Encoding", "identity"}}, 30, receiver_, 8 << 20, small);
  EXPECT_EQ(receiver_.begins, 1);
  EXPECT_GT(receiver_.pieces, 1);
  EXPECT_EQ(receiver_.body, body);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Accept-Encoding"), "identity");

  // An empty success body begins too, so that a receiver starts over.
  server_.on("GET", "/empty", {StubReply{200, "", "application/xml"}});
  HTTP::getStream(server_.url("/empty"), {}, 30, receiver_, 1024, streamOptions());
  EXPECT_EQ(receiver_.begins, 2);
  EXPECT_EQ(receiver_.body, "");
}

TEST_F(HTTPStreamTest, ErrorRepliesFollowTheRulesOfGetAndNeverReachTheReceiver) {
  server_.on("GET", "/retried", {StubReply::json(503, R"({"error":{"message":"busy"}})"), StubReply{200, "<ok/>"}});
  HTTP::getStream(server_.url("/retried"), {}, 30, receiver_, 1024, streamOptions());
  EXPECT_EQ(receiver_.begins, 1);
  EXPECT_EQ(receiver_.body, "<ok/>");
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{3}));

  RecordingReceiver refused;
  server_.on("GET", "/missing", {StubReply::json(404, R"({"error":{"message":"no such table"}})")});
  try {
    HTTP::getStream(server_.url("/missing"), {}, 30, refused, 1024, streamOptions());
    FAIL() << "a 404 must fail";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "no such table");
  }
  EXPECT_EQ(refused.begins, 0);
  EXPECT_EQ(server_.requestsTo("GET", "/missing").size(), 1u);  // 404 is not sent again

  // Two retry statuses in a row: the one retry of get, then the error.
  RecordingReceiver twice;
  server_.on("GET", "/down", {StubReply::json(500, "{}")});
  EXPECT_THROW(HTTP::getStream(server_.url("/down"), {}, 30, twice, 1024, streamOptions()), LLMError);
  EXPECT_EQ(server_.requestsTo("GET", "/down").size(), 2u);
  EXPECT_EQ(twice.begins, 0);
}

TEST_F(HTTPStreamTest, StopsAtItsLimitAndPassesOnTheReceiversError) {
  server_.on("GET", "/big", {StubReply{200, patterned(200'000)}});
  try {
    HTTP::getStream(server_.url("/big"), {}, 30, receiver_, 50'000, streamOptions());
    FAIL() << "past the limit must fail";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::tooLarge);
    EXPECT_STREQ(error.what(), "Network error talking to 127.0.0.1: the reply is larger than the limit of 50000 bytes");
  }
  EXPECT_LE(receiver_.body.size(), 50'000u);

  RecordingReceiver failing;
  failing.failAfter = 1;
  EXPECT_THROW(
      {
        try {
          HTTP::getStream(server_.url("/big"), {}, 30, failing, 1 << 20, streamOptions());
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "the reader gave up");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(server_.requestsTo("GET", "/big").size(), 2u);  // one each, no retry
}

// A server on a raw socket whose first answer promises more body than it sends and then
// closes the connection; the second answer is whole.
class CutThenWholeServer {
 public:
  explicit CutThenWholeServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CutThenWholeServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/table.xml"; }

 private:
  void serve() {
    for (int answer = 0; answer < 2; ++answer) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const std::string sent = answer == 0 ? body_.substr(0, body_.size() / 2) : body_;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + sent;
      ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HTTPStreamTest, AConnectionLostInTheBodyBeginsAgain) {
  const std::string body = patterned(100'000);
  CutThenWholeServer cut(body);
  HTTP::getStream(cut.url(), {}, 30, receiver_, 1 << 20, streamOptions());
  EXPECT_EQ(receiver_.begins, 2);
  EXPECT_EQ(receiver_.body, body);
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{4}));
}

}  // namespace
}  // namespace drovi
