// End-to-end `serve 0` of drovi-cli on a temporary database, its one model provider (Ollama)
// a loopback stub: the server prints its address and token once bound, and every webhook
// route answers over loopback with the token (a forecast, an ask and an action through the
// stub model) and refuses without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/loopback_client.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace {

using drovi::JSONValue;
using drovi::test::CliProcess;
using drovi::test::CliSandbox;
using drovi::test::LoopbackReply;
using drovi::test::StubHttpServer;
using drovi::test::StubReply;
using drovi::test::StubRequest;

using drovi::test::contains;

// The probability of 0.65 lies above even while the base rate of 0.4 lies below it, so the test's
// check for a result over 0.5 tells that the model's estimate carried through.
std::string routesForecastAnswer() {
  return JSONValue::object(
             {{"probability", 0.65},
              {"base_rate", 0.4},
              {"quality", 0.8},
              {"judgement", "Drills continue."},
              {"drivers",
               JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "fear"}, {"note", "drills"}})})}})
      .text();
}

// The stub is a member, so it is listening before a test body starts the server and outlives the
// CliProcess held there. The database, too, is prepared before the server opens it.
class CliWebhookRoutes : public CliSandbox {
 protected:
  CliWebhookRoutes() {
    useFirstRunDb();
    // The one model listed here is the name the /ask answer must give back.
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      std::string content = "Plain words from the stub.";
      // Tested before "format": a forecast request that carried both words would otherwise get the
      // empty object and hold no probability.
      if (contains(request.body, "pathways")) {
        content = routesForecastAnswer();
      } else if (contains(request.body, "\"format\"")) {
        content = "{}";  // any other structured request: an empty object
      }
      return drovi::test::ollamaChatReply(content, 100, 20);
    });
  }

  drovi::test::CliOptions routesServeOptions() const {
    drovi::test::CliOptions o = options();
    o.env["DROVI_OLLAMA_URL"] = ollama_.baseURL();
    return o;
  }

  // Reads the server's output up to its two lines; gives the port and the token.
  static void readWebhookBanner(CliProcess& server, std::uint16_t& port, std::string& token) {
    while (std::optional<std::string> line = server.readLine()) {
      if (line->starts_with("  Listening on http://127.0.0.1:")) port = drovi::test::portOf(*line);
      if (line->starts_with("  Token: ")) {
        // The prefix is 9 characters long (two blanks, "Token:", one blank), so the rest of the
        // line is the token alone.
        token = line->substr(9);
        return;
      }
    }
  }

  StubHttpServer ollama_;
};

