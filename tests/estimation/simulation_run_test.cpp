// The simulation run on an engine: who takes part, what lands in sim_prob, the result kept on
// the engine, and a transaction that cannot run.
#include "drovi/estimation/simulation_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class SimulationRunTest : public test::EngineFixture {
 protected:
  SimulationRunTest() {
    editSettings([](EngineSettings& s) { s.simulationRuns = 1600; });
  }

  std::int64_t add(const std::string& text, std::optional<double> market, std::optional<double> prob = std::nullopt) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    q.marketProb = market;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    if (prob) QuestionStore(store().db(), systemClock()).setQuestionProbability(id, *prob);
    return id;
  }

  void link(std::int64_t a, std::int64_t b) {
    CrossImpact c;
    c.a = a;
    c.b = b;
    c.pGivenA = 0.9;
    c.pGivenNotA = 0.2;
    c.confidence = 1;
    ForecastStore(store().db(), systemClock()).upsertCrossImpact(c);
  }

  bool logged(const std::string& prefix) {
    const std::vector<std::string> lines = logLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

TEST_F(SimulationRunTest, NeedsTwoQuestionsWithAProbabilityAndChangesNothingWithout) {
  EXPECT_EQ(engine().lastSimulation(), nullptr);  // nothing has run yet
  const auto earlier = std::make_shared<const SimulationResult>();
  engine().setLastSimulation(earlier);
  add("Only this one has a price", 0.4);
  add("No probability at all", std::nullopt);
  EXPECT_EQ(simulate(engine()).result, nullptr);
  EXPECT_EQ(engine().lastSimulation(), earlier);
  EXPECT_FALSE(logged("Simulated"));
}

TEST_F(SimulationRunTest, WritesSimulatedProbabilitiesOfLinkedQuestionsOnly) {
  const std::int64_t a = add("A", 0.3);
  const std::int64_t b = add("B", std::nullopt, 0.6);  // its own probability
  const std::int64_t c = add("C", 0.5, 0.8);           // its own probability before the market's
  const std::int64_t none = add("No probability", std::nullopt);
  const std::int64_t resolved = add("Resolved", 0.5);
  link(a, b);
  link(resolved, c);  // a pair with a question that is not open does not count
  QuestionStore(store().db(), systemClock()).setSimulatedProbability(c, 0.11);
  QuestionStore(store().db(), systemClock()).setSimulatedProbability(resolved, 0.22);
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(resolved, QuestionStatus::Yes));

  const SimulationRun run = simulate(engine());
  EXPECT_EQ(run.notStored, "");
  const std::shared_ptr<const SimulationResult>& result = run.result;
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(engine().lastSimulation(), result);
  EXPECT_EQ(result->runs, 1600);
  std::vector<std::int64_t> ids = result->ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b, c}));
  EXPECT_NEAR(*result->adjustedProbability(c), 0.8, 0.05);

  QuestionStore questions(store().db(), systemClock());
  EXPECT_EQ(questions.question(a)->simProb, result->adjustedProbability(a));
  EXPECT_EQ(questions.question(b)->simProb, result->adjustedProbability(b));
  EXPECT_EQ(questions.question(c)->simProb, std::nullopt);  // in the model, but unlinked
  EXPECT_EQ(questions.question(none)->simProb, std::nullopt);
  EXPECT_EQ(questions.question(resolved)->simProb, 0.22);  // outside the model: kept
  EXPECT_TRUE(logged("Simulated 1600 joint futures of 3 questions in "));

  // Unchanged questions, pairs and settings: the same values again.
  const std::shared_ptr<const SimulationResult> again = simulate(engine()).result;
  EXPECT_EQ(*again, *result);
  EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(a)->simProb, result->adjustedProbability(a));
}

TEST_F(SimulationRunTest, AStoreThatCannotBeWrittenIsLoggedAndTheResultStillStands) {
  const std::int64_t a = add("A", 0.3);
  const std::int64_t b = add("B", 0.6);
  link(a, b);
  // Another connection holds the write lock for the whole run: the transaction waits out its
  // busy time-out (none here, so that the test does not sit it out) and fails.
  store().db().execute("PRAGMA busy_timeout = 0");
  SQLiteDB holder(dir_.file("drovi.sqlite").string());
  holder.execute("BEGIN IMMEDIATE");
  const SimulationRun run = simulate(engine());
  holder.execute("ROLLBACK");
  const std::shared_ptr<const SimulationResult>& result = run.result;
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(run.notStored, "SQLite error 5: database is locked");
  EXPECT_EQ(engine().lastSimulation(), result);
  EXPECT_TRUE(logged("Simulated probabilities not stored: SQLite error 5: database is locked")) << logLines().size();
  EXPECT_TRUE(logged("Simulated 1600 joint futures of 2 questions in "));
  EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(a)->simProb, std::nullopt);
}

}  // namespace
}  // namespace drovi
