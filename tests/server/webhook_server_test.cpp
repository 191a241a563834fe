// The webhook server over real loopback sockets: the token, the framing of requests, the
// answers the server gives by itself (400, 411, 413), the idle close and the request
// deadline, stopping with a handler still at work, and a load of clients mixing requests
// with connections never finished.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/server/webhook_routes.h"
#include "drovi/server/webhook_server.h"
#include "support/joining_thread.h"
#include "support/loopback_client.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// ---- replies --------------------------------------------------------------------------------

// What the server sent, and its body read as JSON (null when it is not).
struct Reply : test::LoopbackReply {
  explicit Reply(test::LoopbackReply raw) : test::LoopbackReply(std::move(raw)) {
    try {
      json = JSONValue::parse(body);
    } catch (...) {
    }
  }
  JSONValue json;
};

Reply readReply(const std::string& raw) { return Reply(test::readLoopbackReply(raw)); }

Reply exchange(std::uint16_t port, const std::vector<std::string>& segments, bool endData = false) {
  return Reply(test::loopbackExchange(port, segments, endData));
}

// ---- fixture --------------------------------------------------------------------------------

// Echoes what the server framed, so that a test sees exactly the request the handler got.
WebhookResponse echoRequest(const WebhookContext&, const WebhookRequest& request) {
  JSONValue headers = JSONValue::object({});
  for (const auto& [name, value] : request.headers) headers.set(name, JSONValue(value));
  JSONValue answer = JSONValue::object({{"method", JSONValue(request.method)},
                                        {"path", JSONValue(request.path)},
                                        {"query", JSONValue(request.query)},
                                        {"headers", headers},
                                        {"bodyBytes", JSONValue(static_cast<double>(request.body.size()))},
                                        {"peer", JSONValue(request.peerAddress)}});
  if (request.body.size() <= 64) answer.set("body", JSONValue(request.body));
  if (const std::string* test = request.header("X-TEST")) answer.set("x", JSONValue(*test));
  return WebhookResponse::json(200, answer);
}

class WebhookServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copyNewEngineDatabase(dir_.file("drovi.sqlite"));
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string());
  }

  std::unique_ptr<WebhookServer> started(WebhookHandler handler, WebhookServer::Options options = {}) {
    auto server = std::make_unique<WebhookServer>(*engine_, 0, std::move(handler), options);
    server->start();
    return server;
  }

  test::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

std::size_t openFiles() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// ---- token and address ----------------------------------------------------------------------

TEST_F(WebhookServerTest, MakesAFortyCharacterTokenOnceAndReplacesOnlyShortOnes) {
  const std::string made = WebhookServer(*engine_, 8787, echoRequest).token();
  ASSERT_EQ(made.size(), 40u);
  EXPECT_EQ(made.find_first_not_of("0123456789ABCDEF"), std::string::npos) << made;
  EXPECT_EQ(SettingsStore(engine_->store().db()).get("webhook.token"), made);
  EXPECT_EQ(WebhookServer(*engine_, 8787, echoRequest).token(), made);

  SettingsStore(engine_->store().db()).set("webhook.token", std::string(23, 'a'));
  const std::string replaced = WebhookServer(*engine_, 8787, echoRequest).token();
  EXPECT_EQ(replaced.size(), 40u);
  EXPECT_EQ(SettingsStore(engine_->store().db()).get("webhook.token"), replaced);

  SettingsStore(engine_->store().db()).set("webhook.token", std::string(24, 'b'));
  EXPECT_EQ(WebhookServer(*engine_, 8787, echoRequest).token(), std::string(24, 'b'));
}

