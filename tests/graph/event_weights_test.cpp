// The weighing of events on an engine over a temporary database (the seed graph removed):
// origins, kinds, the eight factors as stored, the reuse of what is fixed at the first
// weighing, the crediting of first reporters (also by two passes at once), and a pass whose
// writes fail.
#include "drovi/graph/event_weights.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/weighing_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/clock.h"
#include "drovi/records/market_snapshot.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

constexpr double kWeighDay = 86'400;

// A pass as the engine runs it at start: its store, clock, log and vector index.
std::int64_t reweigh(Engine& engine) { return engine.reweigh(); }

TEST(OriginTest, ReportsComeDownToTheirIndependentOutlet) {
  struct Case {
    const char* kind;
    const char* name;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"scan", "Scan desk", "Troops moved. Source: https://news.Example.com/world/1", "example.com"},
      {"harvest", "Sentrel: Conflict", "Source: https://a.b.example.org", "example.org"},
      {"community", "Forum", "Posted. Source: http://blog.example.net/post", "example.net"},
      // The https marker goes first even where an http one comes earlier.
      {"scan", "Desk", "Source: http://first.org/x and Source: https://www.second.com/y", "second.com"},
      {"scan", "Desk", "Source: https://wire.example.org and more", "example.org"},
      // Only "/" and a space end the host; a line break does not.
      {"scan", "Desk", "Source: https://one.example\nnext.org/page", "example\nnext.org"},
      {"scan", "Desk", "Source: https://..example..com/", "example.com"},
      // Fewer than two labels, no marker, or a kind that names no outlet: the source name.
      {"scan", "Scan Desk", "Source: https://localhost/x", "scan desk"},
      {"harvest", "Sentrel: Conflict", "Source: https:///path", "sentrel: conflict"},
      {"community", "Reddit r/worldnews", "No marker here. Source:  https://spaced.example.com/", "reddit r/worldnews"},
      {"community", "Forum", "source: https://lower.example.com/", "forum"},
      {"rss", "Reuters World", "Source: https://www.reuters.com/x", "reuters world"},
      {"gdelt", "GDELT: Ukraine", "", "gdelt: ukraine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin(c.kind, c.name, c.body), c.expected) << c.kind << " | " << c.body;
  }
}

class EventWeightsTest : public test::EngineFixture {
 protected:
  EventWeightsTest() {
    // The seed graph goes; each test builds its own.
    store().db().execute("DELETE FROM node");
  }

  // A current event created `ageDays` before now.
  std::int64_t event(const std::string& title, double ageDays, std::optional<std::string> nature = std::nullopt,
                     double salience = 0.5) {
    const std::int64_t id =
        NodeStore(store().db(), systemClock())
            .upsert(NodeKind::Event, "current", title, "", "", std::nullopt, std::nullopt, std::nullopt, salience)
            .id;
    store().db().execute("UPDATE node SET created_at = ?, nature = ? WHERE id = ?",
                         {kNow - ageDays * kWeighDay, nature, id});
    return id;
  }
  std::int64_t entity(const std::string& name) {
    return NodeStore(store().db(), systemClock())
        .upsert(NodeKind::Entity, "", name, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
        .id;
  }
  void involves(std::int64_t event, std::int64_t entity) {
    NodeStore(store().db(), systemClock()).upsertEdge(event, entity, "involves", 1, 1, "test", "", EdgeMerge::Replace);
  }
  // A signal of `kind` from `name` read into `event`, published `ageDays` before now.
  void report(std::int64_t event, const std::string& kind, const std::string& name, double ageDays,
              const std::string& body = "") {
    const std::string url = "https://signals.test/" + std::to_string(++signals_);
    SignalStore(store().db(), systemClock())
        .insertSignals({{kind, name, url, "headline " + url, body, kNow - ageDays * kWeighDay}});
    SignalStore(store().db(), systemClock())
        .markSignals({store().db().scalarInt("SELECT id FROM signal WHERE url = ?", {url})}, 1, event);
  }
  std::int64_t question(std::optional<double> prob, std::optional<double> market, const std::vector<float>& vector) {
    const std::int64_t id =
        QuestionStore(store().db(), engine().clock())
            .upsertQuestion({"Question " + std::to_string(++questions_), "", std::nullopt, "", "user", "", "", market})
            .id;
    if (prob) QuestionStore(store().db(), engine().clock()).setQuestionProbability(id, *prob);
    QuestionStore(store().db(), engine().clock()).setQuestionEmbedding(id, vector);
    return id;
  }

  Significance weight(std::int64_t id) {
    const std::optional<Significance> s = WeighingStore(store().db()).significance(id);
    EXPECT_TRUE(s) << "no weight row for " << id;
    return s.value_or(Significance{});
  }
  std::optional<EvidenceStore::SourceCounts> record(const std::string& name) {
    const auto records = EvidenceStore(store().db()).sourceReliability();
    const auto found = records.find(name);
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  std::int64_t credited(std::int64_t id) {
    return store().db().scalarInt("SELECT credited FROM weight WHERE node_id = ?", {id});
  }
  std::int64_t count(const char* table) { return store().db().scalarInt(std::string("SELECT count(*) FROM ") + table); }

  // A unit vector of `dimension` at similarity `similarity` with the first axis.
  static std::vector<float> along(double similarity, std::size_t dimension = 4, std::size_t other = 1) {
    std::vector<float> v(dimension, 0.0f);
    v[0] = static_cast<float>(similarity);
    v[other] = static_cast<float>(std::sqrt(1 - similarity * similarity));
    return v;
  }

  int signals_ = 0;
  int questions_ = 0;
};

TEST_F(EventWeightsTest, WithoutCurrentEventsNothingIsWritten) {
  NodeStore(store().db(), systemClock())
      .upsert(NodeKind::Event, "historical", "Long ago", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5);
  EXPECT_EQ(reweigh(engine()), 0);
  EXPECT_EQ(count("weight"), 0);
  EXPECT_EQ(count("weight_param"), 0);  // not even the default half-lives
}

TEST_F(EventWeightsTest, AnEventWithoutSignalsTakesTheNeutralFactors) {
  const std::int64_t id = event("Quiet", 14, std::nullopt, 0.8);
  EXPECT_EQ(reweigh(engine()), 1);
  const Significance s = weight(id);
  // Fields: nodeID, nature, base, cost, decay, reliability, independence, surprise,
  // consequence, centrality, confirmation, origins, ageDays.
  EXPECT_EQ(s, (Significance{id, Nature::Statement, 0.8, 0.55, 0.25, 0.5, 0.6, 1.0, 1.0, 0.95, 1.0, 1, 14}));
  EXPECT_DOUBLE_EQ(store().db().scalarDouble("SELECT weight FROM node WHERE id = ?", {id}), s.effective());
  EXPECT_DOUBLE_EQ(store().db().scalarDouble("SELECT effective FROM weight WHERE node_id = ?", {id}), s.effective());
  EXPECT_EQ(credited(id), 0);
  // Every kind got its default half-life.
  EXPECT_EQ(count("weight_param"), 7);
  EXPECT_DOUBLE_EQ(EvidenceStore(store().db()).halfLives().at(Nature::Structural), 1500);
}

TEST_F(EventWeightsTest, ARowIsRewrittenOnlyWhenItsWeightMoves) {
  const std::int64_t id = event("Ageing", 2, "statement");
  report(id, "rss", "Wire", 2);
  const auto updated = [&] { return store().db().scalarDouble("SELECT updated FROM weight WHERE node_id = ?", {id}); };
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow);
  const double first = weight(id).effective();

  // A minute later the weight has moved by far less than 0.1 %: nothing is written.
  clock_.advance(60);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow);
  // A day later it has: the row and the node are written again.
  clock_.advance(kWeighDay);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow + 60 + kWeighDay);
  EXPECT_NEAR(weight(id).effective(), first * std::pow(2.0, -1.0 / 7), 1e-4);
  EXPECT_DOUBLE_EQ(store().db().scalarDouble("SELECT weight FROM node WHERE id = ?", {id}), weight(id).effective());

  // Any other change is written at once: the salience, or a node weight set elsewhere.
  clock_.advance(1);
  store().db().execute("UPDATE node SET salience = 0.5000001 WHERE id = ?", {id});
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(id).base, 0.5000001);
  clock_.advance(1);
  store().db().execute("UPDATE node SET weight = NULL WHERE id = ?", {id});
  reweigh(engine());
  EXPECT_DOUBLE_EQ(store().db().scalarDouble("SELECT weight FROM node WHERE id = ?", {id}), weight(id).effective());
  EXPECT_DOUBLE_EQ(updated(), kNow + 62 + kWeighDay);
}

