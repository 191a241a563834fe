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
