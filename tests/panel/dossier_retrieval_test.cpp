// The dossier's rankings on small hand-built graphs: a real temporary store, vectors chosen
// by hand so that the z-score rules are under control.
//
// Vectors are 4-dimensional unit vectors and the query is kNear = (1, 0, 0, 0): a node at
// kNear scores 1, one at kFar scores 0. Eight candidates of which one scores 1 and seven 0
// give that one z = sqrt(7), so relevance sqrt(7)/3, and the others relevance 0; with 7
// candidates or fewer every relevance is 0.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/panel/dossier_retrieval.h"
#include "drovi/panel/question_profile.h"
#include "graph_builder.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

const std::vector<float> kNear = {1, 0, 0, 0};
const std::vector<float> kFar = {0, 1, 0, 0};
const double kTopRelevance = std::sqrt(7.0) / 3;

class DossierRetrievalTest : public ::testing::Test {
 protected:
  struct Indexed {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Event;
    std::string subkind;
    std::vector<float> vector;
  };

  // Gives the node a vector in the index.
  void index(std::int64_t id, NodeKind kind, const std::string& subkind, const std::vector<float>& vector) {
    indexed_.push_back({id, kind, subkind, vector});
  }
  // One node at kNear and seven at kFar of the kind and subkind; returns the near one.
  std::int64_t nearAmongEight(NodeKind kind, const std::string& subkind, const std::string& name) {
    const std::int64_t near = graph.node(kind, subkind, name + " near");
    index(near, kind, subkind, kNear);
    for (int i = 0; i < 7; ++i) {
      const std::int64_t far = graph.node(kind, subkind, name + " far " + std::to_string(i));
      index(far, kind, subkind, kFar);
    }
    return near;
  }

  DossierRankings rank(const QuestionProfile* profile, const std::string& queryText = "") {
    vectorIndex.load(indexed_);
    return dossierRankings(store, vectorIndex, lexicon, kNear, queryText, profile);
  }

  static std::optional<double> scoreOf(const std::vector<RankedNode>& list, std::int64_t id) {
    for (const RankedNode& item : list) {
      if (item.id == id) return item.score;
    }
    return std::nullopt;
  }
  static std::vector<std::int64_t> idsOf(const std::vector<RankedNode>& list) {
    std::vector<std::int64_t> ids;
    for (const RankedNode& item : list) ids.push_back(item.id);
    return ids;
  }

  test::TempDir dir;
  Store store{dir.file("graph.sqlite").string()};
  test::GraphBuilder graph{store};
  VectorIndex vectorIndex;
  Lexicon lexicon{store.db()};
  std::vector<Indexed> indexed_;
};

TEST_F(DossierRetrievalTest, EventsAtTheCutStayAndEventsBelowItGo) {
  // Pattern overlap alone: 0.5 × overlap ÷ pattern total, with the profile's pattern P at 1.
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  QuestionProfile profile;
  profile.patterns = {{p, 1.0}};
  struct Case {
    const char* name;
    double edgeWeight;
    std::optional<double> activation;  // none: cut
  };
  const Case cases[] = {
      {"exactly 0.4 stays", 0.8, 0.4},
      {"0.3999 goes", 0.7998, std::nullopt},
      {"above stays", 1.0, 0.5},
  };
  std::vector<std::int64_t> events;
  for (const Case& c : cases) {
    events.push_back(graph.current(c.name));
    graph.edge(events.back(), p, "instance_of", c.edgeWeight);
  }
  const DossierRankings rankings = rank(&profile);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(scoreOf(rankings.topEvents, events[i]), cases[i].activation);
  }
}

TEST_F(DossierRetrievalTest, EveryPatternEdgeOfALinkedEventCountsInItsOverlap) {
  // Overlap: min(1.0, 1.0) for P, min(-0.3, 0) for R outside the profile, min(0.5, 0.2) for Q,
  // over the total 1.2: 0.5 × 0.9 / 1.2 = 0.375, plus 0.6 from one body.
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "P");
  const std::int64_t q = graph.node(NodeKind::Pattern, "", "Q");
  const std::int64_t r = graph.node(NodeKind::Pattern, "", "R");
  const std::int64_t body = graph.node(NodeKind::Entity, "", "Body");
  const std::int64_t event = graph.current("Linked");
  graph.edge(event, p, "instance_of", 1.0);
  graph.edge(event, r, "instance_of", -0.3);
  graph.edge(event, q, "instance_of", 0.5);
  graph.edge(event, body, "involves", 1);
  // Linked only through a pattern outside the profile, and negatively: nothing.
  const std::int64_t unlinked = graph.current("Unlinked");
  graph.edge(unlinked, r, "instance_of", 1.0);
  graph.edge(unlinked, body, "involves", 1);
  QuestionProfile profile;
  profile.patterns = {{p, 1.0}, {q, 0.2}};
  profile.entities = {body};
  const DossierRankings rankings = rank(&profile);
  EXPECT_NEAR(*scoreOf(rankings.topEvents, event), 0.6 + 0.375, 1e-12);
  EXPECT_NEAR(*scoreOf(rankings.topEvents, unlinked), 0.6, 1e-12);
}

