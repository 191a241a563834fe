#include "drovi/net/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/net/service_address.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

class HTTPTest : public ::testing::Test {
 protected:
  HTTPOptions options() { return HTTPOptions{&sleeper_}; }

  StubHttpServer server_;
  FakeSleeper sleeper_;
};

// What a call ended with.
struct Outcome {
  std::optional<std::string> body;  // success
  std::optional<int> httpStatus;    // LLMError http
  std::string message;              // its message, or the other error's text
  std::optional<TransportError::Kind> transport;
};

Outcome capture(const std::function<std::string()>& call) {
  Outcome outcome;
  try {
    outcome.body = call();
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Http) << error.what();
    outcome.httpStatus = error.status();
    outcome.message = error.message();
    EXPECT_EQ(error.host(), "127.0.0.1");
  } catch (const TransportError& error) {
    outcome.transport = error.kind();
    outcome.message = error.what();
  }
  return outcome;
}

// Each call against a server answering its replies in turn: how often it was sent, the waits
// between, and how it ended. A POST's rule decides what it may be sent again after.
TEST_F(HTTPTest, ResendsWhatItsRuleAllowsWithTheBackOff) {
  enum class Call { postJSON, get, send0, send3 };
  const StubReply ok = StubReply::json(200, "{\"ok\":true}");
  const auto status = [](int code) { return StubReply::json(code, "{\"error\":{\"message\":\"busy\"}}"); };
  const Resend safe = Resend::safe, byMethod = Resend::byMethod, answer = Resend::afterRefusal;
  struct Case {
    const char* name;
    Call call;
    Resend rule;
    std::vector<StubReply> replies;
    std::vector<double> sleeps;
    size_t requests;
    std::optional<int> failsWith;  // LLMError http status; none: succeeds
    bool lostConnection = false;   // fails with the transport error instead
  } cases[] = {
      {"503 thrice on a safe postJSON", Call::postJSON, safe, {status(503)}, {3, 12}, 3, 503},
      {"429 then 200 on get", Call::get, byMethod, {status(429), ok}, {3}, 2, std::nullopt},
      {"429 twice on get", Call::get, byMethod, {status(429)}, {3}, 2, 429},
      {"lost then 502 then 200", Call::postJSON, safe, {StubReply::drop(), status(502), ok}, {4, 12}, 3, std::nullopt},
      {"lost every time", Call::postJSON, safe, {StubReply::drop()}, {4, 4}, 3, std::nullopt, true},
      {"lost on get", Call::get, byMethod, {StubReply::drop(), ok}, {4}, 2, std::nullopt},
      {"every retry status",
       Call::send3,
       byMethod,
       {status(408), status(500), status(504), ok},
       {3, 12, 27},
       4,
       std::nullopt},
      {"529 past three retries", Call::send3, byMethod, {status(529)}, {3, 12, 27}, 4, 529},
      {"no retries", Call::send0, byMethod, {status(503)}, {}, 1, 503},
      {"lost without retries", Call::send0, byMethod, {StubReply::drop()}, {}, 1, std::nullopt, true},
      {"404 at once", Call::postJSON, safe, {status(404)}, {}, 1, 404},
      {"401 at once", Call::send3, byMethod, {status(401)}, {}, 1, 401},
      {"400 at once", Call::get, byMethod, {status(400)}, {}, 1, 400},
      {"a 3xx without a location", Call::get, byMethod, {status(300)}, {}, 1, 300},
      // A POST that does something is sent once, whatever comes back.
      {"a POST answered 502", Call::postJSON, byMethod, {status(502), ok}, {}, 1, 502},
      {"a POST whose connection drops", Call::postJSON, byMethod, {StubReply::drop(), ok}, {}, 1, std::nullopt, true},
      {"a POST answered 503 by send", Call::send3, Resend::never, {status(503), ok}, {}, 1, 503},
      // A request for an answer is sent again after a status, not after a lost connection.
      {"an answer's 500 then 200", Call::postJSON, answer, {status(500), status(500), ok}, {3, 12}, 3, std::nullopt},
      {"an answer's lost connection", Call::postJSON, answer, {StubReply::drop(), ok}, {}, 1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeper_.clear();
    // A server of its own per case: curl itself sends a request again, once, when a
    // connection it reused closes without a reply, which would hide a dropped connection.
    StubHttpServer server;
    const std::string path = "/flaky";
    const bool post = c.call == Call::postJSON || c.rule == Resend::never;
    server.on(post ? "POST" : "GET", path, c.replies);
    const std::string url = server.url(path);
    HTTPOptions opts = options();
    opts.resend = c.rule;
    const Outcome outcome = capture([&]() -> std::string {
      switch (c.call) {
        case Call::postJSON:
          return HTTP::postJSON(url, {}, JSONValue::object({{"q", 1}}), opts).text();
        case Call::get:
          return HTTP::get(url, {}, 30, opts);
        case Call::send0:
        case Call::send3: {
          HTTPRequest request;
          request.url = url;
          if (post) request.method = "POST";
          return HTTP::send(request, c.call == Call::send0 ? 0 : 3, opts);
        }
      }
      return "";
    });
    EXPECT_EQ(sleeper_.sleeps(), c.sleeps);
    EXPECT_EQ(server.requestsTo(post ? "POST" : "GET", path).size(), c.requests);
    if (c.lostConnection) {
      EXPECT_EQ(outcome.transport, TransportError::Kind::connectionLost) << outcome.message;
      EXPECT_NE(outcome.message.find("127.0.0.1"), std::string::npos) << outcome.message;
    } else if (c.failsWith) {
      EXPECT_EQ(outcome.httpStatus, c.failsWith) << outcome.message;
      EXPECT_EQ(outcome.message, "busy");
    } else {
      EXPECT_EQ(outcome.body, "{\"ok\":true}") << outcome.message;
    }
  }
}

// A site that takes a POST and then drops the connection, on a connection kept alive from an
// earlier request: curl would send the POST again by itself on a fresh connection, and the
// site would hold it twice. Three in a row, each received once.
TEST_F(HTTPTest, APostOnAKeptConnectionThatDropsIsReceivedOnce) {
  server_.on("GET", "/listing", {StubReply::json(200, "{}")});
  server_.on("POST", "/comments", {StubReply::drop()});
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(HTTP::get(server_.url("/listing"), {}, 30, options()), "{}");
    try {
      HTTP::postJSON(server_.url("/comments"), {}, JSONValue::object({{"n", round}}), options());
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::connectionLost) << error.what();
      EXPECT_TRUE(error.mayHaveArrived());
      EXPECT_TRUE(HTTP::mayHaveTakenEffect(error));
    }
    EXPECT_EQ(server_.requestsTo("POST", "/comments").size(), static_cast<size_t>(round));
  }
  EXPECT_TRUE(sleeper_.sleeps().empty());
}

