// The extraction run with a scripted reading model: batches in pending order, historical
// notes first, failed batches counted while the run goes on, the errors that end a run, a
// limit of zero or below, and what the end of a run does.
#include "drovi/extraction/extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/extraction_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::occurrences;

// Runs extract() over pending signals with scripted model replies and checks the report, signal
// statuses, log and graph rows. A test adds signals, queues replies in the order the batches will
// ask for them, and calls run(), which passes placing steps whose geocoding merely records its
// arguments; geocodes_ thus shows whether a run reached its end. The report's numbers are, in
// order, signals read, new events, merged events, signals set aside and failed batches. A signal's
// status is 0 while pending, 1 once it has led to an event and 2 when set aside.
class ExtractRunTest : public test::ExtractionFixture {
 protected:
  ExtractRunTest() {
    placing_ = PlacingSteps::standard();
    // Returns 0 in place of geocoding anything. The lambda captures this, so placing_ must not be
    // used after the fixture is gone.
    placing_.geocodeNewPlaces = [this](Engine&, std::int64_t limit, std::int64_t batchSize) {
      geocodes_.push_back({limit, batchSize});
      return std::int64_t{0};
    };
  }

  // `count` ordinary signals, the first one newest, so pending order is insertion order.
  std::vector<std::int64_t> addOrdinary(int count, const std::string& prefix = "Item ") {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      // Each signal is 60 older than the one before: kNow - 60, kNow - 120 and so on.
      // signalNumber_ carries on between calls, so a later group sorts behind an earlier one.
      ids.push_back(addSignal(prefix + std::to_string(i + 1), "", "rss", kNow - 60.0 * (signalNumber_ + 1)));
    }
    return ids;
  }
  // An answer making one story of item 1 of its batch.
  static LLMResponse oneStory(const std::string& title) {
    // The title is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    // Items other than 1 belong to no story and end up set aside.
    return answerWith(
        R"({"stories":[{"items":[1],"title":")" + title +
        R"(","summary":"",)"
        R"("domain":"conflict","salience":0.5,"nature":"action","entities":[],"factors":[],"patterns":[]}]})");
  }

  ExtractReport run(std::int64_t limit, std::int64_t batchSize = 12) {
    return extract(engine(), limit, batchSize, placing_);
  }

  PlacingSteps placing_;
  std::vector<std::pair<std::int64_t, std::int64_t>> geocodes_;
};