TEST_F(CliWebhookRoutes, EveryRouteAnswersOverLoopbackWithTheToken) {
  // Stored before the server starts; the forecast below asks for it by this id.
  const std::int64_t question = addQuestion("Will the strait close before July?");
  CliProcess server({"--db", dbPath(), "serve", "0"}, routesServeOptions());
  std::uint16_t port = 0;
  std::string token;
  readWebhookBanner(server, port, token);
  // Fatal checks, since no request below can work without the port and token.
  ASSERT_NE(port, 0);
  ASSERT_EQ(token.size(), 40u);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  // Sends with the right token. A body that is not JSON is recorded as a failure, but the test
  // goes on with the status and a default value; even the 404 for an unknown route must therefore
  // have a JSON body.
  const auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    const LoopbackReply reply = drovi::test::loopbackRequest(port, method, path, auth, body);
    JSONValue json;
    try {
      json = JSONValue::parse(reply.body);
    } catch (const drovi::JSONParseError&) {
      ADD_FAILURE() << method << " " << path << " answered " << reply.head << "\n" << reply.body;
    }
    return std::make_pair(reply.status, json);
  };

  // No token, a wrong one, an unknown route; the scheme's name in any case.
  const JSONValue wrong = JSONValue::object({{"error", "missing or wrong token"}});
  LoopbackReply bare = drovi::test::loopbackRequest(port, "GET", "/models");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(JSONValue::parse(bare.body), wrong);
  // The right token plus one character, 41 in all: a comparison of the first 40 alone would let it
  // through.
  bare = drovi::test::loopbackRequest(port, "GET", "/models", {{"Authorization", "Bearer " + token + "0"}});
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(drovi::test::loopbackRequest(port, "GET", "/models", {{"Authorization", "bearer " + token}}).status, 200);
  EXPECT_EQ(send("GET", "/nowhere").first, 404);
  // Sent without a token and still answered, unlike /models above.
  EXPECT_EQ(drovi::test::loopbackRequest(port, "GET", "/health").status, 200);

  const auto [modelsStatus, models] = send("GET", "/models");
  EXPECT_EQ(modelsStatus, 200);
  bool ollamaReady = false;
  for (const JSONValue& m : models["models"].arrayValue()) {
    if (m["id"].stringValue() == "ollama") ollamaReady = m["ready"] == JSONValue(true);
  }
  EXPECT_TRUE(ollamaReady) << models.text();

  // Two items go in and one counts as received: the second has a summary but no title.
  const auto [signalsStatus, signals] =
      send("POST", "/signals", R"({"sphere": "energy", "items": [{"title": "Mill output falls"}, {"summary": "x"}]})");
  EXPECT_EQ(signalsStatus, 200);
  EXPECT_EQ(signals, JSONValue::object({{"received", 1}, {"added", 1}}));

  const auto [addStatus, added] = send("POST", "/questions", R"({"text": "Will the pipeline reopen by May?"})");
  EXPECT_EQ(addStatus, 200);
  const std::int64_t newID = added["id"].intValue().value_or(0);
  const auto [listStatus, listed] = send("GET", "/questions");
  EXPECT_EQ(listStatus, 200);
  bool listedNew = false;
  // Uses |= so that a question listed after the new one does not clear the match.
  for (const JSONValue& q : listed["questions"].arrayValue()) listedNew |= q["id"].intValue() == newID;
  EXPECT_TRUE(listedNew);

  const auto [forecastStatus, forecast] = send("POST", "/forecast", R"({"id": )" + std::to_string(question) + "}");
  EXPECT_EQ(forecastStatus, 200) << forecast.text();
  EXPECT_EQ(forecast["answers"], JSONValue(1));
  // A reply without a probability reads as 0 and fails here.
  EXPECT_GT(forecast["probability"].doubleValue().value_or(0), 0.5);
  // 1e300 is valid JSON but far beyond a 64-bit integer (about 9.2e18), so it must be answered
  // like an absent id, not converted.
  EXPECT_EQ(send("POST", "/forecast", R"({"id": 1e300})").second, JSONValue::object({{"error", "\"id\" is required"}}));

  const auto [askStatus, asked] = send("POST", "/ask", R"({"prompt": "Say something."})");
  EXPECT_EQ(askStatus, 200);
  // Compares the whole object, so an extra field or a second answer fails too. The text is the
  // stub's fallback, which shows that the request held neither "pathways" nor "format".
  EXPECT_EQ(asked, JSONValue::object(
                       {{"answers", JSONValue::array({JSONValue::object({{"provider", "ollama"},
                                                                         {"model", "llama3.1:8b"},
                                                                         {"text", "Plain words from the stub."},
                                                                         {"sources", JSONValue::array({})}})})}}));

  const auto [targetsStatus, targets] = send("GET", "/actions");
  EXPECT_EQ(targetsStatus, 200);
  EXPECT_EQ(targets["targets"][0]["id"], JSONValue("ollama")) << targets.text();
  const auto [actStatus, act] = send("POST", "/actions", R"({"action": "note", "target": "ollama", "text": "Hello."})");
  EXPECT_EQ(actStatus, 200) << act.text();
  EXPECT_EQ(act["action"], JSONValue("note"));
  EXPECT_EQ(act["target"], JSONValue("ollama"));
  EXPECT_EQ(act["status"], JSONValue("done")) << act.text();

  // What the routes wrote is in the database.
  drovi::Store store(dbPath());
  // Read through a second connection while the server still runs, so the rows must already be
  // committed. The count of 1 matches the one signal reported as added.
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'webhook://%'"), 1);
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM usage WHERE purpose = 'webhook'"), 1);
  EXPECT_EQ(drovi::QuestionStore(store.db(), drovi::systemClock()).question(newID)->origin, "webhook");

  // The server is still serving at this point, so it is killed first; wait() then collects the
  // ended process.
  server.kill();
  server.wait();
}

}  // namespace