// A credit moves a source's record of some hundred reports by far less than the tolerance:
// its events' rows are kept until the credits add up to more.
TEST_F(EventWeightsTest, ASourcesRecordMovingWithinTheToleranceRewritesItsEventsOnlyOnceItAddsUp) {
  const std::int64_t id = event("Reported", 2, "statement");
  report(id, "rss", "Wire", 2);
  const auto setRecord = [&](double alpha, double beta) {
    store().db().execute("INSERT OR REPLACE INTO source_score(name, alpha, beta) VALUES('Wire', ?, ?)", {alpha, beta});
  };
  const auto updated = [&] { return store().db().scalarDouble("SELECT updated FROM weight WHERE node_id = ?", {id}); };
  const auto nodeWeight = [&] { return store().db().scalarDouble("SELECT weight FROM node WHERE id = ?", {id}); };
  setRecord(600, 200);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(id).reliability, 0.75);
  const double first = nodeWeight();

  // Half an unconfirmed count: the weight moves by under 0.04 %. Nothing is written, and the
  // kept row stays within the tolerance of the weight the new record gives.
  clock_.advance(1);
  setRecord(600, 200.5);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow);
  EXPECT_DOUBLE_EQ(weight(id).reliability, 0.75);
  EXPECT_DOUBLE_EQ(nodeWeight(), first);
  const double now = first * (600.0 / 800.5 + 0.5) / 1.25;
  EXPECT_LT(std::abs(first - now), 1e-3 * now);

  // Six more halves: 0.2 % together. The row and the node weight are written with the record.
  clock_.advance(1);
  setRecord(600, 203.5);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow + 2);
  EXPECT_DOUBLE_EQ(weight(id).reliability, 600.0 / 803.5);
  EXPECT_DOUBLE_EQ(nodeWeight(), weight(id).effective());
  EXPECT_LT(nodeWeight(), first * 0.998);

  // Any other factor's change is written however small: the record and the salience together.
  clock_.advance(1);
  setRecord(600, 203.6);
  store().db().execute("UPDATE node SET salience = 0.5000001 WHERE id = ?", {id});
  reweigh(engine());
  EXPECT_DOUBLE_EQ(updated(), kNow + 3);
  EXPECT_DOUBLE_EQ(weight(id).reliability, 600.0 / 803.6);
}

