/*
 * Checks the in-memory vector index: adding, replacing, gathering, loading and, above all, the
 * ranking of search. A search scores rows by dot product with the query, keeps those that pass the
 * filters, adds boosts, drops scores that are not finite, and then applies the minimum score and
 * minimum z before cutting to the limit. Most tests build rows through one fixture whose fixed
 * query turns a chosen number into the score, so expected ids can be read off the inputs. Equal
 * scores come out in row order, which the threaded and the replacing cases depend on too.
 */
#include "drovi/graph/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/records/vector.h"

namespace drovi {
namespace {

using Hit = VectorIndex::Hit;

using Embedded = GraphStore::EmbeddedNode;

std::vector<std::int64_t> idsOf(const std::vector<Hit>& hits) {
  std::vector<std::int64_t> ids;
  for (const Hit& h : hits) ids.push_back(h.id);
  return ids;
}

// Rows in two dimensions whose score against the query {1, 0} is their first component.
class VectorIndexTest : public ::testing::Test {
 protected:
  // The second component is multiplied by the query's 0 and adds nothing. The vectors are not of
  // unit length, so the expected scores hold only while the index takes the plain dot product and
  // does not normalise.
  void addScored(std::int64_t id, float score, NodeKind kind = NodeKind::Event,
                 const std::string& subkind = "current") {
    index_.add(id, kind, subkind, std::vector<float>{score, 1.0f});
  }
  std::vector<Hit> search(const VectorIndex::SearchOptions& options) { return index_.search(query_, options); }

