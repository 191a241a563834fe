// The node matrix on a temporary store: direct ties in either direction, the strongest path
// through a pattern, products of 0, and the shape for empty lists.
#include "drovi/graph/node_matrix.h"

#include <gtest/gtest.h>

#include <string>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class NodeMatrixTest : public ::testing::Test {
 protected:
  NodeMatrixTest() : store_(dir_.file("matrix.sqlite").string()) {}

  Node node(const std::string& kind, const std::string& title, double salience = 0.5) {
    const std::int64_t id = store_.db().insert(
        "INSERT INTO node(kind, subkind, title, key, salience, created_at, updated_at) VALUES(?,'',?,?,?,0,0)",
        {kind, title, kind + ":" + title, salience});
    return *GraphStore(store_.db()).node(id);
  }
  void edge(const Node& from, const Node& to, double weight, const std::string& relation = "affects") {
    store_.db().execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(?,?,?,?,0)",
                        {from.id, to.id, relation, weight});
  }

  test::TempDir dir_;
  Store store_;
};

TEST_F(NodeMatrixTest, DirectTiesWinElseTheStrongestPatternPath) {
  const Node a = node("event", "a"), b = node("event", "b");
  const Node x = node("entity", "x"), y = node("entity", "y"), z = node("entity", "z");
  const Node p1 = node("pattern", "p1"), p2 = node("pattern", "p2"), p3 = node("pattern", "p3");
  // a-x: two direct edges, the larger magnitude in the other direction.
  edge(a, x, 0.3);
  edge(x, a, -0.6);
  // a-y: only through patterns: 0.5 * 0.4 = 0.2 and -0.9 * 0.5 = -0.45.
  edge(a, p1, 0.5);
  edge(p1, y, 0.4);
  edge(a, p2, -0.9);
  edge(p2, y, 0.5);
  // b-z: a pattern path whose product is 0 only.
  edge(b, p3, 0.7);
  edge(p3, z, 0.0);
  // a-x through a pattern does not override the direct tie.
  edge(p1, x, 1.0);

  const MatrixData data = nodeMatrix(store_, {a, b}, {x, y, z});
  ASSERT_EQ(data.rows.size(), 2u);
  EXPECT_EQ(data.columns[1], y);
  ASSERT_EQ(data.values.size(), 2u);
  ASSERT_EQ(data.values[0].size(), 3u);
  EXPECT_DOUBLE_EQ(data.values[0][0].value_or(99), -0.6);
  EXPECT_DOUBLE_EQ(data.values[0][1].value_or(99), -0.45);
  EXPECT_FALSE(data.values[0][2].has_value());
  EXPECT_FALSE(data.values[1][0].has_value());
  EXPECT_FALSE(data.values[1][2].has_value());
}

// Paths through several patterns whose products have the same magnitude: the pattern first
// in salience order keeps its product, wherever its id lies among the others; a later
// pattern replaces it only with a product strictly larger in magnitude.
TEST_F(NodeMatrixTest, TiesGoToThePatternFirstInSalienceOrder) {
  struct Case {
    int patterns;
    int first;             // the position, in order of creation (so of id), of the salient pattern
    double laterStronger;  // a less salient pattern's weight to the column, 0 for none
    double expected;
  };
  const Case cases[] = {
      {2, 0, 0, 0.25},  {2, 1, 0, 0.25},  {4, 0, 0, 0.25},   {4, 2, 0, 0.25},    {4, 3, 0, 0.25},
      {20, 0, 0, 0.25}, {20, 9, 0, 0.25}, {20, 19, 0, 0.25}, {4, 0, -0.6, -0.3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.patterns << " patterns, the salient one created as number " << c.first
                                    << ", a stronger later one " << c.laterStronger);
    const std::string tag = std::to_string(round++);
    const Node a = node("event", "a" + tag), x = node("entity", "x" + tag);
    for (int i = 0; i < c.patterns; ++i) {
      const bool salient = i == c.first;
      const Node pattern = node("pattern", tag + "-" + std::to_string(i), salient ? 0.9 : 0.5);
      edge(a, pattern, 0.5);
      edge(pattern, x, salient ? 0.5 : -0.5);
    }
    if (c.laterStronger != 0) {
      const Node weak = node("pattern", tag + "-weak", 0.1);
      edge(a, weak, 0.5);
      edge(weak, x, c.laterStronger);
    }
    const MatrixData data = nodeMatrix(store_, {a}, {x});
    ASSERT_TRUE(data.values.at(0).at(0).has_value());
    EXPECT_DOUBLE_EQ(*data.values[0][0], c.expected);
  }
}

TEST_F(NodeMatrixTest, EmptyListsKeepTheShape) {
  const Node a = node("event", "a");
  EXPECT_TRUE(nodeMatrix(store_, {}, {a}).values.empty());
  const MatrixData noColumns = nodeMatrix(store_, {a, a}, {});
  ASSERT_EQ(noColumns.values.size(), 2u);
  EXPECT_TRUE(noColumns.values[0].empty());
}

TEST_F(NodeMatrixTest, OnlyTheFirstThousandPatternsCount) {
  const Node a = node("event", "a"), x = node("entity", "x");
  for (int i = 0; i < 1000; ++i) node("pattern", "top" + std::to_string(i), 0.9);
  const Node low = node("pattern", "low", 0.1);
  edge(a, low, 0.8);
  edge(low, x, 0.8);
  EXPECT_FALSE(nodeMatrix(store_, {a}, {x}).values[0][0].has_value());
}

}  // namespace
}  // namespace drovi