// A wait longer than two seconds is told first, with the host, the reason and its length.
TEST_F(HTTPTest, LongWaitsAreAnnounced) {
  server_.on("POST", "/answer", {StubReply::json(500, "{}"), StubReply::json(529, "{}"), StubReply::json(200, "{}")});
  std::vector<std::string> told;
  HTTPOptions opts = options();
  opts.resend = Resend::afterRefusal;
  opts.announce = [&](const std::string& line) { told.push_back(line); };
  EXPECT_EQ(HTTP::postJSON(server_.url("/answer"), {}, JSONValue::object({}), opts), JSONValue::object({}));
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{3, 12}));
  EXPECT_EQ(told, (std::vector<std::string>{"127.0.0.1 answered 500; asking again in 3 s",
                                            "127.0.0.1 answered 529; asking again in 12 s"}));
}

// Which failures prove that a request did nothing at the server.
TEST_F(HTTPTest, TellsWhichFailuresProveNothingWasDone) {
  std::string closedURL;
  {
    StubHttpServer closed;
    closedURL = closed.url("/x");
  }
  try {
    HTTP::postJSON(closedURL, {}, JSONValue::object({}), options());
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_FALSE(error.mayHaveArrived()) << error.what();
    EXPECT_FALSE(HTTP::mayHaveTakenEffect(error));
  }
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool mayHave;
  } cases[] = {
      {"refused with 400", std::make_exception_ptr(LLMError::http("h", 400, "bad")), false},
      {"refused with 429", std::make_exception_ptr(LLMError::http("h", 429, "slow down")), false},
      {"502", std::make_exception_ptr(LLMError::http("h", 502, "bad gateway")), true},
      {"303 refused as a redirect", std::make_exception_ptr(LLMError::http("h", 303, "redirected")), true},
      {"no token", std::make_exception_ptr(LLMError::notConfigured("no token")), false},
      {"a success that is not JSON", std::make_exception_ptr(OutsideDocumentError("not JSON")), true},
      {"a lost connection", std::make_exception_ptr(TransportError(TransportError::Kind::connectionLost, "h", "x")),
       true},
      {"never sent", std::make_exception_ptr(TransportError(TransportError::Kind::other, "h", "x", false)), false},
      {"anything else", std::make_exception_ptr(std::runtime_error("?")), true},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(HTTP::mayHaveTakenEffect(error), c.mayHave) << c.name;
    }
  }
}