TEST_F(EventWeightsTest, AKindWithoutAStoredOneIsInferredFromTheReports) {
  struct Case {
    const char* name;
    std::optional<std::string> nature;
    std::vector<std::string> kinds;
    Nature expected;
  };
  const std::vector<Case> cases = {
      {"all community", std::nullopt, {"community", "community"}, Nature::Rumour},
      {"one market among others", std::nullopt, {"rss", "market", "community"}, Nature::Data},
      {"rss only", std::nullopt, {"rss"}, Nature::Statement},
      {"no reports", std::nullopt, {}, Nature::Statement},
      {"own kind", "decision", {"community"}, Nature::Decision},
      {"own kind not a raw value", "Action", {"market"}, Nature::Data},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(event(c.name, 1, c.nature));
    for (const std::string& kind : c.kinds) report(ids.back(), kind, kind + " source", 1);
  }
  reweigh(engine());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Significance s = weight(ids[i]);
    EXPECT_EQ(s.nature, cases[i].expected);
    EXPECT_DOUBLE_EQ(s.cost, cost(cases[i].expected));
    // The inferred kind goes into the weight row only.
    EXPECT_EQ(store().db().query("SELECT nature FROM node WHERE id = ?", {ids[i]}).front().optText("nature"),
              cases[i].nature);
  }
}

TEST_F(EventWeightsTest, ReliabilityCorroborationAndAgeComeFromTheReports) {
  store().db().execute("INSERT INTO source_score(name, alpha, beta) VALUES('Reuters', 9, 1)");
  const std::int64_t id = event("Reported", 10, "action");
  report(id, "rss", "Reuters", 6);
  report(id, "rss", "Reuters", 2);  // a source that reported twice counts twice
  report(id, "gdelt", "GDELT: Ukraine", 4);
  report(id, "scan", "Scan desk", 8, "Source: https://www.reuters.com/a");
  reweigh(engine());
  const Significance s = weight(id);
  // Reuters 0.9 twice (its record), the GDELT query's prior 0.5, and the scan desk's record
  // as this pass leaves it: the first reporter, confirmed by the others, from the scan prior
  // (2.5, 1.5) plus one confirmation, 0.7.
  EXPECT_NEAR(s.reliability, (0.9 + 0.9 + 0.5 + 0.7) / 4, 1e-12);
  // Origins: "reuters" (by name), "gdelt: ukraine" and "reuters.com" (by host); three kinds.
  EXPECT_EQ(s.origins, 3);
  EXPECT_NEAR(s.independence, 1.125 + 0.1, 1e-12);
  // Age from the latest report, decay by the action's half-life of 30 days.
  EXPECT_NEAR(s.ageDays, 2, 1e-9);
  EXPECT_NEAR(s.decay, std::pow(2.0, -2.0 / 30), 1e-12);
}

TEST_F(EventWeightsTest, StoredHalfLivesApplyWithAFloorOfOneTenthOfADay) {
  EvidenceStore(store().db()).setHalfLife(Nature::Rumour, 0);
  EvidenceStore(store().db()).setHalfLife(Nature::Data, 2);
  store().db().execute("INSERT INTO weight_param(nature, half_life) VALUES('gossip', 1)");
  const std::int64_t rumour = event("Rumour", 0.05, "rumour");
  const std::int64_t data = event("Data", 4, "data");
  reweigh(engine());
  EXPECT_NEAR(weight(rumour).decay, std::pow(2.0, -0.5), 1e-12);  // 0.05 days over 0.1
  EXPECT_NEAR(weight(data).decay, 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(EvidenceStore(store().db()).halfLives().at(Nature::Data), 2);  // kept, not reset to the default
  EXPECT_EQ(count("weight_param"), 8);                                            // seven kinds and the unknown row
}

TEST_F(EventWeightsTest, CentralityFollowsTheActorsDegree) {
  const std::int64_t hub = entity("Hub");
  const std::int64_t edge = entity("Edge");
  const std::int64_t central = event("Central", 1);
  const std::int64_t peripheral = event("Peripheral", 1);
  const std::int64_t mixed = event("Mixed", 1);
  const std::int64_t alone = event("Alone", 1);
  involves(central, hub);
  involves(peripheral, edge);
  involves(mixed, hub);
  involves(mixed, edge);
  // The hub's degree is 3 (the largest), the edge's 2.
  const std::int64_t old =
      NodeStore(store().db(), systemClock())
          .upsert(NodeKind::Event, "historical", "Old", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
          .id;
  involves(old, hub);
  reweigh(engine());
  const double norm = std::log(4.0);
  EXPECT_NEAR(weight(central).centrality, 1.2, 1e-12);
  EXPECT_NEAR(weight(peripheral).centrality, std::log(3.0) / norm * 0.35 + 0.85, 1e-12);
  EXPECT_NEAR(weight(mixed).centrality, (std::log(4.0) + std::log(3.0)) / 2 / norm * 0.35 + 0.85, 1e-12);
  EXPECT_DOUBLE_EQ(weight(alone).centrality, 0.95);
}

// A basket series whose last daily move is a fall of about -2.7 standard deviations.
std::vector<SeriesPoint> fallingSeries(TimePoint end) {
  std::vector<SeriesPoint> points;
  double value = 100;
  for (int i = 0; i < 40; ++i) {
    value *= i % 2 == 0 ? 1.01 : 0.99;
    points.push_back({end - (40 - i) * kWeighDay, value});
  }
  points.push_back({end, value * (1 - 0.027)});
  return points;
}

TEST_F(EventWeightsTest, MarketConfirmationIsFixedAtTheFirstWeighing) {
  const std::vector<SeriesPoint> points = fallingSeries(kNow);
  const std::optional<SeriesSnapshot> snapshot = MarketData::snapshot("^GSPC", "S&P 500", points);
  ASSERT_TRUE(snapshot);
  ASSERT_LE(snapshot->zScore, -2.0);
  SeriesStore(store().db()).saveSeries("^GSPC", "S&P 500", points);
  SeriesStore(store().db()).saveSeries("WATCH", "Not in the basket", fallingSeries(kNow));

  const std::int64_t young = event("Young", 1);
  const std::int64_t old = event("Old", 3);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(young).confirmation, 1.15);
  EXPECT_DOUBLE_EQ(weight(old).confirmation, 1.0);

  // The move is gone: the young event keeps its confirmation, a new one gets none.
  store().db().execute("DELETE FROM series_point WHERE symbol = '^GSPC'");
  const std::int64_t later = event("Later", 0.5);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(young).confirmation, 1.15);
  EXPECT_DOUBLE_EQ(weight(later).confirmation, 1.0);
  // Only the basket counts: a large move of a watchlist series confirms nothing.
  store().db().execute("UPDATE weight SET confirmation = 0 WHERE node_id = ?", {young});
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(young).confirmation, 1.0);
}