  VectorIndex index_;
  const std::vector<float> query_ = {1.0f, 0.0f};
};

TEST_F(VectorIndexTest, AddFixesTheDimensionIgnoresOtherLengthsAndReplacesInPlace) {
  index_.add(1, NodeKind::Event, "current", std::vector<float>{});
  EXPECT_EQ(index_.dimension(), 0u);  // an empty vector fixes nothing
  addScored(1, 0.5f);
  addScored(2, 0.5f);
  addScored(3, 0.5f);
  // Two components were fixed by the first non-empty vector, so this one of three is dropped
  // without an error and its id stays unknown.
  index_.add(4, NodeKind::Event, "current", std::vector<float>(3, 1.0f));
  EXPECT_EQ(index_.count(), 3u);
  EXPECT_FALSE(index_.vector(4).has_value());

  // Replacing node 1 keeps its row: it still comes first among equal scores.
  index_.add(1, NodeKind::Entity, "state", std::vector<float>{0.5f, 2.0f});
  EXPECT_EQ(index_.count(), 3u);
  EXPECT_EQ(index_.vector(1), (std::vector<float>{0.5f, 2.0f}));
  const auto hits = search({});
  ASSERT_EQ(idsOf(hits), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(hits[0].kind, NodeKind::Entity);
  EXPECT_EQ(hits[0].subkind, "state");
  EXPECT_EQ(hits[1].subkind, "current");
}

TEST_F(VectorIndexTest, GatherCopiesTheRowsOfKnownIdsInTheOrderAsked) {
  EXPECT_TRUE(index_.gather(std::vector<std::int64_t>{1, 2}).found.empty());
  addScored(1, 0.1f);
  addScored(2, 0.2f);
  addScored(3, 0.3f);
  // Id 9 is unknown and is skipped, while the repeated 3 is copied twice. The found list holds
  // positions in the request, not ids: 0, 2 and 3 stand for ids 3, 1 and 3, and the matrix has one
  // row of two floats for each of them.
  const VectorIndex::Gathered g = index_.gather(std::vector<std::int64_t>{3, 9, 1, 3});
  EXPECT_EQ(g.dimension, 2u);
  EXPECT_EQ(g.found, (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(g.matrix, (std::vector<float>{0.3f, 1.0f, 0.1f, 1.0f, 0.3f, 1.0f}));
}

TEST_F(VectorIndexTest, EmptyIndexAndQueriesOfAnotherLengthFindNothing) {
  EXPECT_TRUE(search({}).empty());
  addScored(1, 0.9f);
  // A query that is too short or too long gives an empty result, not an error, and the stored row
  // can still be found afterwards.
  EXPECT_TRUE(index_.search(std::vector<float>{1.0f}, {}).empty());
  EXPECT_TRUE(index_.search(std::vector<float>{1.0f, 0.0f, 0.0f}, {}).empty());
  EXPECT_EQ(search({}).size(), 1u);
}

TEST_F(VectorIndexTest, FiltersByKindSubkindExcludedIdsMinimumAndLimit) {
  addScored(1, 0.9f, NodeKind::Event, "current");
  addScored(2, 0.8f, NodeKind::Entity, "");
  addScored(3, 0.7f, NodeKind::Event, "historical");
  addScored(4, 0.6f, NodeKind::Event, "current");
  addScored(5, 0.5f, NodeKind::Factor, "current");
  struct Case {
    const char* name;
    VectorIndex::SearchOptions options;
    std::vector<std::int64_t> ids;
  };
  // Scores fall as ids rise, so each expected list is in id order. An unset subkind filters
  // nothing, whereas an empty one matches only rows whose subkind is empty. Subkinds compare with
  // case, and excluding an id that is not held, such as 99, has no effect.
  const Case cases[] = {
      {"everything", {}, {1, 2, 3, 4, 5}},
      {"events", {.kind = NodeKind::Event}, {1, 3, 4}},
      {"current events", {.kind = NodeKind::Event, .subkind = "current"}, {1, 4}},
      {"empty subkind", {.subkind = ""}, {2}},
      {"unknown subkind", {.subkind = "Current"}, {}},
      {"excluding", {.excluding = {1, 4, 99}}, {2, 3, 5}},
      {"limit", {.limit = 2}, {1, 2}},
      {"limit 0", {.limit = 0}, {}},
      // A score equal to the minimum stays (0.7f widened is the stored score).
      {"minimum", {.minScore = static_cast<double>(0.7f)}, {1, 2, 3}},
      {"patterns", {.kind = NodeKind::Pattern}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(idsOf(search(c.options)), c.ids) << c.name;
}

TEST_F(VectorIndexTest, EqualScoresComeOutInRowOrderWhateverTheLimit) {
  const std::int64_t ids[] = {50, 7, 30, 2, 90, 11, 64, 5, 41, 3};
  // Positions 0, 3, 6 and 9, which are ids 50, 2, 64 and 3, get the lower score. The limits of 3
  // and 7 then each cut through a group of ties, where a partial sort that ignored row order could
  // keep the wrong ids.
  for (size_t i = 0; i < std::size(ids); ++i) addScored(ids[i], i % 3 == 0 ? 0.25f : 0.75f);
  EXPECT_EQ(idsOf(search({.limit = 100})), (std::vector<std::int64_t>{7, 30, 90, 11, 5, 41, 50, 2, 64, 3}));
  EXPECT_EQ(idsOf(search({.limit = 3})), (std::vector<std::int64_t>{7, 30, 90}));
  EXPECT_EQ(idsOf(search({.limit = 7})), (std::vector<std::int64_t>{7, 30, 90, 11, 5, 41, 50}));
}

TEST_F(VectorIndexTest, SevenCandidatesGetNoZScoresAndIgnoreTheMinimumZ) {
  for (int i = 0; i < 7; ++i) addScored(i + 1, 0.1f * static_cast<float>(i));
  // Counted before the filter, this row would make eight candidates and switch the z-scores on.
  // The minimum z of 1 would then drop most of the events.
  addScored(100, 0.99f, NodeKind::Entity);  // not a candidate under the kind filter
  const auto hits = search({.kind = NodeKind::Event, .minZ = 1.0});
  ASSERT_EQ(hits.size(), 7u);
  for (const Hit& h : hits) {
    EXPECT_EQ(h.z, 0.0);
    EXPECT_EQ(h.relevance(), 0.0);
  }
}

TEST_F(VectorIndexTest, EightCandidatesRaiseTheMinimumByTheZScore) {
  // Scores 0.0 ... 0.7: mean 0.35, sd = sqrt(0.0525).
  for (int i = 0; i < 8; ++i) addScored(i + 1, 0.1f * static_cast<float>(i));
  std::vector<double> scores;
  // Built from the same float expression as the rows and then widened. Plain double literals would
  // differ by float rounding and could miss the 1e-9 tolerance.
  for (int i = 0; i < 8; ++i) scores.push_back(static_cast<double>(0.1f * static_cast<float>(i)));
  double mean = 0, var = 0;
  for (double s : scores) mean += s / 8;
  // Divides by all eight scores, not by seven: the squared deviations sum to 0.42, which gives
  // 0.0525.
  for (double s : scores) var += (s - mean) * (s - mean) / 8;
  const double sd = std::sqrt(var);

  const auto all = search({.limit = 10});
  ASSERT_EQ(all.size(), 8u);
  for (const Hit& h : all) EXPECT_NEAR(h.z, (h.score - mean) / sd, 1e-9) << h.id;
  // Relevance is a third of z, held between 0 and 1. The best row has z of about 1.53 and so
  // relevance of about 0.51; the last has a negative z and gets 0.
  EXPECT_NEAR(all[0].relevance(), std::min(1.0, all[0].z / 3), 1e-12);
  EXPECT_EQ(all.back().relevance(), 0.0);

  // mean + 1 sd = 0.579: only 0.6 and 0.7 stay.
  EXPECT_EQ(idsOf(search({.minZ = 1.0})), (std::vector<std::int64_t>{8, 7}));
  // A minimum score above the raised one wins.
  EXPECT_EQ(idsOf(search({.minScore = 0.65, .minZ = 1.0})), (std::vector<std::int64_t>{8}));
  // A negative z lowers nothing below the minimum score.
  EXPECT_EQ(idsOf(search({.minScore = 0.45, .minZ = -5.0})), (std::vector<std::int64_t>{8, 7, 6}));
}

// With no spread, z must be exactly 0 and not the result of a division by zero. The raised minimum
// is then the mean itself, so even a minimum z of 2 removes no row.
TEST_F(VectorIndexTest, EqualScoresHaveNoSpreadAndAllMeetTheMean) {
  for (int i = 0; i < 9; ++i) addScored(i + 1, 0.3f);
  const auto hits = search({.limit = 20, .minZ = 2.0});
  ASSERT_EQ(hits.size(), 9u);
  for (const Hit& h : hits) EXPECT_EQ(h.z, 0.0);
  EXPECT_EQ(idsOf(hits), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(VectorIndexTest, BoostsAddExactlyAndCountInTheStatistics) {
  for (int i = 0; i < 8; ++i) addScored(i + 1, 0.1f);
  // Without the boost every score is equal; with it node 3 stands out alone.
  const auto hits = search({.minZ = 1.0, .boost = {{3, 0.5}, {999, 4.0}}});
  // Seven scores of 0.1 and one of 0.6 have mean 0.1625 and deviation of about 0.165, so only node
  // 3 reaches one deviation above the mean. The boost for the unknown id 999 adds no row.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 3);
  // Exact equality holds because the boost is added in double to the widened score; a sum in float
  // would lose low bits.
  EXPECT_EQ(hits[0].score, 0.5 + static_cast<double>(0.1f));
  EXPECT_NEAR(hits[0].z, std::sqrt(7.0), 1e-9);  // one of eight raised: z = sqrt(7)
}

TEST_F(VectorIndexTest, RowsThatScoreNoFiniteNumberAreLeftOut) {
  addScored(1, 0.5f);
  index_.add(2, NodeKind::Event, "current", std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.0f});
  addScored(3, 0.4f);
  // Row 2 drops out through the NaN in its own vector and row 3 through its infinite boost.
  EXPECT_EQ(idsOf(search({.boost = {{3, std::numeric_limits<double>::infinity()}}})), (std::vector<std::int64_t>{1}));
}

TEST(VectorIndexThreadsTest, ScoringOnSeveralThreadsFindsWhatOneThreadFinds) {
  // Large enough for two scoring threads; every third row repeats an earlier one, so many
  // scores tie across the threads' chunks.
  const size_t rows = 8'300, dimension = 512;
  VectorIndex one(1), many(4);
  std::vector<float> v(dimension);
  uint32_t state = 12345;
  for (size_t r = 0; r < rows; ++r) {
    // When the remainder is 2 the vector keeps its previous contents, so row 5 repeats row 4, for
    // example.
    if (r % 3 != 2) {
      for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly and give values from -0.5 up to but not including
        // 0.5. The fixed seed makes the rows the same on each run.
        x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
      }
    }
    const NodeKind kind = r % 4 == 0 ? NodeKind::Entity : NodeKind::Event;
    one.add(static_cast<std::int64_t>(r), kind, "", v);
    many.add(static_cast<std::int64_t>(r), kind, "", v);
  }
  const std::vector<float> query = *one.vector(4242);
  for (const VectorIndex::SearchOptions& options :
       {VectorIndex::SearchOptions{.limit = 50},
        VectorIndex::SearchOptions{.kind = NodeKind::Event, .limit = 3000, .minZ = 0.5}}) {
    const auto a = one.search(query, options);
    const auto b = many.search(query, options);
    EXPECT_FALSE(a.empty());
    // Compares the order too, so ties must be merged by row and not by which thread finished
    // first.
    EXPECT_EQ(a, b);
  }
}

TEST(VectorIndexLoadTest, LoadRebuildsFromTheFirstNodesDimension) {
  VectorIndex index;
  index.add(77, NodeKind::Event, "current", std::vector<float>(4, 0.5f));
  std::vector<Embedded> nodes = {
      {1, NodeKind::Event, "current", std::vector<float>(768, 0.0f)},
      {2, NodeKind::Entity, "", std::vector<float>(512, 0.0f)},
      {3, NodeKind::Factor, "", std::vector<float>(768, 0.0f)},
      {4, NodeKind::Event, "", {}},
      {1, NodeKind::Pattern, "p", std::vector<float>(768, 0.0f)},  // a repeated id replaces
  };
  nodes[0].vector[0] = 1.0f;
  nodes[2].vector[0] = 0.5f;
  nodes[4].vector[0] = 0.25f;
  // Node 1 sets the dimension to 768. Node 2 has another length and node 4 has no vector, so both
  // are skipped, and id 77 from before the load is gone.
  index.load(nodes);
  EXPECT_EQ(index.dimension(), 768u);
  EXPECT_EQ(index.count(), 2u);
  EXPECT_FALSE(index.vector(77).has_value());
  EXPECT_FALSE(index.vector(2).has_value());
  std::vector<float> query(768, 0.0f);
  query[0] = 1.0f;
  const auto hits = index.search(query, {});
  // Id 1 scores 0.25 from its later vector, behind the 0.5 of id 3; its first vector would have
  // put it ahead with 1.
  ASSERT_EQ(idsOf(hits), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(hits[1].kind, NodeKind::Pattern);

  // A first node without a vector loads nothing; an empty list empties the index.
  index.load(std::vector<Embedded>{{5, NodeKind::Event, "", {}}, {6, NodeKind::Event, "", {1.0f}}});
  // Node 6 has a vector but is not loaded, because the empty first node already decided the
  // dimension. This differs from add, which passes over an empty vector and lets the next one fix
  // the length.
  EXPECT_EQ(index.count(), 0u);
  EXPECT_EQ(index.dimension(), 0u);
  index.add(8, NodeKind::Event, "", std::vector<float>{1.0f, 0.0f, 0.0f});
  EXPECT_EQ(index.dimension(), 3u);
  index.load(std::vector<Embedded>{});
  EXPECT_EQ(index.count(), 0u);
}

}  // namespace
}  // namespace drovi
