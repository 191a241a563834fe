// Evidence classification on an engine with a scripted reading model: batches of 30, newest
// first; which answer entries are applied; failed batches logged and, when all fail, the
// first error thrown; only committed batches counted.
#include "drovi/extraction/evidence_classification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Runs classifyNatures on a real store while a script supplies the model's replies, then checks
// the prompts sent, the count returned and the nature column of the node rows. The constructor
// fills in a nature wherever a seeded row lacks one, so the batches hold just the rows that
// addEvents inserts. Replies and failures must be queued on script_ before the call, in the order
// the batches are asked, because each request takes the next one.
class ClassifyNaturesTest : public test::EngineFixture {
 protected:
  ClassifyNaturesTest() {
    test::saveProviders(engine().registry(), test::onlyOllama());
    // Only this test's events are unclassified.
    store().db().execute("UPDATE node SET nature = 'structural' WHERE nature IS NULL");
  }

  // `count` current events without a kind; ids ascending, so the last one is the newest.
  std::vector<std::int64_t> addEvents(int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // The insert leaves nature out, which is what makes a row count as unclassified. Event 0
      // gets an empty summary for the prompt check below.
      ids.push_back(store().db().insert(
          "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
          "VALUES('event','current',?,?,?,0,0)",
          {"Event " + std::to_string(i), i == 0 ? SQLParam("") : SQLParam("Summary " + std::to_string(i)),
           "event:classify-" + std::to_string(i)}));
    }
    return ids;
  }
  static LLMResponse natures(const std::string& json) {
    LLMResponse r;
    r.json = JSONValue::parse(json);
    return r;
  }
  // An event still without a kind reads back as "", because coalesce replaces the NULL.
  std::string natureOf(std::int64_t id) {
    return store().db().query("SELECT coalesce(nature, '') AS n FROM node WHERE id = ?", {id}).at(0).text("n");
  }
  // Searching from position 0 makes this a prefix match. The log keeps growing within a test, so
  // counts add up over several runs.
  int logged(const std::string& prefix) {
    const std::vector<std::string> lines = logLines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

TEST_F(ClassifyNaturesTest, AsksInBatchesOfThirtyNewestFirst) {
  const std::vector<std::int64_t> ids = addEvents(61);
  // 61 events split into 30, 30 and 1: ids 60 to 31, 30 to 1, and 0. Each reply classifies number
  // 1 of its own batch, hence a count of 3.
  for (int i = 0; i < 3; ++i) script_.answer(natures(R"({"events": [{"index": 1, "nature": "action"}]})"));
  EXPECT_EQ(classifyNatures(engine(), 2000), 3);

  const auto calls = script_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].model, "small:1");
  EXPECT_EQ(calls[0].request.purpose, "classify");
  EXPECT_EQ(calls[0].request.schemaName, "natures");
  EXPECT_EQ(calls[0].request.maxTokens, 4000);
  EXPECT_EQ(calls[0].request.system.size(), 631u);
  // The heading line plus 30 event lines give 31 line feeds; the last batch has the heading and
  // one event.
  EXPECT_EQ(std::count(calls[0].request.prompt.begin(), calls[0].request.prompt.end(), '\n'), 31);
  EXPECT_EQ(std::count(calls[2].request.prompt.begin(), calls[2].request.prompt.end(), '\n'), 2);
  EXPECT_EQ(calls[0].request.prompt.rfind("EVENTS\n[1] Event 60: Summary 60\n", 0), 0u);
  EXPECT_EQ(calls[2].request.prompt, "EVENTS\n[1] Event 0: \n");  // an empty summary
  // The first entry of each batch: the newest event of each run of 30.
  EXPECT_EQ(natureOf(ids[60]), "action");
  EXPECT_EQ(natureOf(ids[30]), "action");
  EXPECT_EQ(natureOf(ids[0]), "action");
  // Number 2 of the first batch: an event the answer leaves out stays unclassified.
  EXPECT_EQ(natureOf(ids[59]), "");
  EXPECT_EQ(logged("Classified the kind of evidence for 3 events"), 1);
}