TEST_F(EventWeightsTest, SurpriseIsJudgedAgainstTheNearestEarlierEventOnce) {
  const std::int64_t first = event("First", 3);
  const std::int64_t second = event("Second", 2);
  NodeStore(store().db(), systemClock()).setEmbedding(first, along(1.0));
  NodeStore(store().db(), systemClock()).setEmbedding(second, along(0.8));
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(first).surprise, 1.0);  // its only neighbour came later
  EXPECT_NEAR(weight(second).surprise, 0.65, 1e-6);

  // A stored surprise stays when the graph changes; a stored 0 is worked out again.
  NodeStore(store().db(), systemClock()).setEmbedding(first, along(0.3, 4, 2));
  reweigh(engine());
  EXPECT_NEAR(weight(second).surprise, 0.65, 1e-6);
  store().db().execute("UPDATE weight SET surprise = 0 WHERE node_id = ?", {second});
  reweigh(engine());
  EXPECT_NEAR(weight(second).surprise, 1.45 - 0.8 * 0.3, 1e-6);
}

TEST_F(EventWeightsTest, SurpriseLooksOnlyAmongTheSixNearest) {
  // An earlier event at similarity 0.5, and six later ones closer than it: none of the six
  // nearest came before, so the event counts as unlike anything known.
  const std::int64_t earlier = event("Earlier", 9);
  const std::int64_t probe = event("Probe", 8);
  NodeStore(store().db(), systemClock()).setEmbedding(earlier, along(0.5, 8, 1));
  NodeStore(store().db(), systemClock()).setEmbedding(probe, along(1.0, 8, 1));
  for (int i = 0; i < 6; ++i) {
    const std::int64_t later = event("Later " + std::to_string(i), 1);
    NodeStore(store().db(), systemClock()).setEmbedding(later, along(0.9 - 0.01 * i, 8, 2 + i));
  }
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(probe).surprise, 1.0);
  // With one of the six gone, the earlier event is among the nearest.
  store().db().execute("DELETE FROM weight");
  store().db().execute(
      "UPDATE node_vector SET embedding = NULL WHERE node_id = (SELECT id FROM node WHERE title = 'Later 5')");
  reweigh(engine());
  EXPECT_NEAR(weight(probe).surprise, 0.95, 1e-6);
}

// A graph larger than the block of vectors a pass reads at once (a few thousand events): the
// neighbours of new events and every event's consequence are worked out across the blocks'
// boundary as over one matrix.
TEST_F(EventWeightsTest, NeighboursAndConsequenceSpanEveryEventOfALargeGraph) {
  constexpr int kOld = 4200;
  // Exact products: every component a small multiple of a power of two.
  const std::vector<float> axis = {1, 0, 0, 0};
  const std::vector<float> half = {0.5f, 0.5f, 0, 0};
  const std::vector<float> background = {0, 0, 1, 0};
  question(0.5, std::nullopt, {0, 0, 0.5f, 0});  // weight 1; only the background bears on it
  std::int64_t tieEarlier = 0;
  store().db().transaction([&] {
    tieEarlier = event("Earlier at one half", 5);
    NodeStore(store().db(), systemClock()).setEmbedding(tieEarlier, half);
    for (int i = 0; i < kOld; ++i) {
      const std::int64_t id = event("Background " + std::to_string(i), 4);
      NodeStore(store().db(), systemClock()).setEmbedding(id, background);
    }
  });
  reweigh(engine());
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM weight WHERE abs(consequence - 1.05) < 1e-9"), kOld);

  // The probe's six nearest: five later copies of itself, then a tie at one half between the
  // earliest event (read in the first block) and a later one (read in the last): the earlier
  // read wins, so the probe has an earlier event among its nearest.
  const std::int64_t probe = event("Probe", 1);
  NodeStore(store().db(), systemClock()).setEmbedding(probe, axis);
  std::vector<std::int64_t> copies;
  for (int i = 0; i < 5; ++i) {
    copies.push_back(event("Copy " + std::to_string(i), 0.5));
    NodeStore(store().db(), systemClock()).setEmbedding(copies.back(), axis);
  }
  const std::int64_t tieLater = event("Later at one half", 0.5);
  NodeStore(store().db(), systemClock()).setEmbedding(tieLater, half);
  // As after a change of the open questions: every consequence is worked out again.
  store().db().execute("DELETE FROM kv WHERE key = 'weights.basis'");
  reweigh(engine());
  EXPECT_NEAR(weight(probe).surprise, Significance::novelty(0.5), 1e-12);
  // Every copy finds the probe (earlier, similarity 1) among its nearest.
  for (const std::int64_t copy : copies) EXPECT_NEAR(weight(copy).surprise, Significance::novelty(1.0), 1e-12);
  // The later tie's nearest earlier events are all at one half.
  EXPECT_NEAR(weight(tieLater).surprise, Significance::novelty(0.5), 1e-12);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM weight WHERE abs(consequence - 1.05) < 1e-9"), kOld);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM weight WHERE consequence = 1.0"), 8);
}

