// The dispatch of commissioned work on an engine with scripted models and a loopback stub for
// the fleet's webhook: the fields the fleet and the models receive, the one POST with its key
// header and body order, the rows the failures leave, the failed pending write that stops
// everything, and the list of targets.
#include "drovi/agents/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// Drives dispatch() with a kind, a target, the caller's fields and an optional question id, then
// compares what left the engine with what the action table kept. A dispatch completes the fields
// and writes a pending row before any work goes out. For the fleet the row stays pending after a
// good post, because the answer comes later; a model's answer ends it as done at once, and a
// failure on either path ends it as error. When a call throws it returns no id, so those tests
// read the newest row instead. This text is the expected facts_wanted field, compared letter for
// letter.
constexpr const char* kFactsWantedText =
    "Please include a \"facts\" array: hard, dated facts your sources confirm (current official rates, latest "
    "decisions, latest data releases).";

// Starts with no model keys and a working fleet address, so a model is ready only in a test that
// sets its key. The stub answers 200 until a test scripts other replies.
class Dispatching : public test::EngineFixture {
 protected:
  Dispatching() {
    // Keys set on the machine running the tests would otherwise make models ready and change the
    // results.
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) env_.unset(name);
    env_.set("DROVI_NO_KEYCHAIN", "1");
    // Points at a loopback port where nothing is expected to answer, so an Ollama running on the
    // machine plays no part.
    env_.set("DROVI_OLLAMA_URL", "http://127.0.0.1:9");
    env_.set("DROVI_SENTREL_URL", fleet_.url("/hook"));
    env_.set("DROVI_SENTREL_KEY", "k");
    // Waits between attempts go to the fake sleeper, where tests can read them and no real time
    // passes.
    http_.sleeper = &sleeper_;
    fleet_.on("POST", "/hook", {StubReply::json(200, R"({"queued":true})")});
  }

  std::int64_t addQuestion(const std::string& text, const std::string& criteria, std::optional<TimePoint> deadline) {
    NewQuestion q;
    q.text = text;
    q.criteria = criteria;
    q.deadline = deadline;
    q.origin = "user";
    return QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  }

  Row actionRow(const std::string& id) {
    const Rows rows = store().db().query("SELECT * FROM action WHERE id = ?", {id});
    // This check does not stop the test; at(0) below throws when the id has no row, so nothing is
    // read past the end.
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
  }
  std::int64_t actionCount() { return store().db().scalarInt("SELECT count(*) FROM action"); }

  // The error `run` throws, as its text; "" when it returns.
  template <class Run>
  static std::string errorText(Run&& run) {
    // Since "" also means that nothing was thrown, a caller expecting a failure must check that
    // the text is not empty.
    try {
      run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  StubHttpServer fleet_;
  // Tied to the fixture's clock, and declared ahead of the options that point to it.
  FakeSleeper sleeper_{&clock_};
  HTTPOptions http_;
};

TEST_F(Dispatching, TheFleetGetsOnePostWithTheKeyHeaderAndTheBodyInItsOrder) {
  const TimePoint deadline = *TimeUtil::parseIsoDay("2027-03-01");
  const std::int64_t qid = addQuestion("Will the strait reopen?", "Ships pass freely.", deadline);
  // The fields are given as dossier, zeta, alpha, an order the body must not follow.
  const std::string id = dispatch(engine(), ActionKind::Research, "sentrel",
                                  {{"dossier", "DOSSIER"}, {"zeta", 1}, {"alpha", "a/b"}}, qid, http_);

  // "drv-" and twelve hex digits: 4 + 12 = 16 characters.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.substr(0, 4), "drv-");
  // The search starts at 4 because the prefix has letters that are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;

  const std::vector<test::StubRequest> posts = fleet_.requestsTo("POST", "/hook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The known fields come first in a fixed order, then the others by name (alpha, facts_wanted,
  // zeta), with the long dossier last. The facts text goes through JSONValue so that the quotes
  // around "facts" are escaped as in the body.
  const std::string expected = "{\"action\":\"research\",\"id\":\"" + id + "\",\"question_id\":" + std::to_string(qid) +
                               ",\"question\":\"Will the strait reopen?\",\"context\":\"Resolution criteria: Ships "
                               "pass freely.\",\"horizon\":\"by 2027-03-01\",\"alpha\":\"a/b\",\"facts_wanted\":" +
                               JSONValue(kFactsWantedText).text() + ",\"zeta\":1,\"dossier\":\"DOSSIER\"}";
  EXPECT_EQ(posts[0].body, expected);

  const Row row = actionRow(id);
  EXPECT_EQ(row.text("kind"), "research");
  EXPECT_EQ(row.text("target"), "sentrel");
  // A successful post does not complete the row: the result is still empty and completed_at is
  // unset until the answer arrives.
  EXPECT_EQ(row.text("status"), "pending");
  EXPECT_EQ(row.text("result"), "");
  EXPECT_EQ(row.optInt64("question_id"), qid);
  EXPECT_EQ(row.real("created_at"), kNow);
  EXPECT_FALSE(row.optReal("completed_at"));
  // The row holds the same fields as compact JSON with sorted keys.
  EXPECT_EQ(row.text("payload"), JSONValue::parse(expected).text());
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"Sent research to Sentrel (" + id + "); the answer will arrive as a file"});
  // The post succeeded at the first attempt, so no wait was asked for.
  EXPECT_TRUE(sleeper_.sleeps().empty());
}