TEST_F(DossierRetrievalTest, APatternTotalOfZeroGivesNoOverlap) {
  // All pattern weights 0: the total is raised to 0.0001, and min(edge weight, 0) adds nothing.
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  const std::int64_t event = graph.current("Linked");
  graph.edge(event, p, "instance_of", 0.9);
  QuestionProfile profile;
  profile.patterns = {{p, 0.0}};
  const DossierRankings rankings = rank(&profile);
  EXPECT_TRUE(rankings.topEvents.empty());
  // The pattern itself still ranks with its profile weight, and the event stays out of it.
  EXPECT_EQ(idsOf(rankings.patterns), std::vector<std::int64_t>{p});
}

TEST_F(DossierRetrievalTest, BodiesCountAtMostTwiceAndWeightsMultiply) {
  const std::int64_t a = graph.node(NodeKind::Entity, "", "Alpha");
  const std::int64_t b = graph.node(NodeKind::Entity, "", "Beta");
  const std::int64_t c = graph.node(NodeKind::Entity, "", "Gamma");
  QuestionProfile profile;
  profile.entities = {a, b, c};
  struct Case {
    const char* name;
    std::vector<std::int64_t> bodies;
    std::optional<double> effective;  // none: no weight row
    double activation;
  };
  const Case cases[] = {
      {"three bodies count as two, no weight row", {a, b, c}, std::nullopt, 1.2},
      {"effective 1.2 multiplies by 1.5", {a, b}, 1.2, 1.8},
      {"effective 0 multiplies by 0.5", {a, b}, 0.0, 0.6},
      {"effective above 1 counts as 1", {a}, 3.0, 0.9},
      {"one body, no weight row", {b}, std::nullopt, 0.6},
  };
  std::vector<std::int64_t> events;
  for (const Case& c : cases) {
    events.push_back(graph.current(c.name));
    for (std::int64_t body : c.bodies) graph.edge(events.back(), body, "involves", 1);
    if (c.effective) graph.weigh(events.back(), *c.effective);
  }
  // A relation other than "involves" carries nothing.
  const std::int64_t other = graph.current("Mentions only");
  graph.edge(other, a, "mentions", 1);

  const DossierRankings rankings = rank(&profile);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::optional<double> score = scoreOf(rankings.topEvents, events[i]);
    ASSERT_TRUE(score.has_value());
    EXPECT_NEAR(*score, cases[i].activation, 1e-12);
  }
  EXPECT_FALSE(scoreOf(rankings.topEvents, other).has_value());
  // Best first.
  EXPECT_EQ(rankings.topEvents.front().id, events[1]);
}

TEST_F(DossierRetrievalTest, WithoutAProfileBodiesAndPatternsDoNotSeedEvents) {
  const std::int64_t a = graph.node(NodeKind::Entity, "", "Alpha");
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  const std::int64_t event = graph.current("Linked");
  graph.edge(event, a, "involves", 1);
  graph.edge(event, p, "instance_of", 1);
  const DossierRankings rankings = rank(nullptr);
  EXPECT_TRUE(rankings.topEvents.empty());
  EXPECT_TRUE(rankings.patterns.empty());
  EXPECT_TRUE(rankings.analogues.empty());
  EXPECT_TRUE(rankings.factors.empty());
}

TEST_F(DossierRetrievalTest, RelevanceFollowsTheZScoreOfTheCandidates) {
  // Eight current events: the near one enters with sqrt(7)/3, the far ones with 0 (cut).
  const std::int64_t near = nearAmongEight(NodeKind::Event, "current", "Event");
  // Other kinds and subkinds are not candidates of the current-event search.
  index(graph.historical("Old"), NodeKind::Event, "historical", kNear);
  DossierRankings rankings = rank(nullptr);
  ASSERT_EQ(rankings.topEvents.size(), 1u);
  EXPECT_EQ(rankings.topEvents[0].id, near);
  EXPECT_NEAR(rankings.topEvents[0].score, kTopRelevance, 1e-6);
}

TEST_F(DossierRetrievalTest, SevenCandidatesOrFewerAllHaveRelevanceZero) {
  const std::int64_t near = graph.current("Near");
  index(near, NodeKind::Event, "current", kNear);
  for (int i = 0; i < 6; ++i) index(graph.current("Far " + std::to_string(i)), NodeKind::Event, "current", kFar);
  // Their entries are made at 0, so a body of the profile lifts the near one to 0.6 exactly.
  const std::int64_t body = graph.node(NodeKind::Entity, "", "Body");
  graph.edge(near, body, "involves", 1);
  QuestionProfile profile;
  profile.entities = {body};
  const DossierRankings rankings = rank(&profile);
  ASSERT_EQ(rankings.topEvents.size(), 1u);
  EXPECT_EQ(rankings.topEvents[0].score, 0.6);
}