TEST_F(WebhookServerTest, AddressShowsTheGivenPortAndTheOneBoundForPortZero) {
  EXPECT_EQ(WebhookServer(*engine_, 8787, echoRequest).address(), "http://127.0.0.1:8787");
  auto server = started(echoRequest);
  ASSERT_NE(server->port(), 0);
  EXPECT_EQ(server->address(), "http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(exchange(server->port(), {"GET /health HTTP/1.1\r\n\r\n"}).status, 200);
}

TEST_F(WebhookServerTest, StartOnABusyPortThrowsTheSystemsErrorAndListensNowhere) {
  auto first = started(echoRequest);
  WebhookServer second(*engine_, first->port(), echoRequest);
  try {
    second.start();
    FAIL() << "a second server started on a port in use";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
    EXPECT_NE(std::string(error.what()).find("Address already in use"), std::string::npos) << error.what();
  }
  EXPECT_EQ(second.port(), first->port());  // not listening: the port given
  second.stop();                            // nothing to stop
  EXPECT_EQ(exchange(first->port(), {"GET /health HTTP/1.1\r\n\r\n"}).status, 200);
}

// ---- framing --------------------------------------------------------------------------------

struct FramingCase {
  const char* name;
  std::vector<std::string> segments;
  bool endData;      // the client ends its data after the segments
  int status;        // 0: the connection closes without an answer
  const char* path;  // expected echo (status 200 only)
  const char* body;
  const char* x;      // the X-Test header the handler finds; null: none
  const char* error;  // expected {"error"} (400 and 413)
};

const std::string kBigHead = "POST /signals HTTP/1.1\r\nContent-Length: ";

std::vector<FramingCase> framingCases() {
  return {
      {"plain GET", {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}, false, 200, "/health", "", nullptr, nullptr},
      {"head and body in segments, terminator split",
       {"POST /ask?x=1 HTTP/1.1\r\nCont", "ent-Length: 11\r\n\r", "\nhello", " world"},
       false,
       200,
       "/ask",
       "hello world",
       nullptr,
       nullptr},
      {"terminator split after its first byte",
       {"GET /a HTTP/1.1\r", "\n\r\n"},
       false,
       200,
       "/a",
       "",
       nullptr,
       nullptr},
      {"header names in any case",
       {"POST /p HTTP/1.1\r\ncOnTeNt-LeNgTh: 3\r\n\r\nabc"},
       false,
       200,
       "/p",
       "abc",
       nullptr,
       nullptr},
      {"a space before the colon makes another name",
       {"POST /p HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc"},
       false,
       200,
       "/p",
       "",
       nullptr,
       nullptr},
      {"the later of two repeated headers wins",
       {"GET /p HTTP/1.1\r\nX-Test: one\r\nx-test: two\r\n\r\n"},
       false,
       200,
       "/p",
       "",
       "two",
       nullptr},
      {"a header line ending in a bare LF",
       {"GET /p HTTP/1.1\r\nX-Test: a\nX-Other: b\r\n\r\n"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "every line of an HTTP request ends in CRLF"},
      {"every line ending in a bare LF, so no CRLF blank line ever comes",
       {"POST /p HTTP/1.1\nContent-Length: 2\n\n{}"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "every line of an HTTP request ends in CRLF"},
      {"TLS hello bytes, answered at once",
       {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11)},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "not an HTTP request"},
      {"values lose surrounding blanks, tabs and no-break spaces",
       {"GET /p HTTP/1.1\r\nX-Test: \t\xC2\xA0 v a l\t \r\n\r\n"},
       false,
       200,
       "/p",
       "",
       "v a l",
       nullptr},
      {"runs of spaces in the request line", {"GET   /p?q   HTTP/1.1\r\n\r\n"}, false, 200, "/p", "", nullptr, nullptr},
      {"a body longer than announced is cut",
       {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef"},
       false,
       200,
       "/p",
       "ab",
       nullptr,
       nullptr},
      {"no Content-Length: an empty body", {"POST /p HTTP/1.1\r\n\r\nabc"}, false, 200, "/p", "", nullptr, nullptr},
      {"a Content-Length that is no number",
       {"POST /p HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "bad Content-Length"},
      {"a Content-Length with a plus sign",
       {"POST /p HTTP/1.1\r\nContent-Length: +2\r\n\r\nab"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "bad Content-Length"},
      {"two Content-Lengths that differ, the body as long as neither",
       {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\nabc"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "bad Content-Length"},
      {"two Content-Lengths that agree",
       {"POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"},
       false,
       200,
       "/p",
       "abc",
       nullptr,
       nullptr},
      {"a head that is not UTF-8 is read with replacements",
       {"GET /a\xFF HTTP/1.1\r\n\r\n"},
       false,
       200,
       "/a\xEF\xBF\xBD",
       "",
       nullptr,
       nullptr},
      {"a negative Content-Length",
       {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "bad Content-Length"},
      {"a Content-Length beyond 64 bits",
       {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
       false,
       413,
       nullptr,
       nullptr,
       nullptr,
       "request too large"},
      {"a head announcing one byte too many, before any body",
       {kBigHead + std::to_string(4'000'001 - (kBigHead.size() + 7 + 4)) + "\r\n\r\n"},
       false,
       413,
       nullptr,
       nullptr,
       nullptr,
       "request too large"},
      {"a request line of one word", {"GET\r\n\r\n"}, false, 400, nullptr, nullptr, nullptr, "not an HTTP request"},
      {"a request line without a version",
       {"GET /p\r\n\r\n"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "not an HTTP request"},
      {"a request line that is no HTTP",
       {"GARBAGE LINE HERE\r\nContent-Length: 0\r\n\r\n"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "not an HTTP request"},
      {"a method with a character no method has",
       {"GE(T /p HTTP/1.1\r\n\r\n"},
       false,
       400,
       nullptr,
       nullptr,
       nullptr,
       "not an HTTP request"},
      {"a chunked body, before any chunk",
       {"POST /signals HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       false,
       411,
       nullptr,
       nullptr,
       nullptr,
       "Content-Length required"},
      {"a chunked body with a Content-Length beside it",
       {"POST /signals HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"},
       false,
       411,
       nullptr,
       nullptr,
       nullptr,
       "Content-Length required"},
      {"a head without its blank line, then the end",
       {"GET /p HTTP/1.1\r\nX: y\r\n"},
       true,
       0,
       nullptr,
       nullptr,
       nullptr,
       nullptr},
      {"a body shorter than announced, then the end",
       {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"},
       true,
       0,
       nullptr,
       nullptr,
       nullptr,
       nullptr},
  };
}

TEST_F(WebhookServerTest, FramesEachRequestAsTheWireFormatSays) {
  std::atomic<int> handled{0};
  auto server = started([&](const WebhookContext& context, const WebhookRequest& request) {
    ++handled;
    return echoRequest(context, request);
  });
  int answered = 0;
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    const Reply reply = exchange(server->port(), c.segments, c.endData);
    ASSERT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
    if (c.status == 0) {
      EXPECT_EQ(reply.raw, "");
      continue;
    }
    if (c.error != nullptr) {
      EXPECT_EQ(reply.json.text(), JSONValue::object({{"error", JSONValue(c.error)}}).text());
      EXPECT_EQ(reply.head.rfind(
                    "HTTP/1.1 " + std::to_string(c.status) + " " + std::string(httpReasonPhrase(c.status)) + "\r\n", 0),
                0u)
          << reply.head;
      continue;
    }
    ++answered;
    EXPECT_EQ(reply.json["path"].stringValue(), c.path);
    EXPECT_EQ(reply.json["body"].stringValue(), c.body);
    EXPECT_EQ(reply.json["peer"].stringValue(), "127.0.0.1");
    if (c.x != nullptr) {
      EXPECT_EQ(reply.json["x"].stringValue(), c.x);
    } else {
      EXPECT_TRUE(reply.json["x"].isNull());
    }
  }
  EXPECT_EQ(handled.load(), answered);  // the refused and unfinished ones never reach the handler
}

TEST_F(WebhookServerTest, KeepsTheQueryAndTheLowerCasedHeaderNames) {
  auto server = started(echoRequest);
  const Reply reply = exchange(
      server->port(), {"PoSt /ask?x=1&y=%20 HTTP/1.1\r\nContent-Length : 3\r\nX-A:b\r\nno colon here\r\n\r\n"});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["method"].stringValue(), "PoSt");
  EXPECT_EQ(reply.json["query"].stringValue(), "x=1&y=%20");
  EXPECT_EQ(reply.json["headers"].text(),
            JSONValue::object({{"content-length ", JSONValue("3")}, {"x-a", JSONValue("b")}}).text());
}

TEST_F(WebhookServerTest, TakesFourMillionBytesAndRefusesOneMore) {
  auto server = started(echoRequest);
  // A whole request of exactly 4,000,000 bytes, sent in one go.
  const std::string head = kBigHead + "3999949\r\n\r\n";
  ASSERT_EQ(head.size(), 51u);
  const Reply accepted = exchange(server->port(), {head + std::string(4'000'000 - head.size(), 'a')});
  ASSERT_EQ(accepted.status, 200) << accepted.raw.substr(0, 200);
  EXPECT_EQ(accepted.json["bodyBytes"].doubleValue(), 3'999'949.0);

  // A head must end within 65,536 bytes: more that never make one are refused once read.
  for (const std::size_t bytes : {std::size_t{65'537}, std::size_t{4'000'001}}) {
    SCOPED_TRACE(bytes);
    const Reply refused = exchange(server->port(), {std::string(bytes, 'a')});
    ASSERT_EQ(refused.status, 413);
    EXPECT_EQ(refused.head.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refused.head;
    EXPECT_EQ(refused.json.text(), JSONValue::object({{"error", JSONValue("request too large")}}).text());
  }

  // 65,536 bytes without a head's end are no request yet: the end of data closes them.
  EXPECT_EQ(exchange(server->port(), {std::string(65'536, 'a')}, true).raw, "");
}

// Heads the server has found whole (a head check that counts them and lets each pass), so a
// test knows a head was read before it goes on.
std::atomic<int> headsChecked{0};

std::optional<WebhookResponse> countHead(const WebhookContext&, const WebhookRequest&) {
  ++headsChecked;
  return std::nullopt;
}

// Waits until the server has found `count` heads whole since the count was last reset (a
// minute at most: a net, not a timing check).
bool headsCheckedReach(int count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (headsChecked.load() < count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The serve command's head check, counting each head it is given as countHead does.
std::optional<WebhookResponse> countAndRefuseHead(const WebhookContext& context, const WebhookRequest& head) {
  ++headsChecked;
  return refuseWebhookHead(context, head);
}

// With the serve command's head check, a request without the token is answered 401 as soon
// as its head is in: the body it announces is never waited for. With the token, the body is
// read and the request handled as before.
TEST_F(WebhookServerTest, TheHeadCheckRefusesAMissingTokenBeforeTheBody) {
  WebhookServer::Options options;
  options.checkHead = countAndRefuseHead;
  headsChecked = 0;
  auto server = started(echoRequest, options);
  const std::string big = "POST /signals HTTP/1.1\r\nContent-Length: 3900000\r\n";
  for (const std::string& authorization : {std::string(), std::string("Authorization: Bearer wrong\r\n")}) {
    SCOPED_TRACE(authorization);
    const Reply refused = exchange(server->port(), {big + authorization + "\r\n"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json.text(), JSONValue::object({{"error", JSONValue("missing or wrong token")}}).text());
  }
  // GET /health needs no token.
  EXPECT_EQ(exchange(server->port(), {"GET /health HTTP/1.1\r\n\r\n"}).status, 200);
  // With the token the body is awaited, then handled.
  test::LoopbackConnection client(server->port());
  const int before = headsChecked.load();
  ASSERT_TRUE(client.send("POST /signals HTTP/1.1\r\nContent-Length: 2\r\nAuthorization: Bearer " + server->token() +
                          "\r\n\r\n"));
  // Once the head has passed the check, a server that did not wait for the body would answer
  // at once: a moment's room for that wrong answer (a slower machine only gives it more).
  ASSERT_TRUE(headsCheckedReach(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(client.serverSpoke());
  ASSERT_TRUE(client.send("{}"));
  const Reply handled = readReply(client.readToEnd());
  EXPECT_EQ(handled.status, 200);
  EXPECT_EQ(handled.json["bodyBytes"].doubleValue(), 2.0);
}

// At its cap of open connections a new connection makes room: the oldest connection whose
// head is not whole (nothing sent, or half a head) is closed unanswered, else the oldest one
// answered that waits for its peer to close (its answer arrives whole all the same), else one
// whose answer its peer does not read (cut short). One whose head is whole, its body still to
// come, is never closed for that.
TEST_F(WebhookServerTest, AtItsCapANewConnectionClosesTheOldestWithoutAWholeHead) {
  const std::string nothing;
  const std::string halfHead = "GET /health HTT";
  const std::string wholeHead = "POST /later HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
  const std::string answered = "GET /answered HTTP/1.1\r\n\r\n";
  // Asks for a large answer on a connection whose receive buffer is small and never read.
  const std::string stalled = "GET /large HTTP/1.1\r\n\r\n";
  const std::string largeBody(4 * 1024 * 1024, 'x');
  const WebhookHandler handler = [&](const WebhookContext& context, const WebhookRequest& request) {
    if (request.path == "/large") return WebhookResponse{200, "text/plain", largeBody};
    return echoRequest(context, request);
  };
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool firstCloses;  // else the second
  };
  const Case cases[] = {
      {"nothing, then half a head", nothing, halfHead, true},
      {"half a head, then nothing", halfHead, nothing, true},
      {"a whole head, then half a head", wholeHead, halfHead, false},
      {"a whole head, then nothing", wholeHead, nothing, false},
      {"answered, then a whole head", answered, wholeHead, true},
      {"half a head, then answered", halfHead, answered, true},
      {"a stalled answer, then a whole head", stalled, wholeHead, true},
      {"half a head, then a stalled answer", halfHead, stalled, true},
      {"a stalled answer, then answered", stalled, answered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookServer::Options options;
    options.maxConnections = 2;
    options.checkHead = countHead;
    options.sendBuffer = 4096;
    auto server = started(handler, options);
    headsChecked = 0;
    int wholeHeads = 0;  // sent so far
    const auto open = [&](const std::string& sent, std::string& reply) {
      auto connection = std::make_unique<test::LoopbackConnection>(server->port(), sent == stalled ? 4096 : 0);
      EXPECT_TRUE(connection->send(sent));
      // An answered connection is read to the server's end of data, and left open; a stalled
      // one until its answer has begun; a whole head is waited for until the server has it.
      if (sent == answered || sent == wholeHead || sent == stalled) ++wholeHeads;
      if (sent == answered) reply = connection->readToEnd();
      if (sent == stalled) {
        EXPECT_TRUE(connection->awaitServer());
      }
      if (sent == wholeHead) {
        EXPECT_TRUE(headsCheckedReach(wholeHeads));
      }
      return connection;
    };
    std::string firstReply;
    std::string secondReply;
    auto first = open(c.first, firstReply);
    auto second = open(c.second, secondReply);

    const Reply third = exchange(server->port(), {"GET /third HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.json["path"].stringValue(), "/third");

    test::LoopbackConnection& closed = c.firstCloses ? *first : *second;
    test::LoopbackConnection& kept = c.firstCloses ? *second : *first;
    const std::string& closedSent = c.firstCloses ? c.first : c.second;
    const std::string closedReply = closed.readToEnd();
    if (closedSent == stalled) {
      EXPECT_LT(readReply(closedReply).body.size(), largeBody.size()) << "the stalled answer was cut short";
    } else {
      EXPECT_EQ(closedReply, "") << "the one that made room is closed";
    }
    if (closedSent == answered) {
      EXPECT_EQ(readReply(c.firstCloses ? firstReply : secondReply).json["path"].stringValue(), "/answered");
    }
    const std::string& keptSent = c.firstCloses ? c.second : c.first;
    if (keptSent != answered && keptSent != stalled) {
      EXPECT_FALSE(kept.serverSpoke()) << "the other one is still open";
    }
    if (keptSent == stalled) {
      EXPECT_EQ(readReply(kept.readToEnd()).body, largeBody) << "the stalled one kept its place";
    }
    if (keptSent == wholeHead) {
      ASSERT_TRUE(kept.send("{}"));
      EXPECT_EQ(readReply(kept.readToEnd()).json["path"].stringValue(), "/later");
    }
  }
}

// When no open connection can make room (each being handled, or with its head whole), a new
// one waits until one closes, and is answered then.
TEST_F(WebhookServerTest, AtItsCapANewConnectionWaitsWhenNoneCanMakeRoom) {
  std::latch entered(1);
  test::Gate release;
  WebhookServer::Options options;
  options.maxConnections = 2;
  options.checkHead = countHead;
  headsChecked = 0;
  auto server = started(
      [&](const WebhookContext& context, const WebhookRequest& request) {
        if (request.path == "/held") {
          entered.count_down();
          release.wait();
        }
        return echoRequest(context, request);
      },
      options);
  const test::OpensAtExit letGo(release);  // a failure below cannot leave the server's stop waiting
  auto handled = std::make_unique<test::LoopbackConnection>(server->port());
  ASSERT_TRUE(handled->send("GET /held HTTP/1.1\r\n\r\n"));
  entered.wait();
  test::LoopbackConnection body(server->port());
  ASSERT_TRUE(body.send("POST /body HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(headsCheckedReach(2));
  test::LoopbackConnection third(server->port());
  ASSERT_TRUE(third.send("GET /third HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(third.serverSpoke());
  EXPECT_FALSE(body.serverSpoke());

  release.open();
  EXPECT_EQ(readReply(handled->readToEnd()).json["path"].stringValue(), "/held");
  handled.reset();  // a place is free
  EXPECT_EQ(readReply(third.readToEnd()).json["path"].stringValue(), "/third");
  ASSERT_TRUE(body.send("{}"));
  EXPECT_EQ(readReply(body.readToEnd()).json["path"].stringValue(), "/body");
}

// Connections that send nothing, or half a head, at the default cap and beyond it: a request
// that comes after them is answered.
TEST_F(WebhookServerTest, IdleConnectionsBeyondTheCapCannotHoldOutARequest) {
  auto server = started(echoRequest);
  constexpr std::size_t kIdle = WebhookServer::kMaxConnections + 72;
  std::vector<std::unique_ptr<test::LoopbackConnection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<test::LoopbackConnection>(server->port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->send("GET /health HTT"));
    }
  }
  const Reply reply = exchange(server->port(), {"GET /health HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["path"].stringValue(), "/health");
  // The oldest made room for the newer ones and the request; the newest are still open.
  EXPECT_EQ(idle.front()->readToEnd(), "");
  EXPECT_FALSE(idle.back()->serverSpoke());
}

TEST_F(WebhookServerTest, WritesTheResponseHeadWithTheBodysLength) {
  const std::string body = "{\n  \"path\" : \"/x/y\",\n  \"\xC3\xA9\" : 1\n}";
  auto server = started([&](const WebhookContext&, const WebhookRequest&) {
    return WebhookResponse::json(200, JSONValue::object({{"path", JSONValue("/x/y")}, {"\xC3\xA9", JSONValue(1)}}));
  });
  const Reply reply = exchange(server->port(), {"GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(reply.raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
  EXPECT_EQ(reply.json.text(), JSONValue::parse(body).text());
  EXPECT_NE(reply.body.find("\"/x/y\""), std::string::npos) << "a slash is written as it is";
  EXPECT_NE(reply.body.find('\n'), std::string::npos) << "the body is pretty-printed";
}

TEST_F(WebhookServerTest, AnswersAHandlersExceptionWith500) {
  auto server = started([](const WebhookContext&, const WebhookRequest&) -> WebhookResponse {
    throw std::runtime_error("the route broke");
  });
  const Reply reply = exchange(server->port(), {"GET /x HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.head.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(reply.json["error"].stringValue(), "the route broke");
}

TEST_F(WebhookServerTest, HandlersGetTheEngineAndTheToken) {
  std::string seen;
  Engine* engine = nullptr;
  auto server = started([&](const WebhookContext& context, const WebhookRequest&) {
    seen = std::string(context.token);
    engine = &context.engine;
    return WebhookResponse::json(200, JSONValue::object({}));
  });
  ASSERT_EQ(exchange(server->port(), {"GET / HTTP/1.1\r\n\r\n"}).status, 200);
  EXPECT_EQ(seen, server->token());
  EXPECT_EQ(engine, engine_.get());
}

// ---- idle connections, stopping ---------------------------------------------------------------

// The answers being sent are bounded together: a request whose answer would go beyond the
// bound while another is being sent gets 503 with Retry-After, and the answer in progress (its
// client has not read it yet) is not cut for it: it arrives whole.
TEST_F(WebhookServerTest, AtTheBoundOfAnswersANewOneGetsBusyAndTheOneInProgressFinishes) {
  const std::string large(1024 * 1024, 'a');
  WebhookServer::Options options;
  options.sendBuffer = 4096;
  options.maxAnswerBytes = large.size() / 4;
  options.idleTimeout = std::chrono::minutes(10);  // nothing closes on time here
  options.yieldStall = std::chrono::hours(1);      // however slow this machine, none yields its room
  auto server = started(
      [&](const WebhookContext& context, const WebhookRequest& request) {
        if (request.path == "/large") return WebhookResponse::json(200, JSONValue::object({{"data", large}}));
        return echoRequest(context, request);
      },
      options);
  test::LoopbackConnection downloading(server->port(), 4096);
  ASSERT_TRUE(downloading.send("GET /large HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(downloading.awaitServer());  // its answer is being sent; it reads nothing yet

  const Reply busy = exchange(server->port(), {"GET /small HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "2");
  EXPECT_EQ(busy.json["error"].stringValue(), "the server is busy sending other answers; try again shortly");

  const Reply whole = readReply(downloading.readToEnd());
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.json["data"].stringValue() == large) << whole.body.size() << " bytes";
  EXPECT_EQ(exchange(server->port(), {"GET /small HTTP/1.1\r\n\r\n"}).status, 200);
}

TEST_F(WebhookServerTest, ClosesAnIdleConnectionUnansweredButNeverOneBeingHandled) {
  std::latch entered(1);
  test::Gate release;
  WebhookServer::Options options;
  options.idleTimeout = std::chrono::milliseconds(5);
  auto server = started(
      [&](const WebhookContext& context, const WebhookRequest& request) {
        if (request.path == "/slow") {
          entered.count_down();
          release.wait();
        }
        return echoRequest(context, request);
      },
      options);
  const test::OpensAtExit letGo(release);  // a failure below cannot leave the server's stop waiting

  // The idle time runs from the connection's acceptance: a loaded machine that holds the head
  // back for longer sees the connection closed unanswered, as it should be, and sends it again
  // on a new one until the handler has it (a minute at most: a net, not a timing check).
  std::unique_ptr<test::LoopbackConnection> slow;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!entered.try_wait()) {
    if (!slow || slow->serverClosedSilently()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the handler never had the request";
      slow = std::make_unique<test::LoopbackConnection>(server->port());
      slow->send("GET /slow HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A connection opened after the slow one was taken, that sends half a head and waits: the
  // server closes it unanswered once it has been idle for the time-out.
  test::LoopbackConnection idle(server->port());
  idle.send("GET /p HTTP/1.1\r\nX-");
  EXPECT_EQ(idle.readToEnd(), "");

  // The slow request has been without a byte for longer than that; it is answered all the same.
  release.open();
  const Reply reply = readReply(slow->readToEnd());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["path"].stringValue(), "/slow");
}

TEST_F(WebhookServerTest, ClosesConnectionsStillUnfinishedAtTheRequestDeadlineThoughTheyNeverIdle) {
  std::atomic<int> handled{0};
  WebhookServer::Options options;
  options.idleTimeout = std::chrono::minutes(10);  // a byte comes far more often than this
  options.requestDeadline = std::chrono::milliseconds(200);
  auto server = started(
      [&](const WebhookContext& context, const WebhookRequest& request) {
        ++handled;
        return echoRequest(context, request);
      },
      options);
  // A byte every 10 ms to each of 20 connections: whole only after well over ten seconds, fifty
  // times the deadline, so that a loaded machine's late close still comes before the end.
  const std::string request =
      "POST /signals HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<std::string> replies;
  EXPECT_EQ(test::dripUntilServerEnds(server->port(), 20, request, std::chrono::milliseconds(10), replies), 0u);
  for (const std::string& reply : replies) EXPECT_EQ(reply, "");
  EXPECT_EQ(handled.load(), 0);

  // A request that comes whole within the deadline is answered as ever.
  EXPECT_EQ(exchange(server->port(), {"GET /health HTTP/1.1\r\n\r\n"}).status, 200);
}

TEST_F(WebhookServerTest, AChunkedPushIsRefusedAndStoresNothing) {
  auto server = started(handleWebhook);
  const auto webhookSignals = [&] {
    return engine_->store().db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'webhook://%'");
  };
  const std::string items = "{\"items\": [{\"title\": \"Port closure announced\"}, {\"title\": \"Rates held\"}]}";
  const std::string head = "POST /signals HTTP/1.1\r\nAuthorization: Bearer " + server->token() + "\r\n";

  char size[16];
  std::snprintf(size, sizeof size, "%zx", items.size());
  const Reply chunked = exchange(server->port(), {head + "Transfer-Encoding: chunked\r\n\r\n",
                                                  std::string(size) + "\r\n" + items + "\r\n0\r\n\r\n"});
  EXPECT_EQ(chunked.status, 411) << chunked.raw;
  EXPECT_EQ(chunked.json.text(), JSONValue::object({{"error", JSONValue("Content-Length required")}}).text());
  EXPECT_EQ(webhookSignals(), 0);

  // The same items with their length are stored.
  const Reply sized =
      exchange(server->port(), {head + "Content-Length: " + std::to_string(items.size()) + "\r\n\r\n" + items});
  EXPECT_EQ(sized.status, 200) << sized.raw;
  EXPECT_EQ(sized.json["added"].doubleValue(), 2.0);
  EXPECT_EQ(webhookSignals(), 2);
}

TEST_F(WebhookServerTest, StopWaitsForARunningHandlerAndItsAnswerGoesOut) {
  std::latch entered(1);
  test::Gate release;
  std::atomic<bool> finished{false};
  auto server = started([&](const WebhookContext& context, const WebhookRequest& request) {
    entered.count_down();
    release.wait();
    WebhookResponse response = echoRequest(context, request);
    finished = true;
    return response;
  });
  const std::uint16_t port = server->port();
  test::LoopbackConnection client(port);
  client.send("GET /work HTTP/1.1\r\n\r\n");
  entered.wait();

  std::promise<bool> finishedAtStop;
  // A failed assertion below lets the handler go and joins the stopper before the test ends.
  test::JoiningThread stopper(
      [&] {
        server->stop();
        finishedAtStop.set_value(finished.load());
      },
      {&release});
  // Once the stop has begun, new connections are turned away; only then let the handler end.
  // A closing listener turns a connection away in one of two ways: refused when the listener
  // has gone, reset when the connection was still in its queue as it closed.
  for (;;) {
    try {
      test::LoopbackConnection probe(port);
      probe.endData();
      probe.readToEnd();
    } catch (const std::system_error& error) {
      const std::error_code code = error.code();
      ASSERT_TRUE(code == std::errc::connection_refused || code == std::errc::connection_reset) << error.what();
      break;
    }
    std::this_thread::yield();
  }
  release.open();
  EXPECT_TRUE(finishedAtStop.get_future().get()) << "stop returned before the handler ended";
  stopper.join();
  const Reply reply = readReply(client.readToEnd());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["path"].stringValue(), "/work");
}

TEST_F(WebhookServerTest, StartsAgainAfterAStop) {
  auto server = started(echoRequest);
  server->stop();
  server->start();
  EXPECT_EQ(exchange(server->port(), {"GET /again HTTP/1.1\r\n\r\n"}).json["path"].stringValue(), "/again");
}

// ---- load -----------------------------------------------------------------------------------

TEST_F(WebhookServerTest, ManyClientsMixingRequestsAndHalfSentConnectionsAllGetAnswered) {
  const std::size_t filesAtStart = openFiles();
  WebhookServer::Options options;
  options.handlerThreads = 4;
  auto server = started(
      [](const WebhookContext& context, const WebhookRequest& request) {
        if (request.method == "POST" && request.path == "/signals") {
          const JSONValue body = JSONValue::parse(request.body);
          return WebhookResponse::json(
              200,
              JSONValue::object({{"received", JSONValue(static_cast<double>(body["items"].arrayValue().size()))}}));
        }
        return echoRequest(context, request);
      },
      options);
  const std::uint16_t port = server->port();

  constexpr int kClients = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  test::ThreadGroup clients;  // joined however the test ends
  std::mutex heldMutex;
  std::vector<std::unique_ptr<test::LoopbackConnection>> held;  // half-sent connections kept open to the end
  for (int c = 0; c < kClients; ++c) {
    clients.start([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          switch ((c + round) % 4) {
            case 0: {
              const Reply reply = exchange(port, {"GET /health HTTP/1.1\r\n\r\n"});
              if (reply.status == 200 && reply.json["path"].stringValue() == "/health")
                ++answered;
              else
                ++failures;
              break;
            }
            case 1: {
              std::string body = "{\"items\": [";
              for (int i = 0; i < 50; ++i)
                body += std::string(i ? "," : "") + "{\"title\": \"item " + std::to_string(i) + "\"}";
              body += "]}";
              const Reply reply = exchange(
                  port,
                  {"POST /signals HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body});
              if (reply.status == 200 && reply.json["received"].doubleValue() == 50.0)
                ++answered;
              else
                ++failures;
              break;
            }
            case 2: {  // half a request, then the end of data
              test::LoopbackConnection client(port);
              client.send("POST /signals HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"items\"");
              client.endData();
              if (!client.readToEnd().empty()) ++failures;
              break;
            }
            default: {  // half a head, left open
              auto client = std::make_unique<test::LoopbackConnection>(port);
              client->send("GET /health HTT");
              std::lock_guard<std::mutex> guard(heldMutex);
              held.push_back(std::move(client));
            }
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  clients.joinAll();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRounds / 2);

  server->stop();  // closes the connections still half-sent
  for (const auto& client : held) EXPECT_EQ(client->readToEnd(), "");
  held.clear();
  server.reset();
  EXPECT_EQ(openFiles(), filesAtStart);
}

}  // namespace
}  // namespace drovi