TEST_F(EventWeightsTest, ConsequenceAddsTheThreeLargestContributionsUpToOneAndAHalf) {
  struct Case {
    const char* name;
    std::vector<double> similarities;  // of questions at p = 0.5 (weight 1)
    double expected;
  };
  const Case cases[] = {
      {"one close question", {0.95}, 1.5},
      {"four contributing 0.3 each", {0.75, 0.75, 0.75, 0.75}, 1.5},
      {"the three largest of four", {0.55, 0.6, 0.5, 0.65}, 1.0 + 0.2 + 0.15 + 0.1},
      {"below the threshold", {0.45, 0.2, -0.9}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store().db().execute("DELETE FROM question");
    store().db().execute("DELETE FROM node");
    const std::int64_t id = event("Bearing", 1);
    NodeStore(store().db(), systemClock()).setEmbedding(id, along(1.0));
    for (double similarity : c.similarities) question(std::nullopt, std::nullopt, along(similarity));
    reweigh(engine());
    EXPECT_NEAR(weight(id).consequence, c.expected, 1e-6);
  }
}

TEST_F(EventWeightsTest, ConsequenceWeighsQuestionsByTheirUncertainty) {
  const std::int64_t id = event("Bearing", 1);
  const std::int64_t unembedded = event("No vector", 1);
  NodeStore(store().db(), systemClock()).setEmbedding(id, along(1.0));
  question(0.9, 0.5, along(0.95));                        // its own probability first: weight 0.36
  question(std::nullopt, 0.2, along(0.85));               // the market's: weight 0.64
  question(std::nullopt, std::nullopt, {1, 0, 0, 0, 0});  // another length: nothing
  const std::int64_t resolved = question(0.5, std::nullopt, along(1.0));
  EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(resolved, QuestionStatus::No));
  reweigh(engine());
  EXPECT_NEAR(weight(id).consequence, 1 + 0.36 * 0.5 + 0.64 * 0.4, 1e-6);
  EXPECT_DOUBLE_EQ(weight(unembedded).consequence, 1.0);
}

TEST_F(EventWeightsTest, ConsequenceIsWorkedOutAgainWhenItsInputsChange) {
  const std::int64_t id = event("Bearing", 1);
  NodeStore(store().db(), systemClock()).setEmbedding(id, along(1.0));
  const std::int64_t asked = question(std::nullopt, std::nullopt, along(0.75));
  reweigh(engine());
  EXPECT_NEAR(weight(id).consequence, 1.3, 1e-6);

  // A stored row written elsewhere is weighed again.
  store().db().execute("UPDATE weight SET consequence = 1.23 WHERE node_id = ?", {id});
  reweigh(engine());
  EXPECT_NEAR(weight(id).consequence, 1.3, 1e-6);

  // A question's probability changes.
  QuestionStore(store().db(), engine().clock()).setQuestionProbability(asked, 0.9);
  reweigh(engine());
  EXPECT_NEAR(weight(id).consequence, 1 + 0.36 * 0.3, 1e-6);

  // A question is added.
  question(std::nullopt, std::nullopt, along(0.65));
  reweigh(engine());
  EXPECT_NEAR(weight(id).consequence, 1 + 0.36 * 0.3 + 0.2, 1e-6);

  // An event weighed without a vector gains one; a new event comes with one.
  const std::int64_t late = event("Late vector", 1);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(late).consequence, 1.0);
  store().db().execute("UPDATE weight SET consequence = 1.23 WHERE node_id = ?", {id});
  NodeStore(store().db(), systemClock()).setEmbedding(late, along(0.75, 4, 2));
  const std::int64_t fresh = event("Fresh", 0.1);
  NodeStore(store().db(), systemClock()).setEmbedding(fresh, along(1.0));
  reweigh(engine());
  EXPECT_NEAR(weight(late).consequence, 1 + 0.36 * (0.75 * 0.75 - 0.45) + (0.75 * 0.65 - 0.45), 1e-6);
  EXPECT_NEAR(weight(fresh).consequence, 1 + 0.36 * 0.3 + 0.2, 1e-6);
  EXPECT_NEAR(weight(id).consequence, 1 + 0.36 * 0.3 + 0.2, 1e-6);  // worked out again with the rest
}

TEST_F(EventWeightsTest, APassForTimeOrASourcesRecordReadsNoVector) {
  const std::int64_t id = event("Bearing", 1);
  report(id, "rss", "Wire", 1);
  NodeStore(store().db(), systemClock()).setEmbedding(id, along(1.0));
  question(std::nullopt, std::nullopt, along(0.75));
  reweigh(engine());
  const Significance first = weight(id);
  EXPECT_NEAR(first.consequence, 1.3, 1e-6);
  // The event's vector is changed behind the triggers' back: a pass that read it would find
  // no bearing on the question.
  store().db().execute("DROP TRIGGER weighing_stale_node_vector_update");
  store().db().execute("DROP TRIGGER weighing_node_vector_update");
  NodeStore(store().db(), systemClock()).setEmbedding(id, along(0.0, 4, 2));
  // Days pass and the source's record moves: the event is weighed again, its consequence kept.
  clock_.advance(2 * kWeighDay);
  store().db().execute("INSERT OR REPLACE INTO source_score(name, alpha, beta) VALUES('Wire', 9, 1)");
  reweigh(engine());
  const Significance later = weight(id);
  EXPECT_LT(later.decay, first.decay);
  EXPECT_NEAR(later.reliability, 0.9, 1e-9);
  EXPECT_EQ(later.consequence, first.consequence);
  EXPECT_EQ(count("weighing_bearing"), 1);
  // A full pass reads the vectors again.
  drovi::reweigh(store(), engine().clock(), {}, WeighingScope::Every);
  EXPECT_DOUBLE_EQ(weight(id).consequence, 1.0);
  EXPECT_EQ(count("weighing_bearing"), 0);
}