TEST_F(ExtractRunTest, HistoricalNotesGoFirstThenOrdinaryBatchesInPendingOrder) {
  const std::vector<std::int64_t> ordinary = addOrdinary(28);
  // Both notes are older than the 28 ordinary signals, which reach back 1680 at most, so it is the
  // tag and not the time that puts them first.
  const std::int64_t noteA = addSignal("Historical: the fall of a dynasty", "A note.", "community", kNow - 5000);
  const std::int64_t noteB = addSignal("Historical: a coup reversed", "A note.", "community", kNow - 6000);
  tagHistorical(noteA);
  tagHistorical(noteB);
  // This reply must be queued first, since the historical batch is asked first. It makes a case of
  // item 1, noteA, and none of noteB.
  script_.answer(
      answerWith(R"({"cases":[{"item":1,"title":"Fall of the dynasty","start_year":1911,"end_year":1912}]})"));
  script_.answer(oneStory("Tanker seized near Hormuz"));
  script_.answer(oneStory("Central bank raises rates"));
  script_.answer(oneStory("Parliament dissolved early"));

  const ExtractReport report = run(30);

  const auto calls = script_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request.schemaName, "historical_cases");
  EXPECT_EQ(calls[0].model, "small:1");
  EXPECT_EQ(occurrences(calls[0].request.prompt, "] Historical: "), 2);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i].request.schemaName, "extraction");
  // 28 ordinary signals in batches of 12 give 12, 12 and 4.
  EXPECT_EQ(occurrences(calls[1].request.prompt, "] Item "), 12);
  EXPECT_EQ(occurrences(calls[2].request.prompt, "] Item "), 12);
  EXPECT_EQ(occurrences(calls[3].request.prompt, "] Item "), 4);
  EXPECT_NE(calls[1].request.prompt.find("[1] Item 1 ("), std::string::npos);
  // Numbering restarts in each prompt: Item 13 is number 1 of the second batch, and Item 28 is
  // number 4 of the third (24 + 4).
  EXPECT_NE(calls[2].request.prompt.find("[1] Item 13 ("), std::string::npos);
  EXPECT_NE(calls[3].request.prompt.find("[4] Item 28 ("), std::string::npos);

  // One case and three stories make 4 events from 30 signals; the other 26 are one note and 11 +
  // 11 + 3 ordinary signals.
  EXPECT_EQ(report, (ExtractReport{30, 4, 0, 26, 0}));
  EXPECT_EQ(status(noteA), 1);
  EXPECT_EQ(status(noteB), 2);
  EXPECT_EQ(status(ordinary[0]), 1);
  EXPECT_EQ(status(ordinary[1]), 2);
  EXPECT_EQ(countOf("SELECT count(*) FROM signal WHERE status = 0"), 0);

  const std::string by = " with Ollama (on this computer) (small:1)";
  const std::vector<std::string> lines = logLines();
  const std::vector<std::string> reading = {"Reading 2 historical cases" + by, "Reading 12 signals" + by,
                                            "Reading 12 signals" + by, "Reading 4 signals" + by};
  std::vector<std::string> seen;
  for (const std::string& line : lines) {
    if (line.rfind("Reading ", 0) == 0) seen.push_back(line);
  }
  EXPECT_EQ(seen, reading);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Graph updated: 4 new events, 0 merged into existing ones, 26 signals set aside");
  // Geocoding runs once per run, not once per batch.
  EXPECT_EQ(geocodes_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{40, 20}}));
  // The run re-weighed: every new current event has a weight row.
  EXPECT_EQ(countOf("SELECT count(*) FROM node n JOIN weight w ON w.node_id = n.id WHERE n.title IN "
                    "('Tanker seized near Hormuz', 'Central bank raises rates', 'Parliament dissolved early')"),
            3);

  // Nothing is left to read: the next run asks nothing.
  EXPECT_EQ(run(30), ExtractReport{});
  EXPECT_EQ(script_.calls().size(), 4u);
}

TEST_F(ExtractRunTest, BatchSizeBelowOneReadsEachGroupAtOnce) {
  addOrdinary(5);
  tagHistorical(addSignal("Historical: one", "", "community", kNow - 9000));
  script_.answer(answerWith(R"({"cases":[]})"));
  script_.answer(answerWith(R"({"stories":[]})"));
  // A batch size of 0 gives one request for the note and one for the five ordinary signals. Empty
  // lists are valid answers, so the six are set aside and no batch counts as failed.
  EXPECT_EQ(run(24, 0), (ExtractReport{6, 0, 0, 6, 0}));
  const auto calls = script_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(occurrences(calls[1].request.prompt, "] Item "), 5);
}

