// The webhook's routes for commissioned work, called directly with request values: the
// targets and the newest actions with their results, and POST /actions passing the body's
// other keys, and only those, to the dispatch.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/server/webhook_routes.h"
#include "panel/panel_run_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// send() presents this value in the Authorization header and also hands it to the context as the
// server's token, so requests here pass the token check and the tests reach the route behind it.
constexpr const char* kActionsToken = "ACTIONS-TOKEN-0123456789ABCDEF0123456789";

struct ActionsReply {
  int status = 0;
  JSONValue body;
};

class WebhookActionsTest : public test::PanelRunFixture {
 protected:
  // With this variable set, the list of targets gains a "sentrel" entry, as the first test shows.
  // Unsetting it keeps a value from the machine's own environment out of the results.
  WebhookActionsTest() { env_.unset("DROVI_SENTREL_URL"); }

  // Calls handleWebhook() in this process with no socket between. The body is raw text rather than
  // a JSON value, so that a test can send an empty or a malformed one.
  ActionsReply send(const std::string& method, const std::string& body = "") {
    WebhookRequest request;
    request.method = method;
    request.path = "/actions";
    request.body = body;
    request.headers["authorization"] = std::string("Bearer ") + kActionsToken;
    const WebhookResponse response = handleWebhook(WebhookContext{engine(), kActionsToken}, request);
    return {response.status, JSONValue::parse(response.body)};
  }

  // Writes the row past the dispatch, which lets a test fix the id, the status and the creation
  // time. The target is the same for each row and the payload is an empty object.
  void addActionRow(const std::string& id, const std::string& kind, const std::string& status,
                    const std::string& result, double createdAt) {
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, created_at) VALUES(?,?,'sentrel','{}',?,?,?)",
        {id, kind, status, result, createdAt});
  }

  static LLMResponse noteAnswer(const std::string& text) {
    LLMResponse r;
    r.text = text;
    r.costUSD = 0;
    return r;
  }
};

TEST_F(WebhookActionsTest, TargetsAndTheNewestActionsWithTheirResults) {
  // The constructor has unset the variable, so it is set again here. This test only lists targets
  // and actions and dispatches nothing, so nothing needs to listen at the address.
  env_.set("DROVI_SENTREL_URL", "http://127.0.0.1:9/hook");
  // A member of this kind is expected to report "search" as true, while the cloud member beside it
  // reports false, so both values of the flag appear in one reply.
  ProviderConfig grok = memberOfKind("grok-m", ProviderKind::grok);
  grok.name = "Grok M";
  setProviders({cloudMember("alpha", "Alpha"), grok});
  // The creation times are 100, 300 and 200 for ids 1, 2 and 3, so newest first means 2, 3, 1.
  // Neither the order of insertion nor the order of the ids gives that result by chance.
  addActionRow("drv-000000000001", "research", "done", R"({"summary":"rates hold","facts":[1,2]})", 100);
  addActionRow("drv-000000000002", "note", "error", "Sentrel's webhook is not set up", 300);
  addActionRow("drv-000000000003", "deep_dive", "pending", "", 200);

  const ActionsReply reply = send("GET");
  ASSERT_EQ(reply.status, 200);
  // Comparing the whole array fixes the order too: the webhook target first, then the providers as
  // they were registered. It also fails on a key too many.
  EXPECT_EQ(
      reply.body["targets"],
      JSONValue::array({
          JSONValue::object({{"id", "sentrel"}, {"name", "Sentrel (webhook)"}, {"search", true}, {"deferred", true}}),
          JSONValue::object({{"id", "alpha"}, {"name", "Alpha"}, {"search", false}, {"deferred", false}}),
          JSONValue::object({{"id", "grok-m"}, {"name", "Grok M"}, {"search", true}, {"deferred", false}}),
      }));
  // Newest first; a JSON result as JSON, prose as a string, an empty one left out.
  EXPECT_EQ(
      reply.body["actions"],
      JSONValue::array({
          JSONValue::object({{"id", "drv-000000000002"},
                             {"action", "note"},
                             {"target", "sentrel"},
                             {"status", "error"},
                             {"result", "Sentrel's webhook is not set up"}}),
          JSONValue::object(
              {{"id", "drv-000000000003"}, {"action", "deep_dive"}, {"target", "sentrel"}, {"status", "pending"}}),
          JSONValue::object(
              {{"id", "drv-000000000001"},
               {"action", "research"},
               {"target", "sentrel"},
               {"status", "done"},
               {"result", JSONValue::object({{"summary", "rates hold"}, {"facts", JSONValue::array({1, 2})}})}}),
      }));
}