TEST_F(EventWeightsTest, AFirstReporterAloneIsUnconfirmedAfterFiveDaysOnly) {
  const std::int64_t id = event("Single source", 4);
  report(id, "rss", "Lone Wire", 4);
  reweigh(engine());
  EXPECT_FALSE(record("Lone Wire"));
  EXPECT_EQ(credited(id), 0);

  clock_.advance(2 * kWeighDay);  // 6 days old
  reweigh(engine());
  // The record starts from the rss prior (3, 1) and takes half an unconfirmed count.
  EXPECT_EQ(record("Lone Wire"), (EvidenceStore::SourceCounts{3, 1.5}));
  EXPECT_EQ(credited(id), 1);

  // Once credited, never again, even when a second source joins.
  report(id, "rss", "Second Wire", 0);
  reweigh(engine());
  EXPECT_EQ(record("Lone Wire"), (EvidenceStore::SourceCounts{3, 1.5}));
  EXPECT_FALSE(record("Second Wire"));
}

TEST_F(EventWeightsTest, TheEarliestOfTwoSourcesIsConfirmed) {
  store().db().execute("INSERT INTO source_score(name, alpha, beta) VALUES('Known', 5, 5)");
  const std::int64_t first = event("Two sources", 1);
  report(first, "scan", "Scout", 0.5);
  report(first, "community", "Early Forum", 0.9);  // the earliest
  report(first, "rss", "Known", 0.2);
  const std::int64_t tie = event("Equal times", 1);
  report(tie, "rss", "Known", 0.7);  // read first among the earliest
  report(tie, "gdelt", "GDELT: x", 0.7);
  reweigh(engine());
  EXPECT_EQ(record("Early Forum"), (EvidenceStore::SourceCounts{2, 2}));  // community prior 1/2, one confirmation
  EXPECT_EQ(record("Known"), (EvidenceStore::SourceCounts{6, 5}));
  EXPECT_FALSE(record("Scout"));
  EXPECT_FALSE(record("GDELT: x"));
}

TEST_F(EventWeightsTest, TwoPassesAtOnceCreditAFirstReporterOnce) {
  const std::int64_t id = event("Contested", 1);
  report(id, "rss", "Wire A", 0.5);
  report(id, "rss", "Wire B", 0.2);
  // A second engine on the same file: another connection, as another process would have.
  Engine other(dir_.file("drovi.sqlite").string(), EngineOptions{&clock_, {}});
  const WeighingPlan mine = prepareWeighing(store(), kNow);
  const WeighingPlan theirs = prepareWeighing(other.store(), kNow);
  ASSERT_EQ(mine.events.size(), 1u);
  EXPECT_FALSE(mine.events[0].credited);  // both read the row before either credited
  EXPECT_FALSE(theirs.events[0].credited);
  storeWeighing(other.store(), theirs, kNow);
  storeWeighing(store(), mine, kNow);
  EXPECT_EQ(record("Wire A"), (EvidenceStore::SourceCounts{4, 1}));
  EXPECT_EQ(credited(id), 1);
}

TEST_F(EventWeightsTest, AFailingRowRollsThePassBackAndIsLoggedOrThrown) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(event("Event " + std::to_string(i), 6));
    report(ids.back(), "rss", "Wire " + std::to_string(i), 6);
  }
  // A temporary trigger: it fires on the pass's own writes too, which the schema's do not.
  store().db().executeScript("CREATE TEMP TRIGGER refuse_tenth BEFORE INSERT ON weight WHEN NEW.node_id = " +
                             std::to_string(ids.back()) + " BEGIN SELECT RAISE(ABORT, 'tenth row refused'); END;");
  // A caller whose work is the weighing (the weights command) is told: the error is thrown
  // after the same log line, and nothing of the pass is stored either.
  EXPECT_THROW(engine().reweighOrFail(), SQLiteError);
  EXPECT_EQ(count("weight"), 0);
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_EQ(logLines()[0].rfind("Event weights not stored: ", 0), 0u) << logLines()[0];
  EXPECT_EQ(reweigh(engine()), 10);
  EXPECT_EQ(count("weight"), 0);
  EXPECT_EQ(count("source_score"), 0);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM node WHERE weight IS NOT NULL"), 0);
  // Any other caller: logged, and the count of events returned as ever.
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Event weights not stored: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("tenth row refused"), std::string::npos) << lines[1];

  store().db().executeScript("DROP TRIGGER refuse_tenth;");
  EXPECT_EQ(reweigh(engine()), 10);
  EXPECT_EQ(count("weight"), 10);
  EXPECT_EQ(count("source_score"), 10);
}

// What a full pass at the clock's time would still write; empty when the stored rows are
// exactly what it works out.
std::vector<std::string> pendingWrites(Store& store, TimePoint now) {
  std::vector<std::string> pending;
  const WeighingPlan plan = prepareWeighing(store, now);
  for (const EventWeighing& e : plan.events) {
    if (e.write) pending.push_back("row of " + std::to_string(e.significance.nodeID));
    if (!e.credited && e.credit != ReporterCredit::None)
      pending.push_back("credit of " + std::to_string(e.significance.nodeID));
  }
  if (plan.writeBasis) pending.push_back("basis");
  return pending;
}

class SteadyStartTest : public EventWeightsTest {
 protected:
  // Whether a full pass ran at the clock's time: one that read everything with nothing
  // changed meanwhile marks the database steady from its time on, whether or not it wrote a
  // row; a start that did not weigh leaves the mark as it was.
  bool weighed() { return steadyField(1) == clock_.now(); }
  // The end of the steady mark's horizon.
  TimePoint steadyUntil() { return steadyField(2); }