TEST_F(DossierRetrievalTest, KeywordsBoostTheSearchMoreWithAProfile) {
  // Eight current events: V is closest by vector (0.5), K only shares the keyword "zebra".
  // Without a profile K's boost is 0.35 (below V); with one it is 0.6 (above V).
  const std::int64_t v = graph.current("Vector match");
  index(v, NodeKind::Event, "current", {0.5f, std::sqrt(0.75f), 0, 0});
  const std::int64_t k = graph.current("Keyword match");
  index(k, NodeKind::Event, "current", kFar);
  for (int i = 0; i < 6; ++i) index(graph.current("Filler " + std::to_string(i)), NodeKind::Event, "current", kFar);
  store.db().execute("UPDATE node SET summary = 'zebra herds' WHERE id = ?", {k});

  EXPECT_EQ(idsOf(rank(nullptr, "zebra").topEvents), (std::vector<std::int64_t>{v, k}));
  QuestionProfile profile;
  profile.keywords = {"zebra"};
  EXPECT_EQ(idsOf(rank(&profile, "no keyword here").topEvents), (std::vector<std::int64_t>{k, v}));
}

TEST_F(DossierRetrievalTest, TopEventsHopToPatternsAndFactorsWithTheirActivationCapped) {
  const std::int64_t a = graph.node(NodeKind::Entity, "", "Alpha");
  const std::int64_t b = graph.node(NodeKind::Entity, "", "Beta");
  const std::int64_t top = graph.current("Top event");
  graph.edge(top, a, "involves", 1);
  graph.edge(top, b, "involves", 1);
  graph.weigh(top, 1.2);  // activation 1.2 × 1.5 = 1.8, frontier 1
  const std::int64_t weak = graph.current("Weak event");
  graph.edge(weak, a, "involves", 1);
  graph.weigh(weak, 0);  // 0.6 × 0.5 = 0.3: below the cut, so it hops nowhere

  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  const std::int64_t f = graph.node(NodeKind::Factor, "drive", "Fear");
  const std::int64_t driven = graph.node(NodeKind::Factor, "culture", "Honour");
  const std::int64_t held = graph.node(NodeKind::Factor, "class", "Held by the profile");
  const std::int64_t unrelated = graph.node(NodeKind::Pattern, "", "Reached by the weak event only");
  graph.edge(top, p, "instance_of", 0.5);   // P: 0.6 × 0.5 × 1 = 0.3
  graph.edge(top, f, "expresses", 1.0);     // F: 0.6 × 1 × 1 = 0.6
  graph.edge(p, driven, "driven_by", 0.8);  // Honour: 0.8 × 0.5 × 0.3 = 0.12
  graph.edge(top, held, "mentions", 1.0);   // ignored relation
  graph.edge(weak, unrelated, "instance_of", 1.0);

  QuestionProfile profile;
  profile.entities = {a, b};
  profile.factors = {{held, 0.7}};
  const DossierRankings rankings = rank(&profile);

  EXPECT_EQ(idsOf(rankings.topEvents), std::vector<std::int64_t>{top});
  EXPECT_NEAR(rankings.topEvents[0].score, 1.8, 1e-12);  // shown uncapped
  ASSERT_EQ(idsOf(rankings.patterns), std::vector<std::int64_t>{p});
  EXPECT_NEAR(rankings.patterns[0].score, 0.3, 1e-12);
  EXPECT_EQ(idsOf(rankings.factors), (std::vector<std::int64_t>{held, f, driven}));
  EXPECT_NEAR(*scoreOf(rankings.factors, held), 0.7, 1e-12);
  EXPECT_NEAR(*scoreOf(rankings.factors, f), 0.6, 1e-12);
  EXPECT_NEAR(*scoreOf(rankings.factors, driven), 0.12, 1e-12);
}

TEST_F(DossierRetrievalTest, PatternAndFactorSearchesAddTheirRelevance) {
  const std::int64_t pattern = nearAmongEight(NodeKind::Pattern, "", "Pattern");
  const std::int64_t factor = nearAmongEight(NodeKind::Factor, "drive", "Factor");
  const DossierRankings rankings = rank(nullptr);
  // Only the near ones pass the raised minimum (mean + z × sd).
  EXPECT_EQ(idsOf(rankings.patterns), std::vector<std::int64_t>{pattern});
  EXPECT_NEAR(rankings.patterns[0].score, 0.4 * kTopRelevance, 1e-6);
  EXPECT_EQ(idsOf(rankings.factors), std::vector<std::int64_t>{factor});
  EXPECT_NEAR(rankings.factors[0].score, 0.3 * kTopRelevance, 1e-6);
}

