// End-to-end runs of classify (against a loopback Ollama stub) and credits on a temporary
// database.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

using test::occurrences;

// Each test starts from a first-run database in which 61 events are the only nodes without a
// nature, and from a stub model server that lists one chat model.
class ClassifyCommand : public test::CliSandbox {
 protected:
  ClassifyCommand() {
    useFirstRunDb();
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    Store store(dbPath());
    // Nodes already in the database get a nature before the events go in. Otherwise they would
    // join the requests and upset the counts of 61 events and 3 requests.
    store.db().execute("UPDATE node SET nature = 'structural' WHERE nature IS NULL");
    // 61 is two full requests of 30 and one event over. Every row has created_at 0, so newest
    // first here means last inserted first.
    for (int i = 0; i < 61; ++i) {
      store.db().execute(
          "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
          "VALUES('event','current',?,'',?,0,0)",
          {"Event " + std::to_string(i), "event:cli-classify-" + std::to_string(i)});
    }
  }

  // Every event of a request is an action.
  static StubReply allActions(const StubRequest& request) {
    // Counts the numbered lines such as "[1] Event 60: " in the raw body and answers with one
    // entry per line, indexed from 1. The last request holds one event, so its answer has the
    // single index 1.
    const int events = occurrences(request.body, "] Event ");
    JSONValue::Array entries;
    for (int i = 1; i <= events; ++i) entries.push_back(JSONValue::object({{"index", i}, {"nature", "action"}}));
    const std::string answer = JSONValue::object({{"events", JSONValue(entries)}}).text();
    return test::ollamaChatReply(answer, 300, 60);
  }

  CliResult classify() const { return runOnDb({"classify"}, {{"DROVI_OLLAMA_URL", ollama_.baseURL()}}); }

  StubHttpServer ollama_;
};

TEST_F(ClassifyCommand, ClassifiesInRequestsOfThirtyNewestFirst) {
  ollama_.onRequest("POST", "/api/chat", allActions);
  const CliResult result = classify();
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  // The line break at the front of the pattern makes the summary a line of its own, indented by
  // two blanks.
  EXPECT_NE(result.out.find("\n  61 events classified\n"), std::string::npos) << result.out;
  const std::vector<StubRequest> requests = ollama_.requestsTo("POST", "/api/chat");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(occurrences(requests[0].body, "] Event "), 30);
  EXPECT_EQ(occurrences(requests[1].body, "] Event "), 30);
  EXPECT_EQ(occurrences(requests[2].body, "] Event "), 1);
  // Numbering starts again at 1 in each request: Event 60 opens the first, and Event 0 is alone in
  // the third.
  EXPECT_NE(requests[0].body.find("[1] Event 60: "), std::string::npos);
  EXPECT_NE(requests[2].body.find("[1] Event 0: "), std::string::npos);
  Store store(dbPath());
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM node WHERE title LIKE 'Event %' AND nature = 'action'"), 61);
}

TEST_F(ClassifyCommand, EveryBatchFailingLogsEachAndFails) {
  // A refusal the client does not retry, so the test waits for no back-off.
  ollama_.on("POST", "/api/chat", {StubReply::json(400, R"({"error":"model is down"})")});
  const CliResult result = classify();
  EXPECT_EQ(result.exitStatus, 1);
  // Three batches are three failure lines, so a failed batch does not stop the ones after it.
  EXPECT_EQ(occurrences(result.out, "  · Batch failed: "), 3) << result.out;
  // A match at position 0 means the error output starts with this text.
  EXPECT_EQ(result.err.rfind("Failed: ", 0), 0u) << result.err;
  EXPECT_EQ(result.out.find("events classified"), std::string::npos);
}

class CreditsCommand : public test::CliSandbox {
 protected:
  CreditsCommand() { useFirstRunDb(); }
};

TEST_F(CreditsCommand, EmptyThenBestLiftFirstAtMostThirty) {
  CliResult result = runOnDb({"credits"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("  Nothing to credit yet: no forecast question has been resolved.\n"), std::string::npos)
      << result.out;
  {
    // The inner block closes this connection before the command runs again.
    Store store(dbPath());
    const std::int64_t q =
        store.db().insert("INSERT INTO question(text, status, created_at) VALUES('Resolved', 'yes', 0)");
    store.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?, 'R1', 'ensemble', 0.8, "
        "0)",
        {q});
    std::vector<TraceItem> items;
    // One item more than the 30 lines the report may show, with ids 1001 to 1031.
    for (int i = 1; i <= 31; ++i) items.push_back({"rule", 1000 + i});
    for (const TraceItem& item : items) {
      store.db().execute("INSERT INTO trace(run_id, question_id, kind, item_id) VALUES('R1', ?, ?, ?)",
                         {q, item.kind, item.id});
    }
  }
  result = runOnDb({"credits"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // "rule 10" is the common start of the labels rule 1001 to rule 1031, so the count holds
  // whichever item is left out.
  EXPECT_EQ(occurrences(result.out, "  +0.000  1x  [rule] rule 10"), 30) << result.out;
}

}  // namespace
}  // namespace drovi