TEST_F(WebhookActionsTest, ABodyMustNameAKindAndATarget) {
  const JSONValue required = JSONValue::object({{"error", "\"action\" and \"target\" are required; see GET /actions"}});
  const JSONValue badID = JSONValue::object({{"error", "\"id\" is required"}});
  // The body is kept as text so that spellings such as 1e19 reach the parser exactly as a caller
  // would write them.
  struct Case {
    const char* name;
    std::string body;
    JSONValue error;
  };
  // Kinds are matched by their exact spelling: "deep_dive" exists, "deepDive" does not. For the
  // ids, 1e19 is above the 64-bit maximum of about 9.22e18, and "1e999" is too large as text. Such
  // an id is refused, unlike the word "soon" in the next test, which goes out without a question.
  const std::vector<Case> cases = {
      {"no body", "", JSONValue::object({{"error", "the body is not JSON"}})},
      {"an array", R"(["note", "alpha"])", required},
      {"a kind that does not exist", R"({"action": "gossip", "target": "alpha"})", required},
      {"a kind in the wrong spelling", R"({"action": "deepDive", "target": "alpha"})", required},
      {"a kind in capitals", R"({"action": "Note", "target": "alpha"})", required},
      {"a target given as a number", R"({"action": "note", "target": 7})", required},
      {"no target", R"({"action": "note"})", required},
      {"a question id beyond the 64-bit range", R"({"action": "note", "target": "alpha", "question_id": 1e19})", badID},
      {"a question id spelled infinite", R"({"action": "note", "target": "alpha", "question_id": "inf"})", badID},
      {"a question id spelled not-a-number", R"({"action": "note", "target": "alpha", "question_id": "nan"})", badID},
      {"a question id too large as text", R"({"action": "note", "target": "alpha", "question_id": "1e999"})", badID},
  };
  // The target of most cases is a ready provider, so the refusal comes from the key under test and
  // not from the target. A case that slipped through would show in the row count or in this
  // script's calls after the loop.
  setProviders({cloudMember("alpha", "Alpha")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionsReply reply = send("POST", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.error);
  }
  // Nothing was dispatched: no row, no call.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM action"), 0);
  EXPECT_TRUE(script("alpha").calls().empty());
}

TEST_F(WebhookActionsTest, TheOtherKeysAreTheFieldsAndTheAnswerIsTheNewAction) {
  setProviders({cloudMember("alpha", "Alpha")});
  NewQuestion q;
  q.text = "Will the strait close before July?";
  q.origin = "user";
  const std::int64_t question = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  // The answer is queued before the request because a provider's work runs within the POST: the
  // reply already says "done" and carries the text.
  script("alpha").answer(noteAnswer("Noted, thank you."));

  // The id goes in as a string of digits and is expected back from the payload as a number.
  // "urgency" has no meaning to the route, which shows that an unknown key is passed on with its
  // kind intact.
  const JSONValue body = JSONValue::object({{"action", "note"},
                                            {"target", "alpha"},
                                            {"question_id", std::to_string(question)},
                                            {"text", "Please look at the strait."},
                                            {"urgency", 3}});
  const ActionsReply reply = send("POST", body.text());
  ASSERT_EQ(reply.status, 200) << reply.body.text();
  // A missing id becomes an empty text, which fails the prefix check below with a readable
  // message.
  const std::string id = reply.body["id"].stringValue().value_or("");
  EXPECT_TRUE(id.starts_with("drv-")) << id;
  EXPECT_EQ(reply.body["action"], JSONValue("note"));
  EXPECT_EQ(reply.body["target"], JSONValue("alpha"));
  EXPECT_EQ(reply.body["status"], JSONValue("done"));
  EXPECT_EQ(reply.body["result"]["text"], JSONValue("Noted, thank you."));

  // The payload holds the body's other keys and what the dispatch adds; never "target", and
  // "question_id" only as the dispatch writes it for the question.
  const std::optional<ActionRecord> row = ActionStore(store().db()).action(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->questionID, question);
  const JSONValue payload = JSONValue::parse(row->payload);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *payload.objectValue()) keys.push_back(key);
  // "id" and "question" were not in the body, so they come from the dispatch. The list is written
  // in alphabetical order, the order in which the keys are expected to come.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "id", "question", "question_id", "text", "urgency"}));
  EXPECT_EQ(payload["question_id"], JSONValue(question));
  EXPECT_EQ(payload["urgency"], JSONValue(3));

  // A question id that names no whole number names no question; the work still goes out.
  script("alpha").answer(noteAnswer("Fine."));
  const ActionsReply loose = send("POST", R"({"action": "note", "target": "alpha", "question_id": "soon"})");
  ASSERT_EQ(loose.status, 200) << loose.body.text();
  // The call succeeded, so the action has a row; what must be empty is the row's link to a
  // question.
  EXPECT_FALSE(ActionStore(store().db()).action(loose.body["id"].stringValue().value_or(""))->questionID);
}

TEST_F(WebhookActionsTest, TheDispatchsRefusalIsTheAnswer) {
  setProviders({cloudMember("alpha", "Alpha")});
  // The target is a string and the kind exists, so the route's own checks pass and the refusal
  // comes from the dispatch. The status is 400 either way; the difference is the row, which a body
  // refused by the route never gets.
  const ActionsReply reply = send("POST", R"({"action": "note", "target": "nobody"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, JSONValue::object({{"error", "The model \"nobody\" is not ready."}}));
  // The row was written and ended in error.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM action WHERE status = 'error'"), 1);
}

}  // namespace
}  // namespace drovi