TEST_F(DossierRetrievalTest, AnaloguesScoreByWordingAndSharedPatterns) {
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  const std::int64_t q = graph.node(NodeKind::Pattern, "", "Freeze");
  const std::int64_t r = graph.node(NodeKind::Pattern, "", "Not activated");
  const std::int64_t sharesP = graph.historical("Shares P fully");  // 1 × 1 / 1, n = 1: 1
  graph.edge(sharesP, p, "instance_of", 1.0);
  const std::int64_t sharesBoth = graph.historical("Shares P and Q");  // (0.5 × 1 + 1 × 0.5) / √2
  graph.edge(sharesBoth, p, "instance_of", 0.5);
  graph.edge(sharesBoth, q, "instance_of", 1.0);
  const std::int64_t sharesNone = graph.historical("Shares R only");
  graph.edge(sharesNone, r, "instance_of", 1.0);
  const std::int64_t worded = nearAmongEight(NodeKind::Event, "historical", "Worded");  // 0.5 × relevance only
  // A current event with the same pattern is no analogue.
  graph.edge(graph.current("Current sharer"), p, "instance_of", 1.0);

  QuestionProfile profile;
  profile.patterns = {{p, 1.0}, {q, 0.5}};
  const DossierRankings rankings = rank(&profile);
  EXPECT_EQ(idsOf(rankings.analogues), (std::vector<std::int64_t>{sharesP, sharesBoth, worded}));
  EXPECT_NEAR(*scoreOf(rankings.analogues, sharesP), 1.0, 1e-12);
  EXPECT_NEAR(*scoreOf(rankings.analogues, sharesBoth), 1.0 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(*scoreOf(rankings.analogues, worded), 0.5 * kTopRelevance, 1e-6);
  EXPECT_FALSE(scoreOf(rankings.analogues, sharesNone).has_value());
  // The profile's patterns rank by their weights; R has no activation at all.
  EXPECT_EQ(idsOf(rankings.patterns), (std::vector<std::int64_t>{p, q}));
}

TEST_F(DossierRetrievalTest, WithoutAProfileTheAnaloguesLeadToTheirPatterns) {
  const std::int64_t worded = nearAmongEight(NodeKind::Event, "historical", "Worded");
  const std::int64_t p = graph.node(NodeKind::Pattern, "", "Erosion");
  graph.edge(worded, p, "instance_of", 0.5);
  const double wording = 0.5 * kTopRelevance;

  // No profile: P gets 0.5 × the analogue's score, is the pattern peak, and makes the
  // analogue the best sharer (+1).
  DossierRankings rankings = rank(nullptr);
  ASSERT_EQ(idsOf(rankings.patterns), std::vector<std::int64_t>{p});
  EXPECT_NEAR(rankings.patterns[0].score, 0.5 * wording, 1e-6);
  EXPECT_NEAR(*scoreOf(rankings.analogues, worded), wording + 1.0, 1e-6);

  // With a profile (even an empty one) the hop is skipped: no pattern, wording alone.
  const QuestionProfile empty;
  rankings = rank(&empty);
  EXPECT_TRUE(rankings.patterns.empty());
  EXPECT_NEAR(*scoreOf(rankings.analogues, worded), wording, 1e-6);
}

TEST_F(DossierRetrievalTest, ListsAreCutToTheirSizes) {
  QuestionProfile profile;
  const std::int64_t hub = graph.node(NodeKind::Pattern, "", "Hub");
  profile.patterns[hub] = 1.0;
  for (int i = 0; i < 12; ++i) {
    const std::int64_t body = graph.node(NodeKind::Entity, "", "Body " + std::to_string(i));
    profile.entities.push_back(body);
    graph.edge(graph.current("Event " + std::to_string(i)), body, "involves", 1);
    profile.patterns[graph.node(NodeKind::Pattern, "", "Pattern " + std::to_string(i))] = 0.05 * i;
    profile.factors[graph.node(NodeKind::Factor, "drive", "Factor " + std::to_string(i))] = 0.05 * i;
    graph.edge(graph.historical("Case " + std::to_string(i)), hub, "instance_of", 1);
  }
  const DossierRankings rankings = rank(&profile);
  EXPECT_EQ(rankings.topEvents.size(), 10u);
  EXPECT_EQ(rankings.patterns.size(), 7u);
  EXPECT_EQ(rankings.factors.size(), 10u);
  EXPECT_EQ(rankings.analogues.size(), 8u);
  for (size_t i = 1; i < rankings.factors.size(); ++i)
    EXPECT_GE(rankings.factors[i - 1].score, rankings.factors[i].score);
}

}  // namespace
}  // namespace drovi