TEST_F(ClassifyNaturesTest, AppliesOnlyEntriesThatNameAnEventAndAKind) {
  const std::vector<std::int64_t> ids = addEvents(30);  // ids[29] is number 1, ids[0] number 30
  // Number n stands for ids[30 - n]. Numbers 0 and 31 fall outside the batch, and "Action" and
  // "event" are not accepted kinds, so those entries are skipped without failing the batch.
  script_.answer(natures(R"({"events": [
      {"index": "3", "nature": "data"},
      {"index": 0, "nature": "data"},
      {"index": 31, "nature": "data"},
      {"index": 30, "nature": "rumour"},
      {"index": 2, "nature": "Action"},
      {"index": 4, "nature": "event"},
      {"index": 5.7, "nature": "decision"},
      {"index": 6, "nature": "forecast"},
      {"index": 6, "nature": "statement"},
      "not an object"]})"));
  // Counts applied entries, not distinct events: "3", 30, 5.7 and number 6 twice make 5, though
  // four events change.
  EXPECT_EQ(classifyNatures(engine(), 2000), 5);
  EXPECT_EQ(natureOf(ids[27]), "data");
  EXPECT_EQ(natureOf(ids[0]), "rumour");
  EXPECT_EQ(natureOf(ids[28]), "");
  EXPECT_EQ(natureOf(ids[26]), "");
  // 5.7 is cut to 5, not rounded to 6, so it lands on ids[25].
  EXPECT_EQ(natureOf(ids[25]), "decision");
  EXPECT_EQ(natureOf(ids[24]), "statement");  // the later entry stays
}

TEST_F(ClassifyNaturesTest, FailedBatchesAreLoggedAndAllFailingThrowsTheFirst) {
  addEvents(61);
  script_.fail(LLMError::notConfigured("first down"));
  script_.answer(natures(R"({"events": [{"index": 1, "nature": "data"}]})"));
  script_.fail(LLMError::notConfigured("third down"));
  // One batch that succeeds is enough to return normally; its single entry leaves 60 events for
  // the next call.
  EXPECT_EQ(classifyNatures(engine(), 2000), 1);
  EXPECT_EQ(logged("Batch failed: first down"), 1);
  EXPECT_EQ(logged("Batch failed: third down"), 1);

  for (int i = 0; i < 3; ++i) script_.fail(LLMError::notConfigured("down " + std::to_string(i)));
  const std::optional<LLMError> error = llmErrorOf([&] { classifyNatures(engine(), 2000); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "down 0");
  EXPECT_EQ(logged("Batch failed: down"), 2);  // the third batch is empty now: 60 left, two requests
}

TEST_F(ClassifyNaturesTest, RolledBackBatchesDoNotCount) {
  addEvents(31);
  // ABORT undoes just the refused UPDATE. That the first entry's "data" disappears as well shows
  // that a batch is written in one transaction.
  store().db().executeScript(
      "CREATE TRIGGER refuse_nature BEFORE UPDATE OF nature ON node WHEN NEW.nature = 'rumour' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  script_.answer(natures(R"({"events": [{"index": 1, "nature": "data"}, {"index": 2, "nature": "rumour"}]})"));
  script_.answer(natures(R"({"events": [{"index": 1, "nature": "data"}]})"));
  // The first batch of 30 is lost whole, so the count comes from the second batch, which holds the
  // one remaining event.
  EXPECT_EQ(classifyNatures(engine(), 2000), 1);
  EXPECT_EQ(logged("Batch failed: "), 1);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM node WHERE nature = 'data'"), 1);
}

TEST_F(ClassifyNaturesTest, NothingToClassifyAsksNothing) {
  EXPECT_EQ(classifyNatures(engine(), 2000), 0);
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(logged("Classified"), 0);
}

TEST_F(ClassifyNaturesTest, WithoutAProviderNothingIsRead) {
  test::saveProviders(engine().registry(), test::noProviders());
  // Gives the call something to classify, so that the missing provider is what stops it.
  addEvents(2);
  const std::optional<LLMError> error = llmErrorOf([&] { classifyNatures(engine(), 2000); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "No model is available. Start Ollama or add an API key in Settings.");
}

}  // namespace
}  // namespace drovi