TEST_F(HTTPTest, ErrorStatusDescribesHostStatusAndMessage) {
  server_.on("GET", "/gone", {StubReply::json(410, "{\"error\":{\"message\":\"model retired\"}}")});
  try {
    HTTP::get(server_.url("/gone"), {}, 30, options());
    FAIL() << "no error";
  } catch (const LLMError& error) {
    EXPECT_STREQ(error.what(), "127.0.0.1 returned HTTP 410: model retired");
  }
}

TEST_F(HTTPTest, TakesTheMessageOfAnErrorReply) {
  const std::string longPage =
      "<html><head><title>502 Bad Gateway</title></head>\n<body>\n  <h1>Bad&nbsp;Gateway</h1>" + std::string(300, 'x') +
      "</body></html>";
  const std::string objectWithoutMessage = "{\"error\":{\"code\":7,\"detail\":\"" + std::string(200, 'd') + "\"}}";
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    std::string message;
  } cases[] = {
      {"error object with message", "{\"error\":{\"message\":\"invalid model\",\"type\":\"x\"}}", "application/json",
       "invalid model"},
      {"error string", "{\"error\":\"quota exceeded\",\"message\":\"not this\"}", "application/json", "quota exceeded"},
      {"top-level message", "{\"message\":\"Not Found\",\"error\":{\"code\":5}}", "application/json", "Not Found"},
      {"error object without message", objectWithoutMessage, "application/json", objectWithoutMessage.substr(0, 160)},
      {"JSON array", "[\"error\",\"x\"]", "application/json", "[\"error\",\"x\"]"},
      {"message not a string", "{\"message\":42}", "application/json", "{\"message\":42}"},
      {"HTML page", longPage, "text/html", ("502 Bad Gateway Bad Gateway " + std::string(300, 'x')).substr(0, 160)},
      {"plain text with invalid UTF-8", "oops \xff  here\n", "text/plain", "oops \xef\xbf\xbd here"},
      {"empty body", "", "text/plain", ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/e" + std::to_string(round++);
    StubReply reply = StubReply::json(422, c.body);
    reply.contentType = c.contentType;
    server_.on("GET", path, {reply});
    const Outcome outcome = capture([&] { return HTTP::get(server_.url(path), {}, 30, options()); });
    EXPECT_EQ(outcome.httpStatus, 422);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST_F(HTTPTest, SendsTheUserAgentContentTypeAndCallerHeaders) {
  server_.on("POST", "/p", {StubReply::json(200, "{}")});
  server_.on("GET", "/g", {StubReply::json(200, "[]")});
  HTTP::postJSON(server_.url("/p"), {{"x-api-key", "k-123"}}, JSONValue::object({{"b", 2}, {"a", "x/y"}}), options());
  HTTP::postJSON(server_.url("/p"), {{"content-type", "application/vnd.test+json"}, {"User-Agent", "Custom/2"}},
                 JSONValue::array({}), options());
  HTTP::getJSON(server_.url("/g?since=1"), {{"Accept", "application/json"}}, 30, options());

  const std::vector<StubRequest> log = server_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("User-Agent"), "Mozilla/5.0 (Macintosh) Drovi/0.1");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("x-api-key"), "k-123");
  EXPECT_EQ(log[0].body, "{\"a\":\"x/y\",\"b\":2}");
  EXPECT_FALSE(log[0].header("Expect").has_value());

  EXPECT_EQ(log[1].header("User-Agent"), "Custom/2");
  EXPECT_EQ(log[1].header("Content-Type"), "application/vnd.test+json");
  EXPECT_EQ(log[1].body, "[]");

  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].query, "since=1");
  EXPECT_EQ(log[2].header("User-Agent"), "Mozilla/5.0 (Macintosh) Drovi/0.1");
  EXPECT_EQ(log[2].header("Accept"), "application/json");
  EXPECT_EQ(log[2].body, "");
}

