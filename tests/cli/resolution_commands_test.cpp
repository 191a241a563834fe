// End to end: `check` against a stub of the xAI Responses interface (the stored provider list
// points the Grok provider at it), its usage and failure exits; `scores` before and after
// `resolve` records outcomes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/forecast_rows.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace {

using drovi::JSONValue;
using drovi::Question;
using drovi::QuestionStatus;
using drovi::Store;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using drovi::test::StubHttpServer;
using drovi::test::StubReply;

// Fixture for running the built commands against a database prepared by useFirstRunDb. The key is
// not part of that setup: a run has it only when made through runWithKey, so a plain runOnDb call
// is the case without a key.
class ResolutionCommands : public CliSandbox {
 protected:
  ResolutionCommands() { useFirstRunDb(); }

  // Runs `args` on the test database with the Grok key set.
  CliResult runWithKey(const std::vector<std::string>& args) const {
    // The key goes in with this one run and is not stored, so keyed and keyless runs can alternate
    // on one database, as the cases in CheckFailures do.
    return runOnDb(args, {{"XAI_API_KEY", "test-key"}});
  }

  // A Responses reply whose message text is `answer`, citing `citations` in a web search.
  static StubReply grokReply(const JSONValue& answer, const std::vector<std::string>& citations) {
    // Starting from an explicit empty array keeps "sources" an array in the reply even when no
    // citation is given.
    JSONValue sources{JSONValue::Array{}};
    for (const std::string& url : citations) sources.push(JSONValue::object({{"url", url}}));
    // The answer is serialized with text() and placed as a string inside the message, so it is
    // JSON within JSON: the command has to parse the reply first and then the text of its message.
    JSONValue reply = JSONValue::object({
        {"model", "grok-4.7"},
        {"output",
         JSONValue::array({
             JSONValue::object({{"type", "web_search_call"}, {"action", JSONValue::object({{"sources", sources}})}}),
             JSONValue::object({{"type", "message"},
                                {"content", JSONValue::array({JSONValue::object(
                                                {{"type", "output_text"}, {"text", answer.text()}})})}}),
         })},
        {"usage", JSONValue::object({{"input_tokens", 1200}, {"output_tokens", 300}})},
    });
    return StubReply::json(200, reply.text());
  }
};

TEST_F(ResolutionCommands, CheckPrintsTheSuggestionAndChangesNothing) {
  StubHttpServer stub;
  // The replies are served in order, one to each check run. The first carries both a source_url
  // and a different citation, and the expected output shows that source_url is the one printed.
  stub.on("POST", "/v1/responses",
          {grokReply(JSONValue::object({{"status", "yes"},
                                        {"evidence", "The strait reopened on 2 May."},
                                        {"source_url", "https://news.example/strait"}}),
                     {"https://cited.example/1"}),
           // No source_url and no citation: no source line.
           grokReply(JSONValue::object({{"status", "open"}, {"evidence", "Nothing settles it yet."}}), {})});
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  // This has to come before the first check, because the command takes the provider's address from
  // the stored list.
  pointGrokAt(stub.url("/v1"));

  const CliResult first = runWithKey({"check", std::to_string(id)});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(reportLines(first.out),
            (std::vector<std::string>{"  Suggested status: yes", "  Evidence: The strait reopened on 2 May.",
                                      "  Source: https://news.example/strait"}));

  const CliResult second = runWithKey({"check", std::to_string(id)});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(reportLines(second.out),
            (std::vector<std::string>{"  Suggested status: open", "  Evidence: Nothing settles it yet."}));

  // The model was asked to search, with the resolution schema, on the main model.
  const auto requests = stub.requestsTo("POST", "/v1/responses");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-key");
  const JSONValue body = JSONValue::parse(requests[0].body);
  EXPECT_EQ(body["model"].stringValue(), "grok-4.7");
  EXPECT_EQ(body["tools"][0]["type"].stringValue(), "web_search");
  EXPECT_EQ(body["text"]["format"]["name"].stringValue(), "resolution");
  // A missing or non-string content becomes an empty text, in which the search finds nothing, so
  // the expectation fails instead of reading an empty optional.
  EXPECT_NE(body["input"][1]["content"].stringValue().value_or("").find("Will the strait reopen by June?"),
            std::string::npos);

  // Only suggested: the question is still open and unresolved; the gateway kept its ledger.
  const std::optional<Question> after = question(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, QuestionStatus::Open);
  EXPECT_FALSE(after->resolvedAt);
  Store store(dbPath());
  const auto usage = store.db().query("SELECT provider, purpose FROM usage ORDER BY id");
  // Each of the two runs leaves one usage row. The size is asserted because the lines below index
  // into the rows.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].text("provider"), "grok");
  EXPECT_EQ(usage[0].text("purpose"), "resolution");
}