  // Field `index` of the steady mark "<changes> <from> <until> <events>".
  double steadyField(std::size_t index) {
    const std::string mark = SettingsStore(store().db()).get("weights.steady").value_or("");
    std::vector<std::string> fields;
    for (std::size_t at = 0; at <= mark.size();) {
      const std::size_t space = std::min(mark.find(' ', at), mark.size());
      fields.push_back(mark.substr(at, space - at));
      at = space + 1;
    }
    EXPECT_EQ(fields.size(), 4u) << mark;
    return fields.size() == 4 ? std::stod(fields[index]) : 0;
  }
};

TEST_F(SteadyStartTest, EveryChangeToWhatAPassReadsMakesTheNextStartWeigh) {
  const std::int64_t quiet = event("Quiet", 3, "statement");
  const std::int64_t busy = event("Busy", 1);
  report(busy, "rss", "Wire", 1);
  NodeStore(store().db(), systemClock()).setEmbedding(busy, along(0.9));
  const std::int64_t actor = entity("Actor");
  const std::int64_t asked = question(0.5, std::nullopt, along(0.8));
  ASSERT_EQ(reweigh(engine()), 2);
  // The first pass wrote the default half-lives while it read, a change to what it read, so
  // it marked nothing; the second finds nothing to write and marks the database steady.
  reweigh(engine());
  EXPECT_TRUE(weighed());

  struct Change {
    const char* name;
    std::function<void()> apply;
    bool weighs;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, false},
      {"a salience", [&] { store().db().execute("UPDATE node SET salience = 0.9 WHERE id = ?", {quiet}); }, true},
      {"a node's weight", [&] { store().db().execute("UPDATE node SET weight = 1 WHERE id = ?", {quiet}); }, true},
      {"an event's vector", [&] { NodeStore(store().db(), systemClock()).setEmbedding(quiet, along(0.95)); }, true},
      {"a title only", [&] { store().db().execute("UPDATE node SET title = 'Calm' WHERE id = ?", {quiet}); }, false},
      {"the same vector again", [&] { NodeStore(store().db(), systemClock()).setEmbedding(quiet, along(0.95)); },
       false},
      {"an entity's vector", [&] { NodeStore(store().db(), systemClock()).setEmbedding(actor, along(0.5)); }, false},
      {"Celvar's estimate",
       [&] {
         store().db().execute(
             "UPDATE question SET fast_prob = 0.4, attention = 1, fast_note = 'moved', fast_updated = 5 WHERE id = ?",
             {asked});
       },
       false},
      {"a new report", [&] { report(quiet, "scan", "Desk", 0.5, "Source: https://news.example.org/a"); }, true},
      {"an actor", [&] { involves(busy, actor); }, true},
      {"a question's probability",
       [&] { QuestionStore(store().db(), engine().clock()).setQuestionProbability(asked, 0.8); }, true},
      {"a new question", [&] { question(std::nullopt, 0.3, along(0.7)); }, true},
      {"a source's record",
       [&] { store().db().execute("INSERT INTO source_score(name, alpha, beta) VALUES('Wire', 9, 1)"); }, true},
      {"a half-life", [&] { store().db().execute("UPDATE weight_param SET half_life = 2 WHERE nature = 'statement'"); },
       true},
      {"a stored row", [&] { store().db().execute("DELETE FROM weight WHERE node_id = ?", {busy}); }, true},
      {"the embedding backend", [&] { SettingsStore(store().db()).set("embedding.backend", "other"); }, true},
      {"another setting", [&] { SettingsStore(store().db()).set("unrelated.key", "1"); }, false},
      {"a new event", [&] { event("Late", 0.2); }, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    clock_.advance(10);
    EXPECT_EQ(reweigh(engine()), store().db().scalarInt("SELECT count(*) FROM node WHERE kind = 'event'"));
    EXPECT_EQ(weighed(), c.weighs);
    // Weighed or not, the rows are what a full pass works out now.
    EXPECT_EQ(pendingWrites(store(), clock_.now()), std::vector<std::string>{});
  }
}

// A pass that could not read one of its inputs writes what it worked out, but does not mark
// the database steady: the next start weighs again.
TEST_F(SteadyStartTest, APassThatMissedAnInputLeavesNoMark) {
  const std::int64_t id = event("Watched", 1, "statement");
  reweigh(engine());
  reweigh(engine());
  ASSERT_TRUE(weighed());
  store().db().execute("UPDATE node SET salience = 0.9 WHERE id = ?", {id});
  store().db().execute("ALTER TABLE edge RENAME TO edge_away");  // the actors cannot be read
  clock_.advance(10);
  reweigh(engine());
  EXPECT_DOUBLE_EQ(weight(id).base, 0.9);
  EXPECT_FALSE(weighed());
  store().db().execute("ALTER TABLE edge_away RENAME TO edge");
  clock_.advance(10);
  reweigh(engine());
  EXPECT_TRUE(weighed());
}

TEST_F(SteadyStartTest, AgeingWithinTheHorizonWouldWriteNothing) {
  for (const char* nature : {"rumour", "statement", "structural"}) {
    for (double age : {0.0, 0.5, 2.0, 9.0}) event(std::string(nature) + std::to_string(age), age, nature);
  }
  reweigh(engine());
  // Past the first horizon: the rumours have aged beyond what the next one allows and are
  // written again, the statements and the structural events are kept.
  clock_.advance(300);
  reweigh(engine());
  const TimePoint from = clock_.now();
  const TimePoint until = steadyUntil();
  // Half the time in which a rumour (3 days) loses 0.1 %.
  EXPECT_NEAR(until - from, 3 * kWeighDay * -std::log2(0.999) / 2, 1e-3);
  for (const TimePoint at : {from + 1, (from + until) / 2, until - 0.001}) {
    EXPECT_EQ(pendingWrites(store(), at), std::vector<std::string>{}) << at - from;
  }
  // Later, the youngest rumours have aged beyond the tolerance, and a start weighs again.
  EXPECT_NE(pendingWrites(store(), from + 3 * (until - from)), std::vector<std::string>{});
  clock_.set(until);
  reweigh(engine());
  EXPECT_TRUE(weighed());
}