TEST_F(HTTPTest, RepliesThatAreNotJSON) {
  server_.on("POST", "/html", {StubReply::html(200, "<html>hi</html>")});
  server_.on("POST", "/empty", {StubReply::json(204, "")});
  const std::string page = "<!doctype html><p>" + std::string(200, 'z') + "</p>";
  server_.on("GET", "/html", {StubReply::html(200, page)});

  try {
    HTTP::postJSON(server_.url("/html"), {}, JSONValue::object({}), options());
    FAIL() << "no error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::BadAnswer);
    EXPECT_STREQ(error.what(), "The model's answer could not be used: response from 127.0.0.1 was not JSON");
  }
  EXPECT_THROW(HTTP::postJSON(server_.url("/empty"), {}, JSONValue::object({}), options()), LLMError);
  // The same reply from a service other than a model is that service's document.
  try {
    HTTP::postJSONDocument(server_.url("/html"), {}, JSONValue::object({}), options());
    FAIL() << "no error";
  } catch (const OutsideDocumentError& error) {
    EXPECT_STREQ(error.what(), "response from 127.0.0.1 was not JSON");
  }
  // Another service's reply is an outside document, not a model's answer.
  try {
    HTTP::getJSON(server_.url("/html"), {}, 30, options());
    FAIL() << "no error";
  } catch (const OutsideDocumentError& error) {
    EXPECT_EQ(std::string(error.what()), "127.0.0.1 did not return JSON: " + page.substr(0, 140));
  }
  // Plain bytes come back as they are, an empty 204 body included.
  server_.on("GET", "/no-content", {StubReply::json(204, "")});
  EXPECT_EQ(HTTP::get(server_.url("/no-content"), {}, 30, options()), "");
}

TEST_F(HTTPTest, KeepsCookiesBetweenRequests) {
  StubReply login = StubReply::json(200, "{}");
  login.headers = {{"Set-Cookie", "session=s3cr3t; Path=/"}};
  server_.on("GET", "/login", {login});
  server_.on("GET", "/data", {StubReply::json(200, "{}")});
  HTTP::get(server_.url("/login"), {}, 30, options());
  HTTP::getJSON(server_.url("/data"), {}, 30, options());
  HTTPRequest request;
  request.url = server_.url("/data");
  HTTP::send(request, 0, options());
  const std::vector<StubRequest> data = server_.requestsTo("GET", "/data");
  ASSERT_EQ(data.size(), 2u);
  for (const StubRequest& r : data) EXPECT_EQ(r.header("Cookie"), "session=s3cr3t");
  EXPECT_FALSE(server_.requestsTo("GET", "/login")[0].header("Cookie").has_value());
}