TEST_F(ResolutionCommands, CheckFailures) {
  StubHttpServer stub;
  // The error message in this body must reach the command's error output. The count of one request
  // at the end also shows that a 400 is not sent again.
  stub.on("POST", "/v1/responses", {StubReply::json(400, R"({"error":{"message":"unknown model"}})")});
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  pointGrokAt(stub.url("/v1"));
  const std::string noProvider =
      "Failed: Checking an outcome needs a provider with search tools. Add a Grok, Claude or Gemini key.\n";
  const std::string checkUsage = "usage: drovi-cli check ID\n";
  // The first four cases fail while the operand is read: none given, a leading letter, a fraction,
  // and a number beyond 64 bits (the signed limit is about 9.22e18). The id 404 reads well but
  // matches no question, and the last two differ only in whether the key is set.
  struct Case {
    std::vector<std::string> operands;
    bool withKey;
    std::string err;
  } cases[] = {
      // Operands it cannot read: usage errors with the command's message and usage line.
      {{}, true, "check needs a question id\n" + checkUsage},
      {{"q" + std::to_string(id)}, true, "check needs a question id\n" + checkUsage},
      {{"1.0"}, true, "check needs a question id\n" + checkUsage},
      {{"99999999999999999999"}, true, "check needs a question id\n" + checkUsage},
      {{"404"}, true, "Failed: there is no question 404\n"},
      {{std::to_string(id)}, false, noProvider},
      {{std::to_string(id)}, true, "Failed: 127.0.0.1 returned HTTP 400: unknown model\n"},
  };
  for (const Case& c : cases) {
    // Several cases share one error text, so the first operand is added to tell them apart. The
    // empty check matters because front() on an empty vector is undefined.
    SCOPED_TRACE(c.err + (c.operands.empty() ? "" : c.operands.front()));
    const std::vector<std::string> args = words("check", c.operands);
    const CliResult result = c.withKey ? runWithKey(args) : runOnDb(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  }
  // Only the last case reached the model.
  EXPECT_EQ(stub.requestsTo("POST", "/v1/responses").size(), 1u);
  // One check after the loop is enough, as every case runs on the same database and none may
  // change the question.
  EXPECT_EQ(question(id)->status, QuestionStatus::Open);
}

TEST_F(ResolutionCommands, ScoresRankTheSourcesOnceQuestionsAreResolved) {
  const std::int64_t first = addQuestion("Will the strait reopen by June?");
  const std::int64_t second = addQuestion("Will the talks collapse?");
  {
    // The block ends this Store's lifetime before the commands open the same database.
    Store store(dbPath());
    // ASSERT_GT needs a function returning void, which this lambda is. A failure leaves only the
    // lambda, not the test, so the remaining rows are still inserted.
    const auto forecast = [&](std::int64_t q, const std::string& source, double p) {
      ASSERT_GT(drovi::test::insertForecast(store.db(), drovi::systemClock(), q, "run", source, "m", p, std::nullopt,
                                            std::nullopt, "", ""),
                0);
    };
    // With the first question resolved yes and the second no, the ensemble misses by 0.2 both
    // times: Brier 0.2 squared = 0.040, log ln 0.8 = -0.223. The source with 0.6 on the second
    // question gave the real outcome 0.4, hence 0.6 squared = 0.360 and ln 0.4 = -0.916.
    forecast(first, "ensemble", 0.8);
    forecast(second, "ensemble", 0.2);
    forecast(first, "grok", 0.5);
    forecast(second, "grok", 0.5);
    forecast(first, "a-very-long-source-name", 0.1);
    forecast(second, "m\u00fcnchen", 0.6);
  }
  // Forecasts are already stored here, so the message shows that they count only once their
  // question has an outcome.
  const CliResult before = runOnDb({"scores"});
  ASSERT_EQ(before.exitStatus, 0) << before.err;
  EXPECT_EQ(reportLines(before.out), std::vector<std::string>{"  No resolved questions yet."});

  for (const auto& [id, outcome] : {std::pair{first, "yes"}, std::pair{second, "no"}}) {
    const CliResult resolved = runOnDb({"resolve", std::to_string(id), outcome});
    ASSERT_EQ(resolved.exitStatus, 0) << resolved.err;
  }
  const CliResult after = runOnDb({"scores"});
  ASSERT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(after.err, "");
  // Lowest mean Brier first; names padded or cut to 12 characters (not bytes).
  EXPECT_EQ(reportLines(after.out), (std::vector<std::string>{
                                        "  ensemble     Brier 0.040  log -0.223  weight 1.73  (2 resolved)",
                                        "  grok         Brier 0.250  log -0.693  weight 1.00  (2 resolved)",
                                        "  m\u00fcnchen      Brier 0.360  log -0.916  weight 0.95  (1 resolved)",
                                        "  a-very-long- Brier 0.810  log -2.303  weight 0.91  (1 resolved)",
                                    }));
}

}  // namespace
