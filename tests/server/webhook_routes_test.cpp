// The webhook's routes called directly with request values: the token before everything
// but GET /health, 404 only after it, the body read as JSON or null, and each route's answer
// and refusals, the stored rows included.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/server/webhook_routes.h"
#include "panel/panel_run_fixture.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Ends in "7", which the case with a differing last character relies on when it puts an "8" there.
constexpr const char* kRoutesToken = "0123456789ABCDEF0123456789ABCDEF01234567";

// Refusals are compared as whole objects, so a refusal with a second key beside "error" fails the
// test.
JSONValue routesError(const std::string& message) { return JSONValue::object({{"error", message}}); }

// A response as the tests compare it: the status and the body read back as JSON.
struct RoutesReply {
  int status = 0;
  JSONValue body;
  // Lets a test compare the status and the body in one check and see a mismatch in either.
  bool operator==(const RoutesReply&) const = default;
};

class WebhookRoutesTest : public test::PanelRunFixture {
 protected:
  // Keeps the result independent of a value that the machine's own environment may hold.
  WebhookRoutesTest() { env_.unset("DROVI_SENTREL_URL"); }

  // Without an authorization the header is left out, which is a different request from one with an
  // empty value; the token test sends both. The header's name is given in lower case.
  RoutesReply call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::optional<std::string> authorization = std::string("Bearer ") + kRoutesToken) {
    WebhookRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.peerAddress = "127.0.0.1";
    if (authorization) request.headers["authorization"] = *authorization;
    const WebhookResponse response = handleWebhook(WebhookContext{engine(), kRoutesToken}, request);
    // Checked here and not in single tests, so refusals are covered as well as answers.
    EXPECT_EQ(response.contentType, "application/json");
    return {response.status, JSONValue::parse(response.body)};
  }
  // For well-formed bodies. A test that needs broken JSON, or a number in an exact spelling,
  // passes text to call() instead.
  RoutesReply post(const std::string& path, const JSONValue& body) { return call("POST", path, body.text()); }

  struct StoredSignal {
    std::string kind, name, url, title, body;
    double published;
  };
  // The filter on the address leaves out signals from other sources. Ordering by id gives the
  // order of insertion, so the rows line up with the items of a push.
  std::vector<StoredSignal> webhookSignals() {
    std::vector<StoredSignal> out;
    for (const Row& row :
         store().db().query("SELECT source_kind, source_name, url, title, body, published_at FROM signal "
                            "WHERE url LIKE 'webhook://%' ORDER BY id")) {
      out.push_back({row.text("source_kind"), row.text("source_name"), row.text("url"), row.text("title"),
                     row.text("body"), row.real("published_at")});
    }
    return out;
  }
};