TEST_F(HTTPTest, StopsAtTheSizeLimit) {
  server_.on("GET", "/small", {StubReply::json(200, std::string(100, 'a'))});
  server_.on("GET", "/big", {StubReply::json(200, std::string(20000, 'b'))});
  server_.on("GET", "/big-error", {StubReply::json(500, std::string(20000, 'c'))});
  HTTPOptions limited = options();
  limited.maxBodyBytes = 4096;
  EXPECT_EQ(HTTP::get(server_.url("/small"), {}, 30, limited), std::string(100, 'a'));
  for (const char* path : {"/big", "/big-error"}) {
    SCOPED_TRACE(path);
    const Outcome outcome = capture([&] { return HTTP::get(server_.url(path), {}, 30, limited); });
    EXPECT_EQ(outcome.transport, TransportError::Kind::tooLarge);
    EXPECT_EQ(outcome.message, "Network error talking to 127.0.0.1: the reply is larger than the limit of 4096 bytes");
    EXPECT_EQ(server_.requestsTo("GET", path).size(), 1u);  // not retried
  }
  EXPECT_TRUE(sleeper_.sleeps().empty());
}

TEST_F(HTTPTest, KeepsSecretsOutOfErrorTexts) {
  const std::string key = "sk-test-0123456789abcdef";
  server_.on("POST", "/v1/chat",
             {StubReply::json(401, "{\"error\":{\"message\":\"Incorrect API key provided: " + key + ".\"}}")});
  const Outcome refused = capture([&] {
    return HTTP::postJSON(server_.url("/v1/chat"), {{"Authorization", "Bearer " + key}}, JSONValue::object({}),
                          options())
        .text();
  });
  EXPECT_EQ(refused.httpStatus, 401);
  EXPECT_EQ(refused.message, "Incorrect API key provided: [redacted].");

  server_.on("GET", "/v1beta/models",
             {StubReply::json(400, "{\"error\":{\"message\":\"API key " + key + " not valid\"}}")});
  const Outcome query = capture([&] { return HTTP::get(server_.url("/v1beta/models?key=" + key), {}, 30, options()); });
  EXPECT_EQ(query.message, "API key [redacted] not valid");

  // A transport error names the host, never the address with its query.
  std::string closedURL;
  {
    StubHttpServer closed;
    closedURL = closed.url("/v1/models?key=" + key);
  }
  const Outcome unreachable = capture([&] { return HTTP::get(closedURL, {}, 30, options()); });
  EXPECT_EQ(unreachable.transport, TransportError::Kind::cannotConnect);
  EXPECT_EQ(unreachable.message.rfind("Network error talking to 127.0.0.1: ", 0), 0u) << unreachable.message;
  EXPECT_EQ(unreachable.message.find(key), std::string::npos) << unreachable.message;
  EXPECT_TRUE(sleeper_.sleeps().empty());  // a refused connection is not a lost one
}

// curl sends the user information of an address as a Basic authorization: a service that
// quotes it back, decoded or not, gets "[redacted]" in the error's message.
TEST_F(HTTPTest, APasswordInTheAddressStaysOutOfErrorTexts) {
  server_.onRequest("GET", "/echo", [](const StubRequest& request) {
    return StubReply::json(
        401, JSONValue::object(
                 {{"message", "refused " + request.header("Authorization").value_or("") + " for drovi:s3cret-pass"}})
                 .text());
  });
  const std::string url = "http://drovi:s3cret-pass@127.0.0.1:" + std::to_string(server_.port()) + "/echo";
  const Outcome refused = capture([&] { return HTTP::get(url, {}, 30, options()); });
  EXPECT_EQ(refused.httpStatus, 401);
  EXPECT_EQ(refused.message, "refused Basic [redacted] for [redacted]");
}