TEST_F(Dispatching, AFailedPostEndsTheRowWithTheErrorAndNeverHoldsTheKey) {
  // A distinctive value, so that finding it in an error, a payload or a log line can only mean the
  // key got there.
  env_.set("DROVI_SENTREL_KEY", "secret-key-123");
  struct Case {
    const char* name;
    std::vector<StubReply> replies;
    size_t posts;
    std::vector<double> sleeps;
  } cases[] = {
      // The fleet may have taken work it answered 500 or 502 to: it is never sent twice.
      {"500: sent once", {StubReply::json(500, R"({"error":"down"})"), StubReply::json(200, "{}")}, 1, {}},
      {"403: sent once", {StubReply::json(403, R"({"error":"no"})")}, 1, {}},
      {"a dropped connection: sent once", {StubReply::drop(), StubReply::json(200, "{}")}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts and waits are cleared for each case, so the expected counts are per case and not
    // running totals.
    fleet_.clearRequests();
    sleeper_.clear();
    // Two of the cases queue a 200 behind the failure. A retry would take it, and then the post
    // count would be 2 and no error would be thrown.
    fleet_.on("POST", "/hook", c.replies);
    std::string id;
    const std::string error = errorText([&] {
      id = dispatch(engine(), ActionKind::Verify, "sentrel", {{"claim", "c"}}, std::nullopt, http_);
    });
    EXPECT_EQ(fleet_.requestsTo("POST", "/hook").size(), c.posts);
    EXPECT_EQ(sleeper_.sleeps(), c.sleeps);
    // dispatch threw and id was never assigned, so the row is found as the newest one.
    const Rows rows = store().db().query("SELECT * FROM action ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_NE(error, "");
    EXPECT_EQ(rows[0].text("status"), "error");
    // The row stores exactly the text that was thrown, so checking one for the key also covers the
    // other.
    EXPECT_EQ(rows[0].text("result"), error);
    EXPECT_TRUE(rows[0].optReal("completed_at")) << "completed when it failed";
    EXPECT_EQ(error.find("secret-key-123"), std::string::npos);
    EXPECT_EQ(rows[0].text("payload").find("secret-key-123"), std::string::npos);
  }
  // Covers the log lines of all the cases together.
  for (const std::string& line : logLines()) EXPECT_EQ(line.find("secret-key-123"), std::string::npos) << line;
}

TEST_F(Dispatching, WithoutAUsableAddressOrKeyNothingIsSent) {
  const std::string notSet = "Sentrel's webhook address is not set. Add it in Settings → Webhook.";
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    // The last case puts a blank and a line break in the name. In HTTP a line break ends the
    // header line, so the setting is refused as a whole.
    std::string header;
    std::string error;
    // Empty when the row stores the thrown text itself. The address cases store a shorter text
    // than the one thrown, without the advice on where to set it.
    std::string result;
  } cases[] = {
      {"empty address", "", "k", "Authorization", notSet, "Sentrel's webhook is not set up"},
      {"not http", "ftp://fleet.example/hook", "k", "Authorization", notSet, "Sentrel's webhook is not set up"},
      {"no host", "http://", "k", "Authorization", notSet, "Sentrel's webhook is not set up"},
      {"a blank inside", fleet_.url("/ho ok"), "k", "Authorization", notSet, "Sentrel's webhook is not set up"},
      {"a key with a line break", fleet_.url("/hook"), "sec\nret", "Authorization",
       "Sentrel's key cannot be used: DROVI_SENTREL_KEY holds a control character. Replace it in Settings → "
       "Webhook.",
       ""},
      {"a header setting that names no header", fleet_.url("/hook"), "k", "X Key\r\nHost: evil",
       "The setting for Sentrel's key header names no header. Fix it in Settings → Webhook.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("DROVI_SENTREL_URL", c.url);
    env_.set("DROVI_SENTREL_KEY", c.key);
    // Set for each case, so a header from an earlier case cannot carry over.
    editSettings([&](EngineSettings& s) { s.sentrelHeader = c.header; });
    const std::optional<LLMError> error = llmErrorOf([&] {
      dispatch(engine(), ActionKind::Note, "sentrel", {{"text", "hi"}}, std::nullopt, http_);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
    EXPECT_EQ(std::string(error->what()), c.error);
    const Rows rows = store().db().query("SELECT * FROM action ORDER BY rowid DESC LIMIT 1");
    // Even a setting that rules out sending leaves a row: it is written first and then ended with
    // the reason.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("status"), "error");
    EXPECT_EQ(rows[0].text("result"), c.result.empty() ? c.error : c.result);
    EXPECT_EQ(rows[0].text("result").find("sec\nret"), std::string::npos);
  }
  // Three of the cases use the stub's own address, so a request let through there would be counted
  // here.
  EXPECT_EQ(fleet_.requestCount(), 0u);
}

TEST_F(Dispatching, AFailedPendingWriteStopsTheWorkBeforeItIsSentOrPerformed) {
  // Makes grok ready, so only the failed insert can be what stops the second target.
  env_.set("XAI_API_KEY", "k");
  // Makes every insert into action fail, while the table can still be read for the count below.
  store().db().execute(
      "CREATE TRIGGER refuse_actions BEFORE INSERT ON action BEGIN SELECT RAISE(ABORT, 'no actions'); END");
  for (const std::string target : {"sentrel", "grok"}) {
    SCOPED_TRACE(target);
    // The database's own error reaches the caller; it is not turned into an LLMError.
    EXPECT_THROW(dispatch(engine(), ActionKind::Note, target, {{"text", "hi"}}, std::nullopt, http_), SQLiteError);
  }
  EXPECT_EQ(fleet_.requestCount(), 0u);
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_TRUE(usageRows().empty());
  // ABORT undoes the insert, so no half-made row remains for either target.
  EXPECT_EQ(actionCount(), 0);
}

TEST_F(Dispatching, CompletedFieldsKeepTheCallersQuestionButNeverItsIdentity) {
  // Longer than the cut at 600. The limit applies to the criteria alone: with the 21 characters of
  // "Resolution criteria: " the context is 621 long.
  const std::string longCriteria(700, 'c');
  const std::int64_t full = addQuestion("Full?", "Criteria.", *TimeUtil::parseIsoDay("2026-12-31"));
  const std::int64_t bare = addQuestion("Bare?", "", std::nullopt);
  const std::int64_t wordy = addQuestion("Wordy?", longCriteria, std::nullopt);
  const JSONValue facts(kFactsWantedText);
  struct Case {
    const char* name;
    ActionKind kind;
    // What the caller passes. Its question, context, horizon and facts_wanted win over the
    // computed ones, but id, action and question_id are replaced.
    JSONValue::Object given;
    std::optional<std::int64_t> question;
    JSONValue::Object expected;  // besides action and id
  } cases[] = {
      {"identity replaced",
       ActionKind::Note,
       {{"id", "mine"}, {"action", "other"}, {"text", "t"}},
       std::nullopt,
       {{"text", "t"}}},
      {"the question's fields",
       ActionKind::Verify,
       {{"claim", "c"}},
       full,
       {{"claim", "c"},
        {"question_id", full},
        {"question", "Full?"},
        {"context", "Resolution criteria: Criteria."},
        {"horizon", "by 2026-12-31"}}},
      {"the caller's question, context and horizon stay",
       ActionKind::Verify,
       {{"question", "Q"}, {"context", "C"}, {"horizon", "H"}, {"question_id", "x"}},
       full,
       {{"question", "Q"}, {"context", "C"}, {"horizon", "H"}, {"question_id", full}}},
      {"no deadline, no criteria", ActionKind::Status, {}, bare, {{"question_id", bare}, {"question", "Bare?"}}},
      {"criteria cut to 600",
       ActionKind::Status,
       {},
       wordy,
       {{"question_id", wordy},
        {"question", "Wordy?"},
        {"context", "Resolution criteria: " + longCriteria.substr(0, 600)}}},
      {"an unknown question adds nothing", ActionKind::Status, {}, 999999, {}},
      {"research wants facts", ActionKind::Research, {}, std::nullopt, {{"facts_wanted", facts}}},
      {"so do deep dives, unless asked otherwise",
       ActionKind::DeepDive,
       {{"facts_wanted", "none"}},
       std::nullopt,
       {{"facts_wanted", "none"}}},
      {"a forecast does not", ActionKind::Forecast, {}, std::nullopt, {}},
  };
  // These cases call completedFields directly, so no row is written and nothing is posted.
  for (const Case& c : cases) {
    JSONValue::Object expected = c.expected;
    // Set here for all cases, which is how the first one shows that the caller's "mine" and
    // "other" are dropped.
    expected["action"] = JSONValue(std::string(toText(c.kind)));
    expected["id"] = JSONValue("drv-000000000000");
    EXPECT_EQ(JSONValue(completedFields(engine().store(), c.kind, "drv-000000000000", c.given, c.question)),
              JSONValue(expected))
        << c.name;
  }
  // A question that does not exist still names the row.
  const std::string id = dispatch(engine(), ActionKind::Research, "sentrel", {}, 999999, http_);
  // The completed fields leave out an unknown question, yet the row keeps the id it was given.
  EXPECT_EQ(actionRow(id).optInt64("question_id"), 999999);
}

TEST_F(Dispatching, AModelPerformsAtOnceOrTheRowSaysWhyNot) {
  env_.set("XAI_API_KEY", "k");
  LLMResponse hello;
  hello.text = "Hello back";
  script("grok").answer(hello);
  // Unlike the fleet path, the answer is in the row by the time dispatch returns.
  const std::string id = dispatch(engine(), ActionKind::Note, "grok", {{"text", "hi"}}, std::nullopt, http_);
  Row row = actionRow(id);
  EXPECT_EQ(row.text("status"), "done");
  // A text answer is stored wrapped in a JSON object, not as bare text.
  EXPECT_EQ(row.text("result"), R"({"text":"Hello back"})");
  ASSERT_EQ(usageRows().size(), 1u);
  EXPECT_EQ(usageRows()[0].text("purpose"), "note");

  // Not ready: no key for it.
  std::optional<LLMError> error = llmErrorOf([&] {
    // The fixture cleared the key for claude and this test sets only the one for grok.
    dispatch(engine(), ActionKind::Note, "claude", {{"text", "hi"}}, std::nullopt, http_);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_STREQ(error->what(), "The model \"claude\" is not ready.");
  row = store().db().query("SELECT * FROM action ORDER BY rowid DESC LIMIT 1")[0];
  EXPECT_EQ(row.text("status"), "error");
  // The row holds a shorter reason than the message thrown above, as it does for an unusable
  // address.
  EXPECT_EQ(row.text("result"), "that model is not ready");

  // A kind only the fleet does: refused before any call, nothing spent.
  error = llmErrorOf([&] { dispatch(engine(), ActionKind::Forecast, "grok", {}, std::nullopt, http_); });
  ASSERT_TRUE(error);
  const std::string refusal = "Forecasts with a model Drovi calls itself go through the panel, not an action.";
  EXPECT_EQ(std::string(error->what()), refusal);
  row = store().db().query("SELECT * FROM action ORDER BY rowid DESC LIMIT 1")[0];
  EXPECT_EQ(row.text("status"), "error");
  EXPECT_EQ(row.text("result"), refusal);
  // Still the one from the first, successful dispatch: neither refusal added usage, and the next
  // line shows that no call was made.
  EXPECT_EQ(usageRows().size(), 1u);
  EXPECT_EQ(script("grok").calls().size(), 1u);

  // A failing model: its error passes through and ends the row.
  script("grok").fail(LLMError::failed("model down"));
  error = llmErrorOf([&] { dispatch(engine(), ActionKind::Note, "grok", {{"text", "hi"}}, std::nullopt, http_); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "model down");
  row = store().db().query("SELECT * FROM action ORDER BY rowid DESC LIMIT 1")[0];
  EXPECT_EQ(row.text("result"), "model down");
  // No case here falls back to the fleet, although its address is set and working.
  EXPECT_EQ(fleet_.requestCount(), 0u);
}

TEST_F(Dispatching, TheAutomaticDeepDiveGoesThroughTheDispatch) {
  env_.set("XAI_API_KEY", "k");
  const std::int64_t qid = addQuestion("Will it move?", "", std::nullopt);
  // The dossier the deep dive reads may ask for the question's profile first: refused here.
  for (int i = 0; i < 4; ++i) {
    script("grok").respond([](const LLMRequest& request, const std::string&) {
      // Refusing the earlier call must not stop the deep dive, which goes on without that profile.
      if (request.purpose != "deep_dive") throw LLMError::failed("not in this test");
      LLMResponse answer;
      answer.json = JSONValue::object({{"summary", "S"}});
      // Both forms are filled from the same object, so they agree whichever one is read.
      answer.text = answer.json->text();
      return answer;
    });
  }
  // Nothing is returned here, so the row is found by reading the whole table, which must hold
  // exactly one.
  panelAgents().dispatchDeepDive(engine(), "grok", JSONValue::object({{"reason", "it moved"}}), qid, {});
  const Rows rows = store().db().query("SELECT kind, status, result, question_id FROM action");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("kind"), "deep_dive");
  EXPECT_EQ(rows[0].text("status"), "done");
  EXPECT_EQ(rows[0].optInt64("question_id"), qid);
  // The scripted answer had only a summary, so the question in the stored result was added on the
  // way.
  EXPECT_EQ(JSONValue::parse(rows[0].text("result"))["question"].stringValue(), "Will it move?");
  const std::vector<test::ScriptedClient::Call> calls = script("grok").calls();
  ASSERT_FALSE(calls.empty());
  // Only the last call is checked, since a refused profile request may come before it.
  EXPECT_EQ(calls.back().request.purpose, "deep_dive");
  // The reason passed in must reach the model as its own section of the prompt.
  EXPECT_NE(calls.back().request.prompt.find("WHY NOW\nit moved\n"), std::string::npos);
  EXPECT_EQ(panelAgents().fleetAddress(), fleet_.url("/hook"));
}

TEST_F(Dispatching, TargetsListTheFleetFirstThenTheReadyModels) {
  env_.set("XAI_API_KEY", "k");
  env_.set("OPENAI_API_KEY", "k");
  // Keeps the order but drops other targets, so the test does not depend on which further models
  // are listed. The list is built again at each call, which the change of address below relies on.
  const auto ids = [&] {
    std::vector<ActionTarget> found;
    for (const ActionTarget& t : actionTargets(engine())) {
      if (t.id == "sentrel" || t.id == "grok" || t.id == "openai") found.push_back(t);
    }
    return found;
  };
  const ActionTarget fleet{"sentrel", "Sentrel (webhook)", true, true};
  const ActionTarget grok{"grok", builtIn("grok").name, true, false};
  const ActionTarget openai{"openai", builtIn("openai").name, false, false};
  EXPECT_EQ(ids(), (std::vector<ActionTarget>{fleet, grok, openai}));
  // Asked of the full list, because the filter could hide another target placed ahead of the
  // fleet.
  EXPECT_EQ(actionTargets(engine()).front(), fleet);
  // An empty address takes the fleet off the list altogether; it is not shown as unready.
  env_.set("DROVI_SENTREL_URL", "");
  EXPECT_EQ(ids(), (std::vector<ActionTarget>{grok, openai}));
}

}  // namespace
}  // namespace drovi