TEST_F(ExtractRunTest, NoLimitOrNothingPendingReadsNothing) {
  // The store reads a negative limit as no limit at all: the run must not.
  const std::vector<std::int64_t> ids = addOrdinary(3);
  for (std::int64_t limit : {0, -1}) {
    EXPECT_EQ(run(limit), ExtractReport{}) << limit;
  }
  // The signals are still pending, so the empty reports came from the limit and not from an empty
  // queue.
  for (std::int64_t id : ids) EXPECT_EQ(status(id), 0);
  // Now the limit is valid but nothing is pending; the run must be just as quiet, without
  // geocoding or a closing log line.
  store().db().execute("UPDATE signal SET status = 2");
  EXPECT_EQ(run(24), ExtractReport{});
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_TRUE(geocodes_.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ExtractRunTest, FailedBatchesAreCountedAndTheRunGoesOn) {
  const std::vector<std::int64_t> ids = addOrdinary(30);
  tagHistorical(addSignal("Historical: a note", "", "community", kNow - 99999));
  script_.fail(LLMError::notConfigured("no model for notes"));  // counts, in a historical batch
  script_.answer(oneStory("Harbour strike spreads"));
  script_.fail(LLMError::http("localhost", 500, "model crashed"));
  script_.answer(oneStory("Election date announced"));

  const ExtractReport report = run(40);
  // The batches hold 1, 12, 12 and 6 signals. The note's and the second ordinary batch fail and
  // are left out of the count, so 12 + 6 = 18 are read, giving 2 events and 16 set aside.
  EXPECT_EQ(report, (ExtractReport{18, 2, 0, 16, 2}));
  EXPECT_EQ(logged("Historical batch failed: no model for notes"), 1);
  // "Historical batch failed: " does not begin with this prefix, so only the ordinary failure
  // counts.
  EXPECT_EQ(logged("Batch failed: "), 1);
  // The failed batch's signals stay pending for the next run.
  EXPECT_EQ(status(ids[12]), 0);
  EXPECT_EQ(status(ids[23]), 0);
  EXPECT_EQ(status(ids[24]), 1);
  EXPECT_EQ(geocodes_.size(), 1u);
  EXPECT_EQ(logged("Graph updated: 2 new events"), 1);
  EXPECT_EQ(countOf("SELECT count(*) FROM node n JOIN weight w ON w.node_id = n.id WHERE n.title IN "
                    "('Harbour strike spreads', 'Election date announced')"),
            2);
}

TEST_F(ExtractRunTest, ErrorsThatEndTheRun) {
  struct Case {
    const char* name;
    LLMError error;
  };
  const Case cases[] = {
      {"over budget", LLMError::overBudget(10, 10)},
      {"not configured in an ordinary batch", LLMError::notConfigured("gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves 18 signals pending, which would otherwise mix into this case's
    // batches.
    store().db().execute("DELETE FROM signal");
    const std::vector<std::int64_t> ids = addOrdinary(30, std::string(c.name) + " ");
    script_.answer(oneStory(std::string(c.name) + " first"));
    script_.fail(c.error);
    // The script's calls add up over the cases, so the check below compares against the number
    // before this run.
    const std::size_t before = script_.calls().size();
    const std::optional<LLMError> error = llmErrorOf([&] { run(30); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), c.error.description());
    EXPECT_EQ(script_.calls().size(), before + 2);  // the third batch is never asked
    EXPECT_EQ(status(ids[0]), 1);                   // the first batch's results stay
    EXPECT_EQ(status(ids[12]), 0);
    // An error that ends the run also skips its closing steps: no summary line and no geocoding.
    EXPECT_EQ(logged("Graph updated: "), 0);
    EXPECT_TRUE(geocodes_.empty());
  }
  // Over budget ends a run in a historical batch too.
  tagHistorical(addSignal("Historical: a note", "", "community", kNow + 10));
  // 18 ordinary signals are still pending from the last case, so the run would have had more to
  // read had it gone on.
  script_.fail(LLMError::overBudget(10, 10));
  EXPECT_TRUE(llmErrorOf([&] { run(30); }).has_value());
  EXPECT_EQ(logged("Reading 12 signals"), 4);  // none more than the two runs above
}

TEST_F(ExtractRunTest, AnAnswerWithoutJSONSetsTheBatchAside) {
  const std::vector<std::int64_t> ids = addOrdinary(3);
  LLMResponse empty;
  empty.text = "I could not find any stories.";
  script_.answer(empty);
  // A reply without JSON is treated as one without stories, not as a failed batch: the signals are
  // set aside and not offered again.
  EXPECT_EQ(run(24), (ExtractReport{3, 0, 0, 3, 0}));
  for (std::int64_t id : ids) EXPECT_EQ(status(id), 2);
}

TEST_F(ExtractRunTest, WithoutAReadingProviderNothingIsRead) {
  test::saveProviders(engine().registry(), test::noProviders());
  const std::int64_t id = addOrdinary(1)[0];
  const std::optional<LLMError> error = llmErrorOf([&] { run(24); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "No model is available to read signals. Start Ollama or add an API key in Settings.");
  // The signal stays pending, so a later run with a provider can still read it.
  EXPECT_EQ(status(id), 0);
}

}  // namespace
}  // namespace drovi