TEST(ShownAddress, WritesTheUserInformationAsStars) {
  const struct {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://user:PASS@host:8080/v1?x=1", "http://***@host:8080/v1?x=1"},
      {"https://token@api.example.com", "https://***@api.example.com"},
      {"http://a@b:c@host/", "http://***@host/"},
      {"user:PASS@localhost:11434", "***@localhost:11434"},
      {"http://host/path@mail?to=a@b#c@d", "http://host/path@mail?to=a@b#c@d"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownAddress(c.address), c.shown) << c.address;
}

TEST_F(HTTPTest, FollowsRedirectsAndKeepsKeysOnTheirOrigin) {
  StubHttpServer other;  // another port, so another origin
  other.on("GET", "/landing", {StubReply::json(200, "{\"there\":true}")});
  StubReply toOther = StubReply::json(302, "");
  toOther.headers = {{"Location", other.url("/landing")}};
  StubReply toSame = StubReply::json(307, "");
  toSame.headers = {{"Location", "/final"}};
  server_.on("GET", "/away", {toOther});
  server_.on("POST", "/moved", {toSame});
  server_.on("POST", "/final", {StubReply::json(200, "{\"here\":true}")});

  EXPECT_EQ(HTTP::getJSON(server_.url("/away"), {{"x-api-key", "k-987654321"}, {"Accept", "application/json"}}, 30,
                          options()),
            JSONValue::object({{"there", true}}));
  const std::vector<StubRequest> landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].header("x-api-key").has_value());
  EXPECT_EQ(landed[0].header("Accept"), "application/json");
  EXPECT_EQ(landed[0].header("User-Agent"), "Mozilla/5.0 (Macintosh) Drovi/0.1");

  // A 307 on the same origin keeps the method, the body and the headers.
  EXPECT_EQ(
      HTTP::postJSON(server_.url("/moved"), {{"x-api-key", "k-987654321"}}, JSONValue::object({{"n", 1}}), options()),
      JSONValue::object({{"here", true}}));
  const std::vector<StubRequest> final = server_.requestsTo("POST", "/final");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0].header("x-api-key"), "k-987654321");
  EXPECT_EQ(final[0].body, "{\"n\":1}");
}

TEST_F(HTTPTest, ARedirectThatWouldDropAPostsBodyCanBeRefused) {
  server_.on("GET", "/elsewhere", {StubReply::json(200, "{\"fetched\":true}")});
  for (int status : {301, 302, 303, 307}) {
    SCOPED_TRACE(status);
    StubReply moved = StubReply::json(status, "");
    moved.headers = {{"Location", status == 307 ? "/kept" : "/elsewhere"}};
    server_.on("POST", "/post", {moved});
    server_.on("POST", "/kept", {StubReply::json(200, "{\"kept\":true}")});
    server_.clearRequests();

    // By default the POST goes on as a GET, as browsers do (307 keeps the POST).
    EXPECT_EQ(HTTP::postJSON(server_.url("/post"), {}, JSONValue::object({{"n", 1}}), options()),
              status == 307 ? JSONValue::object({{"kept", true}}) : JSONValue::object({{"fetched", true}}));

    HTTPOptions refusing = options();
    refusing.refuseMethodChange = true;
    server_.clearRequests();
    const Outcome outcome = capture([&] {
      return HTTP::postJSON(server_.url("/post"), {}, JSONValue::object({{"n", 1}}), refusing).text();
    });
    if (status == 307) {
      EXPECT_EQ(outcome.body, "{\"kept\":true}");
    } else {
      EXPECT_EQ(outcome.httpStatus, status);
      EXPECT_TRUE(server_.requestsTo("GET", "/elsewhere").empty());
    }
  }
  EXPECT_TRUE(sleeper_.sleeps().empty());
}