TEST_F(SteadyStartTest, ACreditFallingDueEndsTheSteadyState) {
  const std::int64_t id = event("Single source", 5 - 30.0 / kWeighDay);  // five days old in 30 s
  report(id, "rss", "Lone Wire", 5);
  reweigh(engine());
  reweigh(engine());
  EXPECT_EQ(credited(id), 0);
  EXPECT_NEAR(steadyUntil(), kNow + 30, 1e-6);
  clock_.advance(31);
  reweigh(engine());
  EXPECT_EQ(credited(id), 1);
  EXPECT_EQ(record("Lone Wire"), (EvidenceStore::SourceCounts{3, 1.5}));
}

// A pass notes none of its own writes (its rows, node weights and credits): it counts itself
// once and leaves no note to clear. The same writes made by another writer are noted as ever.
TEST_F(SteadyStartTest, APassNotesNoneOfItsOwnWritesButAnotherWritersAreNoted) {
  const std::int64_t first = event("First", 6, "statement");
  report(first, "rss", "Wire", 6);
  const std::int64_t second = event("Second", 1);
  report(second, "rss", "Wire", 1);
  report(second, "community", "Forum", 0.5);
  reweigh(engine());
  const auto changes = [&] {
    return store().db().scalarInt("SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'weights.changes'");
  };
  const auto noted = [&] { return count("weighing_stale") + count("weighing_moved") + count("weighing_moved_source"); };
  // Every row rewritten and both first reporters credited (the second by a second source).
  store().db().execute("UPDATE weight SET credited = 0");
  store().db().execute("DELETE FROM source_score");
  clock_.advance(kWeighDay);
  const std::int64_t before = changes();
  ASSERT_EQ(reweigh(engine()), 2);
  EXPECT_EQ(credited(first), 1);
  EXPECT_EQ(credited(second), 1);
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(noted(), 0);
  EXPECT_TRUE(weighed());

  struct Outside {
    const char* name;
    std::function<void()> write;
    const char* table;
  };
  const std::vector<Outside> writes = {
      {"a weight row", [&] { store().db().execute("UPDATE weight SET effective = 0.3 WHERE node_id = ?", {first}); },
       "weighing_stale"},
      {"a node weight", [&] { store().db().execute("UPDATE node SET weight = 0.3 WHERE id = ?", {second}); },
       "weighing_stale"},
      {"a source record",
       [&] { store().db().execute("UPDATE source_score SET alpha = alpha + 1 WHERE name = 'Wire'"); },
       "weighing_moved_source"},
  };
  for (const Outside& w : writes) {
    SCOPED_TRACE(w.name);
    const std::int64_t at = changes();
    w.write();
    EXPECT_GT(changes(), at);
    EXPECT_EQ(count(w.table), 1);
    clock_.advance(10);
    reweigh(engine());
    EXPECT_EQ(noted(), 0);
    EXPECT_EQ(pendingWrites(store(), clock_.now()), std::vector<std::string>{});
  }
}

// The times events fall due are written only where they move: a full pass soon after another
// rewrites none, a pass after the rumours came due rewrites theirs alone, and a gone event's
// time goes.
TEST_F(SteadyStartTest, DueTimesAreWrittenOnlyWhereTheyMove) {
  std::vector<std::int64_t> rumours;
  for (int i = 0; i < 4; ++i) {
    rumours.push_back(event("Rumour " + std::to_string(i), 0.5 + i, "rumour"));
    event("Structural " + std::to_string(i), 0.5 + i, "structural");
  }
  reweigh(store(), engine().clock(), {}, WeighingScope::Every);
  ASSERT_EQ(count("weighing_due"), 8);
  // Counts every write to the due times on this connection (a temporary trigger fires also
  // where the schema's are switched off).
  store().db().executeScript(
      "CREATE TEMP TABLE due_writes(node_id INTEGER);"
      "CREATE TEMP TRIGGER due_inserted AFTER INSERT ON main.weighing_due BEGIN "
      "INSERT INTO due_writes VALUES(NEW.node_id); END;"
      "CREATE TEMP TRIGGER due_updated AFTER UPDATE ON main.weighing_due BEGIN "
      "INSERT INTO due_writes VALUES(NEW.node_id); END;"
      "CREATE TEMP TRIGGER due_deleted AFTER DELETE ON main.weighing_due BEGIN "
      "INSERT INTO due_writes VALUES(OLD.node_id); END;");
  const auto written = [&] {
    std::vector<std::int64_t> ids;
    for (const Row& row : store().db().query("SELECT DISTINCT node_id FROM temp.due_writes ORDER BY node_id")) {
      ids.push_back(row.int64("node_id"));
    }
    store().db().execute("DELETE FROM temp.due_writes");
    return ids;
  };
  clock_.advance(10);
  reweigh(store(), engine().clock(), {}, WeighingScope::Every);
  EXPECT_EQ(written(), std::vector<std::int64_t>{});
  // Past the rumours' tolerance, not the structural events'.
  clock_.advance(6 * 3600);
  reweigh(store(), engine().clock(), {}, WeighingScope::Every);
  EXPECT_EQ(written(), rumours);
  store().db().execute("DELETE FROM node WHERE id = ?", {rumours.front()});
  clock_.advance(10);
  reweigh(store(), engine().clock(), {}, WeighingScope::Every);
  EXPECT_EQ(written(), std::vector<std::int64_t>{rumours.front()});
  EXPECT_EQ(count("weighing_due"), 7);
}

}  // namespace
}  // namespace drovi
