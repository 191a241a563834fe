// The store's evidence tables (half-lives, source records), the priors by signal kind and the
// tempo of the spheres.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drovi/database/evidence_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

constexpr TimePoint kEvidenceNow = 1'700'000'000.0;
constexpr double kEvidenceDay = 86'400;

class StoreEvidenceTest : public ::testing::Test {
 protected:
  // A node created `ageDays` before kEvidenceNow, with its stored weight when given.
  void node(const std::string& kind, const std::string& subkind, const std::string& domain, double ageDays,
            double salience, std::optional<double> weight = std::nullopt) {
    store.db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, weight, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,0)",
        {kind, subkind, "n" + std::to_string(++nodes), domain, "k" + std::to_string(nodes), salience, weight,
         kEvidenceNow - ageDays * kEvidenceDay});
  }

  test::TempDir folder;
  Store store{folder.file("evidence.sqlite").string()};
  int nodes = 0;
};

TEST_F(StoreEvidenceTest, HalfLivesAreReadForTheSevenKindsOnly) {
  EXPECT_TRUE(EvidenceStore(store.db()).halfLives().empty());
  EvidenceStore(store.db()).setHalfLife(Nature::Rumour, 2.5);
  EvidenceStore(store.db()).setHalfLife(Nature::Rumour, 4);  // replaces
  store.db().execute("INSERT INTO weight_param(nature, half_life) VALUES('data', 9), ('Data', 1), ('gossip', 1)");
  store.db().execute("INSERT INTO weight_param(nature, half_life) VALUES('forecast', 'soon')");
  EXPECT_EQ(EvidenceStore(store.db()).halfLives(),
            (std::unordered_map<Nature, double>{{Nature::Rumour, 4}, {Nature::Data, 9}, {Nature::Forecast, 0}}));
}

TEST_F(StoreEvidenceTest, SourceRecordsAndThePriorsByKind) {
  store.db().execute("INSERT INTO source_score(name, alpha, beta) VALUES('Wire', 4, 1.5), ('Odd', 'x', 2)");
  EXPECT_EQ(EvidenceStore(store.db()).sourceReliability(),
            (std::map<std::string, EvidenceStore::SourceCounts>{{"Odd", {0, 2}}, {"Wire", {4, 1.5}}}));
  struct Case {
    const char* kind;
    double alpha;
    double beta;
    double expected;
  };
  const Case cases[] = {
      {"market", 4, 1, 0.8},        {"rss", 3, 1, 0.75},  {"harvest", 2.5, 1.5, 0.625}, {"scan", 2.5, 1.5, 0.625},
      {"community", 1, 2, 1.0 / 3}, {"gdelt", 2, 2, 0.5}, {"RSS", 2, 2, 0.5},           {"", 2, 2, 0.5}};
  for (const Case& c : cases) {
    const EvidenceStore::SourceCounts prior = EvidenceStore::priorReliability(c.kind);
    EXPECT_EQ(prior, (EvidenceStore::SourceCounts{c.alpha, c.beta})) << c.kind;
    EXPECT_DOUBLE_EQ(prior.expected(), c.expected) << c.kind;
  }
}

TEST_F(StoreEvidenceTest, TempoSumsWeightedEventsOverTheDayWeekAndMonth) {
  EXPECT_TRUE(EvidenceStore(store.db()).sphereTempo(kEvidenceNow).empty());
  node("event", "current", "conflict", 0.5, 0.4, 0.9);  // weighed: its weight counts
  node("event", "current", "conflict", 1, 0.6);         // exactly one day old: still the last day
  node("event", "current", "conflict", 6, 0.7);
  node("event", "current", "conflict", 20, 1.5);
  node("event", "current", "conflict", 31, 5);      // older than the month
  node("event", "historical", "conflict", 0.1, 5);  // not a current event
  node("entity", "current", "conflict", 0.1, 5);
  node("event", "current", "", 2, 0.3);          // no sphere
  node("event", "current", "markets", 45, 0.8);  // only old events
  const std::map<std::string, EvidenceStore::Tempo> tempo = EvidenceStore(store.db()).sphereTempo(kEvidenceNow);
  ASSERT_EQ(tempo.size(), 3u);
  EXPECT_NEAR(tempo.at("conflict").day, 1.5, 1e-12);
  EXPECT_NEAR(tempo.at("conflict").week, 2.2 / 7, 1e-12);
  EXPECT_NEAR(tempo.at("conflict").month, 3.7 / 30, 1e-12);
  EXPECT_EQ(tempo.at("markets"), (EvidenceStore::Tempo{0, 0, 0}));
  EXPECT_NEAR(tempo.at("").week, 0.3 / 7, 1e-12);
  EXPECT_EQ(tempo.at("").day, 0);

  // Events older than the month are not read: only the month's range of the time index is
  // (and each sphere's first entry in the sphere index). Nor are the month's events sorted by
  // sphere, which on a graph of recent events costs more than reading them.
  std::string plan;
  for (const DeclaredStatement& s : declaredStatements()) {
    if (s.name != "kStoreEvidenceSphereTempo") continue;
    for (const Row& row : store.db().query("EXPLAIN QUERY PLAN " + std::string(s.text), {0.0, 0.0, 0.0})) {
      plan += row.text("detail") + "\n";
    }
  }
  EXPECT_NE(plan.find("INDEX node_event_time (kind=? AND subkind=? AND created_at>?)"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN node"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

  store.db().executeScript("PRAGMA foreign_keys=OFF; DROP TABLE weight_param; DROP TABLE source_score;");
  EXPECT_TRUE(EvidenceStore(store.db()).halfLives().empty());
  EXPECT_TRUE(EvidenceStore(store.db()).sourceReliability().empty());
  EXPECT_THROW(EvidenceStore(store.db()).setHalfLife(Nature::Action, 1), SQLiteError);
}

}  // namespace
}  // namespace drovi