TEST_F(HTTPTest, AnIdleReplyTimesOut) {
  StubReply slow = StubReply::json(200, "{}");
  slow.delaySeconds = 30;  // cut short when the server stops
  server_.on("GET", "/slow", {slow});
  const Outcome outcome = capture([&] { return HTTP::get(server_.url("/slow"), {}, 1, options()); });
  EXPECT_EQ(outcome.transport, TransportError::Kind::timedOut) << outcome.message;
  EXPECT_TRUE(sleeper_.sleeps().empty());
}

TEST_F(HTTPTest, AStopRequestAbortsTheTransfer) {
  // The stop is asked for once the request has arrived, and the reply is held until after the
  // call has ended: the call ends only through the stop request. No other thread waits on the
  // request's arrival, so a request that never arrives fails the test instead of hanging it.
  // The call can end, and this body return, before the handler reaches its wait: what the
  // handler touches is owned by the handler itself, not by this body's stack.
  std::stop_source stop;
  const auto answered = std::make_shared<std::latch>(1);
  server_.onRequest("GET", "/held", [stop, answered](const StubRequest&) mutable {
    stop.request_stop();
    answered->wait();
    return StubReply::json(200, "{}");
  });
  HTTPOptions stoppable = options();
  stoppable.stop = stop.get_token();
  HTTPRequest held;
  held.url = server_.url("/held");
  held.timeoutSeconds = 60;  // a guard only: a stop that did nothing ends as a time-out and fails below
  const Outcome outcome = capture([&] { return HTTP::exchange(held, stoppable).body; });
  answered->count_down();
  EXPECT_EQ(outcome.transport, TransportError::Kind::other);
  EXPECT_NE(outcome.message.find("the transfer was stopped"), std::string::npos) << outcome.message;
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_TRUE(sleeper_.sleeps().empty());
  // Once stopped, nothing more is sent.
  const Outcome later = capture([&] { return HTTP::exchange(held, stoppable).body; });
  EXPECT_EQ(later.transport, TransportError::Kind::other);
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(HTTPTest, ServesManyThreadsAtOnce) {
  server_.onRequest("POST", "/echo", [](const StubRequest& request) { return StubReply::json(200, request.body); });
  std::vector<std::thread> threads;
  std::vector<int> answers(8, -1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const JSONValue reply = HTTP::postJSON(server_.url("/echo"), {}, JSONValue::object({{"t", t}}), options());
        answers[t] = static_cast<int>(reply["t"].intValue().value_or(-2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(answers[t], t);
  EXPECT_EQ(server_.requestCount(), 40u);
}

TEST(HTTPHost, NamesTheHostOrServer) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://api.x.ai/v1/responses?key=1", "api.x.ai"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},
      {"http://[::1]:11434/api/tags", "::1"},
      {"HTTPS://Example.COM", "Example.COM"},
      {"", "server"},
      {"not a url", "server"},
      {"/relative/path", "server"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTP::host(c.url), c.host) << c.url;
}

TEST(HTTPQueryString, EncodesEverythingButTheUnreservedCharacters) {
  EXPECT_EQ(HTTP::queryString({}), "");
  EXPECT_EQ(HTTP::queryString({{"term", "China"}, {"limit", "12"}}), "term=China&limit=12");
  // Separators, spaces, non-ASCII bytes and "%" itself cannot add items or fragments.
  EXPECT_EQ(HTTP::queryString({{"q", "a&b=c #d/e?f"}, {"w\u00e9", "100%"}}),
            "q=a%26b%3Dc%20%23d%2Fe%3Ff&w%C3%A9=100%25");
  EXPECT_EQ(HTTP::percentEncoded("-._~AZaz09"), "-._~AZaz09");
  EXPECT_EQ(HTTP::percentEncoded("models/x:y", ":"), "models%2Fx:y");
}

TEST(HTTPRetryStatus, IsTheFixedSet) {
  for (int status = 100; status < 600; ++status) {
    const bool expected = status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
                          status == 504 || status == 529;
    EXPECT_EQ(HTTP::isRetryStatus(status), expected) << status;
  }
}

}  // namespace
}  // namespace drovi