TEST_F(WebhookRoutesTest, TheTokenComesBeforeEveryRouteButHealth) {
  const JSONValue health = JSONValue::object({{"ok", true}, {"service", "drovi"}});
  const JSONValue wrong = routesError("missing or wrong token");
  const JSONValue noRoute = routesError("no such route");
  const std::string right = std::string("Bearer ") + kRoutesToken;
  // The status shows how far a request got: 401 means the token stopped it, 404 means it passed
  // the token and no route matched.
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> authorization;
    int status;
    JSONValue body;
  };
  // Health is open for exactly GET, so POST and "get" meet the token check like any other request.
  // "Basic" is followed by two spaces to make it as long as "Bearer " with one: the token then
  // starts at the same position and the scheme's name alone decides. An unknown path without a
  // token gets 401, so a caller without it cannot find out which paths exist.
  const std::vector<Case> cases = {
      {"health without any header", "GET", "/health", std::nullopt, 200, health},
      {"health with a wrong token", "GET", "/health", "Bearer nope", 200, health},
      {"POST /health without a token", "POST", "/health", std::nullopt, 401, wrong},
      {"POST /health with the token", "POST", "/health", right, 404, noRoute},
      {"lower-case method", "get", "/health", std::nullopt, 401, wrong},
      {"models without a token", "GET", "/models", std::nullopt, 401, wrong},
      // The scheme's name is matched in any case: the token got through when the answer is 404.
      {"bearer in lower case", "GET", "/nowhere", std::string("bearer ") + kRoutesToken, 404, noRoute},
      {"BEARER in capitals", "GET", "/nowhere", std::string("BEARER ") + kRoutesToken, 404, noRoute},
      {"a scheme that is not bearer", "GET", "/nowhere", std::string("Basic  ") + kRoutesToken, 401, wrong},
      {"no scheme", "GET", "/models", std::string(kRoutesToken), 401, wrong},
      {"two spaces", "GET", "/models", std::string("Bearer  ") + kRoutesToken, 401, wrong},
      {"token with one more character", "GET", "/models", right + "8", 401, wrong},
      {"token one character short", "GET", "/models", right.substr(0, right.size() - 1), 401, wrong},
      {"last character differs", "GET", "/models", right.substr(0, right.size() - 1) + "8", 401, wrong},
      {"empty value", "GET", "/models", "", 401, wrong},
      {"unknown path without a token", "GET", "/nowhere", std::nullopt, 401, wrong},
      {"unknown path with the token", "GET", "/nowhere", right, 404, noRoute},
      {"known path, other method", "DELETE", "/questions", right, 404, noRoute},
      {"paths are case-sensitive", "GET", "/Models", right, 404, noRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is empty throughout. POST /health with the right token still gets 404 and not the
    // complaint about JSON, so the route is looked up before the body is judged.
    const RoutesReply reply = call(c.method, c.path, "", c.authorization);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Shows that the token opens a real route too; the cases above use it for 404 answers.
  EXPECT_EQ(call("GET", "/models").status, 200);
}

TEST_F(WebhookRoutesTest, BearerMatchingComparesTheWholeValue) {
  EXPECT_TRUE(bearerMatches("Bearer abc", "abc"));
  EXPECT_FALSE(bearerMatches("Bearer abd", "abc"));
  EXPECT_FALSE(bearerMatches("Bearer ab", "abc"));
  EXPECT_FALSE(bearerMatches("Bearer abcd", "abc"));
  // As long as the right value but with one wrong letter in the scheme's name, so a check of the
  // length and the token alone would let it pass.
  EXPECT_FALSE(bearerMatches("Beerer abc", "abc"));
  EXPECT_TRUE(bearerMatches("bEaReR abc", "abc"));
  EXPECT_FALSE(bearerMatches("bearer ABC", "abc"));  // the token's case counts
  // The separator is exactly one space; a tab does not replace it.
  EXPECT_FALSE(bearerMatches("Bearer\tabc", "abc"));
  // An empty header lacks the scheme, so it does not match even where the expected token is empty
  // as well.
  EXPECT_FALSE(bearerMatches("", ""));
  EXPECT_TRUE(bearerMatches("Bearer ", ""));  // the server's token is never empty
}

TEST_F(WebhookRoutesTest, ModelsListEveryConfiguredProviderReadyOrNot) {
  ProviderConfig off = cloudMember("off", "Off");
  off.enabled = false;
  ProviderConfig cheap = cloudMember("cheap", "Cheap");
  cheap.cheapModel = "cheap-mini";
  // Built-in records: none of them is ready here (no key, no tool, no server).
  setProviders({cheap, off, builtIn("grok"), builtIn("ollama"), builtIn("claude-sub"), builtIn("claude")});
  const RoutesReply reply = call("GET", "/models");
  ASSERT_EQ(reply.status, 200);
  const JSONValue::Array& models = reply.body["models"].arrayValue();
  std::vector<std::string> ids;
  for (const JSONValue& m : models) ids.push_back(m["id"].stringValue().value_or("?"));
  // The order is the order of registration. A provider that is switched off or not set up keeps
  // its place in it.
  EXPECT_EQ(ids, (std::vector<std::string>{"cheap", "off", "grok", "ollama", "claude-sub", "claude"}));

  // The first entry is compared whole, which fixes the set of keys. The later checks then look at
  // single keys.
  EXPECT_EQ(models[0], JSONValue::object({{"id", "cheap"},
                                          {"name", "Cheap"},
                                          {"kind", "openAICompatible"},
                                          {"model", "cheap-model"},
                                          {"bulk_model", "cheap-mini"},
                                          {"ready", true},
                                          {"search", false},
                                          {"local", false},
                                          {"subscription", false}}));
  EXPECT_EQ(models[1]["ready"], JSONValue(false));
  // A provider without a bulk model has the key with an empty text, so a reader of the list need
  // not test whether it is there.
  EXPECT_EQ(models[1]["bulk_model"], JSONValue(""));
  // An id that is not listed gives null, and the check that asked for it then fails on the value.
  const auto model = [&](const std::string& id) {
    for (const JSONValue& m : models) {
      if (m["id"].stringValue() == id) return m;
    }
    return JSONValue();
  };
  // Kinds that search, a local server, a subscription tool.
  EXPECT_EQ(model("grok")["search"], JSONValue(true));
  EXPECT_EQ(model("grok")["kind"], JSONValue("grok"));
  EXPECT_EQ(model("ollama")["local"], JSONValue(true));
  EXPECT_EQ(model("ollama")["search"], JSONValue(false));
  EXPECT_EQ(model("claude-sub")["subscription"], JSONValue(true));
  EXPECT_EQ(model("claude-sub")["search"], JSONValue(true));
  EXPECT_EQ(model("claude")["ready"], JSONValue(false));
}

TEST_F(WebhookRoutesTest, AskAnswersTheMembersOrItsRefusal) {
  setProviders({cloudMember("alpha", "Alpha")});
  LLMResponse r;
  r.text = "probably";
  r.costUSD = 0;
  // One answer is queued and the first request uses it. The three bodies after it have to be
  // refused before a provider is asked.
  script("alpha").answer(r);
  const RoutesReply reply = post("/ask", JSONValue::object({{"prompt", "Will it rain?"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["answers"][0]["text"], JSONValue("probably"));
  // The refusals come in stages: first the body as JSON, then the prompt, then the choice of
  // models.
  EXPECT_EQ(call("POST", "/ask", "not json"), (RoutesReply{400, routesError("the body is not JSON")}));
  EXPECT_EQ(call("POST", "/ask", "{}"), (RoutesReply{400, routesError("\"prompt\" is required")}));
  EXPECT_EQ(post("/ask", JSONValue::object({{"prompt", "x"}, {"models", "nobody"}})),
            (RoutesReply{400, routesError("none of the requested models is ready; see GET /models")}));
}

TEST_F(WebhookRoutesTest, SignalsSkipItemsWithoutATitleButKeepTheirPositions) {
  // Five items at positions 0 to 4. Position 1 has no title, 2 has an empty one and 3 is not an
  // object, so 0 and 4 remain.
  const JSONValue body = JSONValue::object({{"sphere", "monetary"},
                                            {"items", JSONValue::array({
                                                          JSONValue::object({{"title", "Rates on hold"},
                                                                             {"summary", "The bank held."},
                                                                             {"url", "https://bank.example/a"},
                                                                             {"published", "2023-11-01"}}),
                                                          JSONValue::object({{"summary", "no title"}}),
                                                          JSONValue::object({{"title", ""}}),
                                                          JSONValue("a bare string"),
                                                          JSONValue::object({{"title", "Mill output falls"},
                                                                             {"summary", "Output fell."},
                                                                             {"url", "ftp://files.example/x"},
                                                                             {"sphere", "energy"},
                                                                             {"published", "last Tuesday"}}),
                                                      })}});
  const RoutesReply reply = post("/signals", body);
  // "received" counts the usable items and not those sent: 2 of 5.
  EXPECT_EQ(reply, (RoutesReply{200, JSONValue::object({{"received", 2}, {"added", 2}})}));
  const std::vector<StoredSignal> rows = webhookSignals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "harvest");
  // The sphere is sent by its key, "monetary", and stored under its display name.
  EXPECT_EQ(rows[0].name, "Webhook: Money and currency");
  // The address is made of the time in whole seconds, the item's position and its title in lower
  // case with hyphens: here 1700000000, 0 and "rates-on-hold".
  EXPECT_EQ(rows[0].url, "webhook://1700000000/0/rates-on-hold");
  // The summary comes first, and the item's own address follows it as a source note, because the
  // signal's address column already holds the generated one.
  EXPECT_EQ(rows[0].body, "The bank held. Source: https://bank.example/a");
  EXPECT_EQ(rows[0].published, 1'698'796'800.0);  // 2023-11-01 UTC
  // An address that does not begin with "http" adds no source note; the item's own sphere
  // wins; a date that does not read gives the request's time.
  EXPECT_EQ(rows[1].name, "Webhook: Energy and commodities");
  // The position is 4 and not 1, so it is counted in the list as sent, before items are dropped.
  EXPECT_EQ(rows[1].url, "webhook://1700000000/4/mill-output-falls");
  EXPECT_EQ(rows[1].body, "Output fell.");
  EXPECT_EQ(rows[1].published, kNow);
}

TEST_F(WebhookRoutesTest, SignalBodiesOfEveryShape) {
  // One number serves for both "received" and "added", since each case starts without stored
  // webhook signals.
  struct Case {
    const char* name;
    std::string body;
    std::int64_t received;
    std::string sourceName;  // of the first stored signal
  };
  // The name is "Webhook" alone without a sphere, and "Webhook: " with its display name otherwise.
  // A source given as text replaces it, and one that is not text is ignored. A well-formed body
  // without a list of items is no error: it is answered with 200 and two zeros.
  const std::vector<Case> cases = {
      {"a bare array, no sphere", R"([{"title": "Bare one"}])", 1, "Webhook"},
      {"own source, no sphere", R"({"source": "Scout", "items": [{"title": "Scouted"}]})", 1, "Scout"},
      {"source not a string", R"({"source": 4, "sphere": "power", "items": [{"title": "Powered"}]})", 1,
       "Webhook: Power structures"},
      {"an unknown sphere is title-cased", R"({"sphere": "deep sea", "items": [{"title": "Sea floor"}]})", 1,
       "Webhook: Deep Sea"},
      {"items not an array", R"({"items": {"title": "Lonely"}})", 0, ""},
      {"empty items", R"({"items": []})", 0, ""},
      {"a number", "12", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the first row read below would be the one stored by an earlier case.
    store().db().execute("DELETE FROM signal WHERE url LIKE 'webhook://%'");
    const RoutesReply reply = call("POST", "/signals", c.body);
    EXPECT_EQ(reply, (RoutesReply{200, JSONValue::object({{"received", c.received}, {"added", c.received}})}));
    const std::vector<StoredSignal> rows = webhookSignals();
    // Stops the test on a wrong count, before the first row is read.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.received));
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].name, c.sourceName);
    }
  }
}

// A POST body that is not one JSON text is refused as such on every route, before the route
// runs: nothing is stored, asked or dispatched. A GET route reads no body. The route's own
// message is kept for well-formed JSON that lacks a field.
TEST_F(WebhookRoutesTest, EveryPostRouteRefusesABodyThatIsNotJSON) {
  // Taken before the loop and compared after it, so the check does not depend on what the tables
  // hold at the start.
  const std::int64_t questionsBefore = store().db().scalarInt("SELECT count(*) FROM question");
  const std::int64_t actionsBefore = store().db().scalarInt("SELECT count(*) FROM action");
  // Five routes with five bodies each make 25 requests. They include an empty body, JSON cut off
  // within a string, an array left open and form data.
  for (const char* path : {"/ask", "/signals", "/questions", "/forecast", "/actions"}) {
    for (const std::string body : {"garbage", "", R"({"items": [{"title": "Cut)", "title=Plain", "[1, 2"}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      EXPECT_EQ(call("POST", path, body), (RoutesReply{400, routesError("the body is not JSON")}));
    }
  }
  EXPECT_TRUE(webhookSignals().empty());
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question"), questionsBefore);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM action"), actionsBefore);
  // The same text that a POST is refused for does no harm on a GET.
  EXPECT_EQ(call("GET", "/questions", "garbage").status, 200);
  // "{}" is well-formed, so it gets past the shared check and the route names the field it misses.
  EXPECT_EQ(call("POST", "/questions", "{}"), (RoutesReply{400, routesError("\"text\" is required")}));
  EXPECT_EQ(call("POST", "/forecast", "{}"), (RoutesReply{400, routesError("\"id\" is required")}));
}

TEST_F(WebhookRoutesTest, TheSamePushWithinOneSecondAddsNothingTheSecondTime) {
  const JSONValue body =
      JSONValue::array({JSONValue::object({{"title", "Once"}}), JSONValue::object({{"title", "Twice"}})});
  EXPECT_EQ(post("/signals", body).body, JSONValue::object({{"received", 2}, {"added", 2}}));
  // The clock has not moved, so time, position and title give the same two addresses and both
  // signals are already known. They still count as received.
  EXPECT_EQ(post("/signals", body).body, JSONValue::object({{"received", 2}, {"added", 0}}));
  // A second later the addresses differ.
  clock_.advance(1);
  EXPECT_EQ(post("/signals", body).body, JSONValue::object({{"received", 2}, {"added", 2}}));
  // Two from the first push, none from the second and two from the third.
  EXPECT_EQ(webhookSignals().size(), 4u);
}

TEST_F(WebhookRoutesTest, AFailingStoreIsReportedAndStoresNothing) {
  // The second signal of the batch fails: the first must not stay behind.
  store().db().execute(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON signal WHEN NEW.title = 'Second' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The order matters: "First" is inserted successfully before the trigger stops "Second", so
  // there is a row that has to be taken back.
  const JSONValue body =
      JSONValue::array({JSONValue::object({{"title", "First"}}), JSONValue::object({{"title", "Second"}})});
  const RoutesReply reply = post("/signals", body);
  EXPECT_EQ(reply.status, 400);
  const std::string error = reply.body["error"].stringValue().value_or("");
  // The number after the prefix is left open, while the trigger's own words are looked for below:
  // the caller is to see the cause and not a general message.
  EXPECT_TRUE(error.starts_with("SQLite error ")) << error;
  EXPECT_NE(error.find("disk says no"), std::string::npos) << error;
  EXPECT_TRUE(webhookSignals().empty());

  // Once the store works again the same push goes through whole.
  store().db().execute("DROP TRIGGER refuse_second");
  // Also proves that "First" was taken back. The clock stands still, so a row left behind would
  // have the same address and "added" would be 1.
  EXPECT_EQ(post("/signals", body).body, JSONValue::object({{"received", 2}, {"added", 2}}));
}

TEST_F(WebhookRoutesTest, QuestionsNeedEightCharactersAndAreAddedAnew) {
  const std::string required = "\"text\" is required";
  struct Case {
    const char* name;
    JSONValue body;
    bool accepted;
  };
  // Characters are counted and not bytes: seven times "é" is 14 bytes in UTF-8 and still too
  // short. Spaces count like other characters. 12345678 has eight digits but is a number, and a
  // number is not turned into text.
  const std::vector<Case> cases = {
      {"seven characters", JSONValue::object({{"text", "Rain by"}}), false},
      {"seven accented characters in fourteen bytes", JSONValue::object({{"text", "ééééééé"}}), false},
      {"eight characters", JSONValue::object({{"text", "Rain by?"}}), true},
      {"eight spaces are not trimmed", JSONValue::object({{"text", "        "}}), true},
      {"text not a string", JSONValue::object({{"text", 12345678}}), false},
      {"an array body", JSONValue::array({"Will it rain by May?"}), false},
      {"no text", JSONValue::object({{"criteria", "Will it rain by May?"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutesReply reply = post("/questions", c.body);
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_GT(reply.body["id"].intValue().value_or(0), 0);
    } else {
      EXPECT_EQ(reply, (RoutesReply{400, routesError(required)}));
    }
  }

  const JSONValue full = JSONValue::object({{"text", "Will the strait close before July?"},
                                            {"criteria", "Closed to tankers for a day."},
                                            {"deadline", "2024-07-01"},
                                            {"category", "conflict"}});
  // The same question sent twice gives two ids: a question from the webhook is not merged with an
  // earlier one of the same text.
  const std::int64_t first = post("/questions", full).body["id"].intValue().value_or(0);
  const std::int64_t second = post("/questions", full).body["id"].intValue().value_or(0);
  EXPECT_NE(first, second);
  const std::optional<Question> q = QuestionStore(store().db(), systemClock()).question(first);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "Will the strait close before July?");
  EXPECT_EQ(q->criteria, "Closed to tankers for a day.");
  // Midnight UTC on 2024-07-01: day 19,905 since 1970 times 86,400 seconds.
  EXPECT_EQ(q->deadline, 1'719'792'000.0);
  EXPECT_EQ(q->category, "conflict");
  // The body has no origin; the route sets it.
  EXPECT_EQ(q->origin, "webhook");
  // The new question was embedded before the answer.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question WHERE id = ? AND embedding IS NOT NULL", {first}), 1);
}

// A text the store would not keep as sent (too long, or with a character that splits or turns
// a line) is refused as the ask command refuses it, and nothing is stored.
TEST_F(WebhookRoutesTest, QuestionsRefuseATextThatWouldNotBeStoredAsSent) {
  const RoutesReply refusal{
      400, routesError("A question's text takes any text of at most 4096 bytes without control characters")};
  // The first two hold characters that change the direction of the text without being visible, the
  // third breaks the line, and the last is 122,880 bytes long, far over the limit of 4096.
  for (const std::string& text : {std::string("Will it \u202Erain?"), std::string("Will it rain?\u2066"),
                                  std::string("Will it\nrain?"), std::string(120 * 1024, 'a')}) {
    // Cut to 20 bytes, so that a failure with the long text does not fill the output.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(post("/questions", JSONValue::object({{"text", text}})), refusal);
  }
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question"), 0);
  // Exactly at the limit, which is therefore still allowed. The text is read back to show that
  // nothing was cut off.
  const std::string longest(4096, 'a');
  const std::int64_t id = post("/questions", JSONValue::object({{"text", longest}})).body["id"].intValue().value_or(0);
  EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(id)->text, longest);
}

// The criteria and the category are checked as the text is: one the store would cut or that
// holds a character that turns a line is refused with the limit named, and nothing is stored.
// Criteria are read as lines and keep their line feeds and tabs (a form's "\r\n" is stored as
// "\n"); a category is one line. Either one sent as anything but a string (or null, read as
// absent) is refused, named; so is a deadline sent as anything but a text that names a date.
TEST_F(WebhookRoutesTest, QuestionsRefuseCriteriaACategoryOrADeadlineThatWouldNotBeStoredAsSent) {
  // Criteria and category have separate messages because their rules differ: a tab or a line feed
  // is kept in the first and refused in the second.
  const std::string criteriaRefused =
      "A question's criteria take any text of at most 16384 bytes without control characters other than line feeds "
      "and tabs";
  const std::string categoryRefused =
      "A question's category takes any text of at most 512 bytes without control characters";
  // An empty error means that the question is stored, and an empty stored text means that it is
  // kept exactly as sent. So most cases need just the first four values.
  struct Case {
    const char* name;
    const char* field;
    JSONValue value;
    std::string error;                              // empty: stored
    std::string stored;                             // what is stored when it differs from the value sent
    std::optional<double> deadline = std::nullopt;  // the deadline stored
  };
  // One message covers both a value of the wrong kind and a text that names no date.
  const std::string deadlineRefused = "\"deadline\" must be a date such as \"2024-07-01\"";
  // Each limit is tried from both sides: 16,384 and 16,385 bytes for criteria, 512 and 513 for a
  // category. The Arabic and Greek cases show that letters outside ASCII, and right-to-left script
  // itself, are not what is refused. A day is read as midnight UTC, and noon adds 43,200 seconds:
  // 1,719,792,000 becomes 1,719,835,200. February 30 has the form of a date but does not exist.
  const Case cases[] = {
      {"criteria with form line ends", "criteria", "Closed to tankers.\r\nFor a whole day.\r\n", "",
       "Closed to tankers.\nFor a whole day.\n"},
      {"criteria with a tab", "criteria", "Closed\tfor a day", ""},
      {"criteria with a bare carriage return", "criteria", "Closed\rfor a day", criteriaRefused},
      {"criteria as a number", "criteria", JSONValue(3), "\"criteria\" must be a string"},
      {"criteria as an array", "criteria", JSONValue(JSONValue::Array{JSONValue("Closed")}),
       "\"criteria\" must be a string"},
      {"criteria as null, as for a field left unset", "criteria", JSONValue(nullptr), ""},
      {"a category as null", "category", JSONValue(nullptr), ""},
      {"a category as a number", "category", JSONValue(7.5), "\"category\" must be a string"},
      {"a category as an array", "category", JSONValue(JSONValue::Array{JSONValue("conflict")}),
       "\"category\" must be a string"},
      {"a category with a tab", "category", "con\tflict", categoryRefused},
      {"criteria of 120,000 bytes", "criteria", std::string(120'000, 'a'), criteriaRefused},
      {"criteria one byte over", "criteria", std::string(16'385, 'a'), criteriaRefused},
      {"criteria with a right-to-left override", "criteria", "Closed \u202Eto tankers", criteriaRefused},
      {"criteria with an isolate", "criteria", "Closed\u2066 to tankers", criteriaRefused},
      {"criteria with an escape", "criteria", "Closed\x1b[2J", criteriaRefused},
      {"criteria at the limit", "criteria", std::string(16'384, 'a'), ""},
      {"criteria of several lines", "criteria", "Closed to tankers.\nFor a whole day.", ""},
      {"criteria in Arabic", "criteria", "\u0625\u063A\u0644\u0627\u0642 \u0627\u0644\u0645\u0636\u064A\u0642", ""},
      {"a category of 513 bytes", "category", std::string(513, 'c'), categoryRefused},
      {"a category with a right-to-left override", "category", "con\u202Eflict", categoryRefused},
      {"a category with a line feed", "category", "con\nflict", categoryRefused},
      {"a category with a pop", "category", "conflict\u202C", categoryRefused},
      {"a category at the limit", "category", std::string(512, 'c'), ""},
      {"a category in Greek", "category", "\u03C3\u03CD\u03B3\u03BA\u03C1\u03BF\u03C5\u03C3\u03B7", ""},
      {"a deadline as a day", "deadline", "2024-07-01", "", "", 1'719'792'000.0},
      {"a deadline as a date-time", "deadline", "2024-07-01T12:00:00Z", "", "", 1'719'835'200.0},
      {"a deadline as null, as for a field left unset", "deadline", JSONValue(nullptr), ""},
      {"a deadline as a number", "deadline", JSONValue(1'719'792'000), deadlineRefused},
      {"a deadline as an array", "deadline", JSONValue(JSONValue::Array{JSONValue("2024-07-01")}), deadlineRefused},
      {"a deadline as an object", "deadline", JSONValue::object({{"day", "2024-07-01"}}), deadlineRefused},
      {"a deadline as a word", "deadline", "soon", deadlineRefused},
      {"a deadline as an empty text", "deadline", "", deadlineRefused},
      {"a deadline as a day that does not exist", "deadline", "2024-02-30", deadlineRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the accepted ones before it have added rows.
    const std::int64_t before = store().db().scalarInt("SELECT count(*) FROM question");
    // The text is valid throughout, so the one other field decides the outcome.
    const RoutesReply reply =
        post("/questions", JSONValue::object({{"text", "Will the strait close before July?"}, {c.field, c.value}}));
    if (!c.error.empty()) {
      EXPECT_EQ(reply, (RoutesReply{400, routesError(c.error)}));
      EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question"), before);
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    const std::optional<Question> q =
        QuestionStore(store().db(), systemClock()).question(reply.body["id"].intValue().value_or(0));
    ASSERT_TRUE(q);
    // Null has no text and becomes an empty one here, which is what the column must hold for a
    // field that was left unset.
    const std::string sent = c.value.stringValue().value_or("");
    if (std::string(c.field) == "deadline") {
      // Both sides may be empty: a deadline sent as null is stored as no deadline.
      EXPECT_EQ(q->deadline, c.deadline);
      continue;
    }
    EXPECT_EQ(std::string(c.field) == "criteria" ? q->criteria : q->category, c.stored.empty() ? sent : c.stored);
  }
}

TEST_F(WebhookRoutesTest, QuestionsListsTheOpenOnesDescribed) {
  NewQuestion open;
  open.text = "Will the strait close before July?";
  open.origin = "user";
  open.deadline = 1'719'792'000.0;
  open.marketProb = 0.25;
  const std::int64_t openID = QuestionStore(store().db(), systemClock()).upsertQuestion(open).id;
  // The two probabilities are set on the stored question after it is added, with different values,
  // so that a mix-up with each other or with the market's 0.25 would show.
  QuestionStore(store().db(), systemClock()).setQuestionProbability(openID, 0.4);
  QuestionStore(store().db(), systemClock()).setSimulatedProbability(openID, 0.35);
  // Copies the text, the origin and the rest of the new question. The probabilities belong to the
  // stored row above and are not copied, so once the deadline and the market value are cleared,
  // none of the optional values is left.
  NewQuestion bare = open;
  bare.text = "Will the pipeline reopen?";
  bare.deadline.reset();
  bare.marketProb.reset();
  const std::int64_t bareID = QuestionStore(store().db(), systemClock()).upsertQuestion(bare).id;
  NewQuestion resolved = bare;
  resolved.text = "Did the vote pass?";
  const std::int64_t resolvedID = QuestionStore(store().db(), systemClock()).upsertQuestion(resolved).id;
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(resolvedID, QuestionStatus::Yes));

  const RoutesReply reply = call("GET", "/questions");
  ASSERT_EQ(reply.status, 200);
  // Keyed by id, so the test does not depend on the order in which the questions are listed.
  JSONValue::Object byID;
  for (const JSONValue& q : reply.body["questions"].arrayValue()) {
    byID[std::to_string(q["id"].intValue().value_or(0))] = q;
  }
  // Looked up with count(), because the square brackets used below would add an empty entry for a
  // missing id.
  EXPECT_EQ(byID.count(std::to_string(resolvedID)), 0u);
  EXPECT_EQ(byID[std::to_string(openID)], JSONValue::object({{"id", openID},
                                                             {"text", "Will the strait close before July?"},
                                                             {"origin", "user"},
                                                             {"probability", 0.4},
                                                             {"market", 0.25},
                                                             {"simulated", 0.35},
                                                             {"deadline", "2024-07-01"}}));
  // A value that is not there leaves its key out; it is not sent as null.
  EXPECT_EQ(byID[std::to_string(bareID)],
            JSONValue::object({{"id", bareID}, {"text", "Will the pipeline reopen?"}, {"origin", "user"}}));
}

TEST_F(WebhookRoutesTest, ForecastTakesAWholeIdAndAnswersTheRunsOutcome) {
  const std::string required = "\"id\" is required";
  // The body is text because the exact spelling matters: 9223372036854775808 is just one above the
  // largest 64-bit integer, and a conversion on the way here could change it.
  struct Case {
    const char* name;
    std::string body;
  };
  // None of these gives a whole 64-bit id.
  const std::vector<Case> refused = {
      {"not an object", "[1]"},
      {"no id", R"({"question": 1})"},
      {"a boolean", R"({"id": true})"},
      {"a word", R"({"id": "first"})"},
      {"beyond the 64-bit range", R"({"id": 1e19})"},
      {"just beyond the 64-bit range", R"({"id": 9223372036854775808})"},
      {"far below it", R"({"id": -1e300})"},
      {"infinity as text", R"({"id": "inf"})"},
      {"not a number as text", R"({"id": "nan"})"},
      {"too large as text", R"({"id": "1e999"})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("POST", "/forecast", c.body), (RoutesReply{400, routesError(required)}));
  }
  // A whole number passes the check of the id, so this refusal comes from the lookup and has its
  // own message.
  EXPECT_EQ(call("POST", "/forecast", R"({"id": 4242})"),
            (RoutesReply{400, routesError("That question no longer exists.")}));

  // A real run: the id given as a string of digits, one member without a probability.
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta")});
  NewQuestion q;
  q.text = "Will the strait close before July?";
  q.origin = "user";
  const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  // With a profile already stored, the two answers queued below are everything this run is given.
  QuestionStore(store().db(), systemClock()).setQuestionProfile(id, "{}");
  script("a").answer(emptyAnswer());
  script("b").answer(forecastAnswer(0.6));
  // The id is wrapped in quotes, so the route has to accept digits as text as well as a number.
  const RoutesReply reply = call("POST", "/forecast", R"({"id": ")" + std::to_string(id) + R"("})");
  // One member without a usable answer does not fail the run: the reply is 200 and reports one
  // answer and one failure, which names the member by "Alpha" and not by its id "a".
  ASSERT_EQ(reply.status, 200) << reply.body.text();
  EXPECT_EQ(reply.body["id"], JSONValue(id));
  EXPECT_EQ(reply.body["answers"], JSONValue(1));
  EXPECT_EQ(reply.body["failures"], JSONValue::array({"Alpha: no probability in the answer"}));
  const std::optional<Question> stored = QuestionStore(store().db(), systemClock()).question(id);
  ASSERT_TRUE(stored && stored->prob);
  // Compared with the stored value and not with 0.6, so the test does not fix how the run derives
  // its result from the answers.
  EXPECT_EQ(reply.body["probability"], JSONValue(*stored->prob));
  // The four are the id, the probability, the number of answers and the failures.
  EXPECT_EQ(reply.body.objectValue()->size(), 4u);  // no run id
}

// Another process switched the embedding to a model this process's embedding server lacks: a
// question sent is stored all the same and its answer says the vector is pending; a forecast,
// whose dossier needs the query's vector, is answered 409 with the cause naming both, not 400
// with the server's raw refusal; the log says it once.
TEST_F(WebhookRoutesTest, AnEmbeddingThisProcessCannotServeIsAnswered409AndTheQuestionsVectorPends) {
  test::StubHttpServer embedding;
  embedding.on("POST", "/api/embed", {test::StubReply::json(404, R"({"error":"model \"m9\" not found"})")});
  ProviderConfig local = localMember("local", "Local");
  local.baseURL = embedding.baseURL();
  // No answer is queued for the cloud member, because the forecast has to stop at the embedding
  // before it asks a member.
  setProviders({local, cloudMember("a", "Alpha")});
  // What the other process's switch left.
  SettingsStore(store().db()).set("embedding.backend", "server:m9");
  std::vector<std::string> lines;
  // Guards the list of lines, as the engine may log from a thread other than the test's.
  std::mutex linesLock;
  engine().onLog([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(linesLock);
    lines.push_back(line);
  });

  const RoutesReply asked = post("/questions", JSONValue::object({{"text", "Will the strait close before July?"}}));
  ASSERT_EQ(asked.status, 200) << asked.body.text();
  // The status alone would not tell the caller that the vector is missing, so the reply says it in
  // a key of its own.
  EXPECT_EQ(asked.body["vector"], JSONValue("pending"));
  const std::int64_t id = asked.body["id"].intValue().value_or(0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question WHERE id = ? AND embedding IS NULL", {id}), 1);
  QuestionStore(store().db(), systemClock()).setQuestionProfile(id, "{}");

  // Put together at run time because the stub's address is part of it. The end of the sentence is
  // the stub's own status and error text, so the original cause stays visible.
  const std::string cause =
      "another process switched embedding to m9 (at the embedding server it uses); this "
      "process's embedding server " +
      embedding.baseURL() + " cannot serve it: 127.0.0.1 returned HTTP 404: model \"m9\" not found";
  // Asked twice to show that the second refusal is as complete as the first, while the log line is
  // not repeated.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("POST", "/forecast", R"({"id": )" + std::to_string(id) + "}"),
              (RoutesReply{409, routesError(cause)}));
  }
  std::lock_guard<std::mutex> guard(linesLock);
  // Exactly one line, although the missing model was met by the question and by both forecasts.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Embedding: " + cause), 1);
}

// While the embedding server holds the requests it was sent (a hang), a question sent once it
// has been silent for longer than the probe interval is stored at once with its vector pending,
// sending the server nothing more to hold, and the log says why; once the server answers, the
// pending vector is made.
TEST_F(WebhookRoutesTest, AQuestionSentWhileTheEmbeddingServerIsSilentIsStoredAtOnceWithItsVectorPending) {
  // Shared with the stub's handler: requests for a text with "held" in it wait for the release.
  struct Hold {
    // Guards the flag. The condition variable wakes the handlers that wait for the flag to turn
    // true.
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
  };
  // Held jointly by the test and the stub's handler, so it stays alive as long as either may use
  // it.
  const auto hold = std::make_shared<Hold>();
  const auto release = [hold] {
    {
      // The flag changes under the lock. Otherwise a handler could find it false, miss the
      // notification and then wait for one that never comes.
      std::lock_guard<std::mutex> guard(hold->lock);
      hold->released = true;
    }
    hold->changed.notify_all();
  };
  // Opens the hold when the scope ends. The deleter frees nothing, but unique_ptr runs it only for
  // a pointer that is not null, hence the address. Opening twice is harmless, since the flag just
  // stays true.
  const std::unique_ptr<void, std::function<void(void*)>> releasing(hold.get(), [release](void*) { release(); });
  test::StubHttpServer embedding;
  embedding.onRequest("POST", "/api/embed", [hold](const test::StubRequest& request) {
    const JSONValue body = JSONValue::parse(request.body);
    JSONValue::Array vectors;
    bool held = false;
    for (const JSONValue& text : body["input"].arrayValue()) {
      // Once one text of a request contains "held", the whole request is held.
      held = held || text.stringValue().value_or("").find("held") != std::string::npos;
      // Round brackets make 512 equal numbers; braces would make a list of two. There is one
      // vector for each text of the request.
      vectors.push_back(JSONValue(JSONValue::Array(512, JSONValue(1.0))));
    }
    if (held) {
      std::unique_lock<std::mutex> guard(hold->lock);
      // The condition is tested before waiting, so a request that arrives after the release passes
      // at once, and a wake-up without a release goes back to waiting.
      hold->changed.wait(guard, [&] { return hold->released; });
    }
    return test::StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(vectors)}}).text());
  });
  ProviderConfig local = localMember("local", "Local");
  local.baseURL = embedding.baseURL();
  setProviders({local});
  SettingsStore(store().db()).set("embedding.backend", "server:embed-model");
  // Uses real time, because the fixture's clock moves only when the test moves it. After 30 s it
  // gives up and returns false, so a missing request fails the test instead of blocking it.
  const auto waitForRequests = [&](size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (embedding.requestCount() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return embedding.requestCount() >= count;
  };

  // Two questions whose requests the server holds, the second sent 3 s after the first.
  std::vector<RoutesReply> heldReplies(2);
  // The replies were given their full size before any thread starts, and each thread writes only
  // its own element, so they need no lock.
  std::vector<std::thread> heldPosts;
  const auto postHeld = [&](size_t i) {
    // The index is captured by value because the parameter ends with the call, while the thread
    // goes on.
    heldPosts.emplace_back([&, i] {
      heldReplies[i] = post("/questions", JSONValue::object({{"text", "Is question " + std::to_string(i) + " held?"}}));
    });
  };
  postHeld(0);
  // The clock may move only after the first request has reached the server; otherwise its silence
  // would be counted from a later time.
  ASSERT_TRUE(waitForRequests(1));
  clock_.advance(3);
  postHeld(1);
  ASSERT_TRUE(waitForRequests(2));
  // Now 6 s after the first request and 3 s after the second. That is the "6 s" of the log line,
  // and it is longer than the 5 s the line names for the next try.
  clock_.advance(3);

  // This text does not contain "held", so the stub would answer it at once. The pending vector
  // therefore means that the server was not asked, which the count of two requests confirms.
  const RoutesReply asked = post("/questions", JSONValue::object({{"text", "Will the strait close before July?"}}));
  EXPECT_EQ(asked.status, 200) << asked.body.text();
  EXPECT_EQ(asked.body["vector"], JSONValue("pending"));
  const std::int64_t id = asked.body["id"].intValue().value_or(0);
  EXPECT_EQ(embedding.requestCount(), 2u);
  // Read before the release, while the server is still silent.
  const std::vector<std::string> lines = logLines();
  const std::string told =
      "The question is stored without a vector for now (Network error talking to 127.0.0.1: the "
      "embedding model embed-model at " +
      embedding.baseURL() +
      " has not answered for 6 s; check that its server runs: it is asked again within 5 s); a "
      "later start makes it";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 1) << ::testing::PrintToString(lines);

  // Has to come before the joins: the two threads wait for replies that the stub gives only once
  // the hold is open.
  release();
  for (std::thread& t : heldPosts) t.join();
  // Read after the joins, when no thread writes to the replies any more. These two were sent in
  // time, so their vectors are stored and not pending.
  for (const RoutesReply& reply : heldReplies)
    EXPECT_EQ(reply.body["vector"], JSONValue("stored")) << reply.body.text();
  // Checked without a further wait, so the pending vector has to be made by the time the held
  // posts have returned.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question WHERE id = ? AND embedding IS NOT NULL", {id}), 1);
}

}  // namespace
}  // namespace drovi
