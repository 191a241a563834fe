// The traces: a run's items recorded, and their credit over resolved panel runs.
#include "drovi/database/trace_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/records/question.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class TraceStoreTest : public ::testing::Test {
 protected:
  void trace(const std::string& runID, std::int64_t questionID, const std::vector<TraceItem>& items) {
    traces_.insertTrace(runID, questionID, items);
  }
  // The stored rows as "run question kind item", in the order stored.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const Row& row : store_.db().query("SELECT run_id, question_id, kind, item_id FROM trace ORDER BY rowid")) {
      out.push_back(row.text(0) + " " + std::to_string(row.int64(1)) + " " + row.text(2) + " " +
                    std::to_string(row.int64(3)));
    }
    return out;
  }

  test::TempDir dir_;
  Store store_{dir_.file("drovi.sqlite").string()};
  TraceStore traces_{store_.db()};
};

// Credits over a small history: three resolved runs used rule 12 (0.8 yes, 0.6 no, 0.9 yes;
// the rule since deleted), a fourth run (0.5 no, another sphere) used a node, a case and a
// resolved question; an open question's run and a run without an ensemble row count for
// nothing.
class StoreCredits : public TraceStoreTest {
 protected:
  StoreCredits() {
    const std::int64_t conflict1 = question("Q1", "conflict · power", "yes");
    const std::int64_t conflict2 = question("Q2", "Conflict · politics", "no");
    const std::int64_t conflict3 = question("Q3", "conflict", "yes");
    const std::int64_t markets = question("Q4", "markets", "no");
    const std::int64_t open = question("Q5", "conflict", "open");
    const std::int64_t resolvedCase = question("An earlier question", "markets", "void");
    nodeID_ = store_.db().insert(
        "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event','current','Tanker "
        "seized','e:t',0,0)");
    caseID_ = store_.db().insert(
        "INSERT INTO reference_case(source, external_id, text, outcome) VALUES('m', '1', 'A past case', 1)");
    run("R1", conflict1, 0.8, {{"rule", 12}});
    run("R2", conflict2, 0.6, {{"rule", 12}});
    run("R3", conflict3, 0.9, {{"rule", 12}});
    run("R4", markets, 0.5, {{"event", nodeID_}, {"case", caseID_}, {"resolved", resolvedCase}});
    run("R5", open, 0.1, {{"rule", 12}});
    trace("R6", conflict1, {{"rule", 12}});  // no ensemble row
    store_.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?, 'R6', 'grok', 0.1, 0)",
        {conflict1});
  }

  std::int64_t question(const std::string& text, const std::string& category, const std::string& status) {
    return store_.db().insert("INSERT INTO question(text, category, status, created_at) VALUES(?,?,?,0)",
                              {text, category, status});
  }
  void run(const std::string& id, std::int64_t questionID, double p, const std::vector<TraceItem>& items) {
    store_.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?,?,'ensemble',?,0)",
        {questionID, id, p});
    store_.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?,?,'claude',0.99,0)",
        {questionID, id});
    trace(id, questionID, items);
  }

  std::int64_t nodeID_ = 0;
  std::int64_t caseID_ = 0;
};

TEST_F(TraceStoreTest, ARunsItemsAreRecordedOnceEachAndAFailureStoresNone) {
  trace("R1", 7, {{"rule", 3}, {"event", 9}, {"rule", 3}});
  trace("R1", 7, {{"event", 9}, {"case", 2}});  // a later call of the same run adds what is new
  trace("R2", 8, {{"rule", 3}});                // the same item in another run is another row
  trace("R3", 8, {});
  EXPECT_EQ(rows(), (std::vector<std::string>{"R1 7 rule 3", "R1 7 event 9", "R1 7 case 2", "R2 8 rule 3"}));

  // A refused row is thrown, and none of the call's rows is stored.
  store_.db().executeScript(
      "CREATE TRIGGER refuse_trace BEFORE INSERT ON trace WHEN NEW.kind = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(trace("R4", 9, {{"rule", 1}, {"bad", 2}}), SQLiteError);
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(store_.db().transactionDepth(), 0);
}

TEST_F(TraceStoreTest, NoResolvedTracedRunGivesNoCredits) {
  trace("RUN-A", 7, {{"event", 1}});
  EXPECT_TRUE(traces_.credits(0, std::nullopt).empty());
}

TEST_F(StoreCredits, LiftIsTheBaselineMinusTheItemsMeanBrier) {
  const double ruleBrier = (0.04 + 0.36 + 0.01) / 3;
  const double baseline = (0.04 + 0.36 + 0.01 + 0.25) / 4;  // each run once
  const std::vector<Credit> credits = traces_.credits(1, std::nullopt);
  ASSERT_EQ(credits.size(), 4u);
  EXPECT_EQ(credits[0].kind, "rule");
  EXPECT_EQ(credits[0].itemID, 12);
  EXPECT_EQ(credits[0].title, "rule 12");  // deleted since
  EXPECT_EQ(credits[0].uses, 3);
  EXPECT_NEAR(credits[0].meanBrier, ruleBrier, 1e-12);
  EXPECT_NEAR(credits[0].lift, baseline - ruleBrier, 1e-12);
  // The fourth run's items tie on lift and keep the grouped order (kind, then item).
  std::vector<std::string> titles;
  for (std::size_t i = 1; i < credits.size(); ++i) {
    EXPECT_NEAR(credits[i].lift, baseline - 0.25, 1e-12);
    titles.push_back(credits[i].title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"A past case", "Tanker seized", "An earlier question"}));

  EXPECT_EQ(traces_.credits(0, std::nullopt).size(), 4u);
  const std::vector<Credit> often = traces_.credits(3, std::nullopt);
  ASSERT_EQ(often.size(), 1u);
  EXPECT_EQ(often[0].itemID, 12);
}

TEST_F(StoreCredits, ASphereRestrictsBaselineAndItems) {
  for (const std::string sphere : {"conflict", "CONFLICT"}) {
    const std::vector<Credit> credits = traces_.credits(1, sphere);
    ASSERT_EQ(credits.size(), 1u) << sphere;
    EXPECT_EQ(credits[0].itemID, 12);
    EXPECT_NEAR(credits[0].lift, 0.0, 1e-12);  // its runs are the sphere's baseline
  }
  const std::vector<Credit> markets = traces_.credits(1, std::string("markets"));
  ASSERT_EQ(markets.size(), 3u);
  EXPECT_NEAR(markets[0].lift, 0.0, 1e-12);
  EXPECT_TRUE(traces_.credits(1, std::string("energy")).empty());
}

}  // namespace
}  // namespace drovi
