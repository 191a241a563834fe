#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class VectorIndexStoreTest : public ::testing::Test {
 protected:
  VectorIndexStoreTest() : store_(dir_.file("graph.sqlite").string()) {}

  void addNode(const std::string& kind, const std::string& subkind, const std::string& title, SQLParam embedding) {
    const std::int64_t id =
        store_.db().insert("INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES(?,?,?,?,0,0)",
                           {kind, subkind, title, kind + ":" + title});
    store_.db().execute("UPDATE node_vector SET embedding = ? WHERE node_id = ?", {embedding, id});
  }
  static SQLBlob blob(const std::vector<float>& v, size_t extraBytes = 0) {
    SQLBlob b = Vector::data(v);
    b.resize(b.size() + extraBytes, 0x7F);
    return b;
  }

  test::TempDir dir_;
  Store store_;
};

TEST_F(VectorIndexStoreTest, LoadsTheStoredVectorsOfKnownKindsInRowOrder) {
  addNode("event", "current", "a", blob({0.6f, 0.8f}, 2));    // trailing bytes ignored
  addNode("entity", "", "b", nullptr);                        // no vector yet
  addNode("oddity", "", "c", blob({1.0f, 0.0f}));             // not one of the four kinds
  addNode("factor", "state", "d", blob({1.0f, 0.0f, 0.0f}));  // another dimension
  addNode("pattern", "", "e", blob({0.6f, 0.8f}));
  addNode("entity", "", "f", "not a blob");

  VectorIndex index;
  index.add(99, NodeKind::Event, "", std::vector<float>{1.0f});
  index.load(store_);
  EXPECT_EQ(index.count(), 2u);
  EXPECT_EQ(index.dimension(), 2u);
  EXPECT_FALSE(index.vector(99).has_value());
  const auto hits = index.search(std::vector<float>{0.6f, 0.8f}, {});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 1);  // equal scores: row order
  EXPECT_EQ(hits[0].kind, NodeKind::Event);
  EXPECT_EQ(hits[0].subkind, "current");
  EXPECT_EQ(hits[1].id, 5);
  EXPECT_EQ(hits[1].kind, NodeKind::Pattern);

  // The same index as from the store's list of embedded nodes.
  VectorIndex fromList;
  fromList.load(GraphStore(store_.db()).allEmbeddings());
  EXPECT_EQ(fromList.count(), index.count());
  EXPECT_EQ(fromList.search(std::vector<float>{0.6f, 0.8f}, {}), hits);
}

TEST_F(VectorIndexStoreTest, AnEmptyTableEmptiesTheIndexAndABrokenOneLeavesIt) {
  VectorIndex index;
  index.add(1, NodeKind::Event, "", std::vector<float>{1.0f});
  index.load(store_);
  EXPECT_EQ(index.count(), 0u);

  index.add(1, NodeKind::Event, "", std::vector<float>{1.0f});
  store_.db().executeScript("ALTER TABLE node RENAME TO node_gone;");
  index.load(store_);
  EXPECT_EQ(index.count(), 1u);
}

// The nearest rows of each query among one kind and subkind, the index behind the database:
// equal scores come in ascending ids, also where the smaller id is a row the index holds
// itself (a vector given after the copy was made) and the larger one the copy's.
TEST_F(VectorIndexStoreTest, NearestRowsAreTheBestScoresThenTheSmallestIDs) {
  addNode("event", "current", "a", blob({1.0f, 0.0f}));     // 1
  addNode("event", "current", "b", nullptr);                // 2: a vector after the load
  addNode("event", "current", "c", blob({1.0f, 0.0f}));     // 3
  addNode("entity", "", "d", blob({1.0f, 0.0f}));           // 4: another kind
  addNode("event", "historical", "e", blob({1.0f, 0.0f}));  // 5: another subkind
  addNode("event", "current", "f", blob({0.0f, 1.0f}));     // 6
  VectorIndex index;
  index.load(store_);
  store_.db().execute("UPDATE node_vector SET embedding = ? WHERE node_id = 2", {blob({1.0f, 0.0f})});

  using Found = std::vector<VectorIndex::Neighbour>;
  const std::vector<float> queries = {1.0f, 0.0f, 0.0f, 1.0f};
  const std::vector<std::int64_t> own = {3, 1};  // each query's own row is left out
  const auto nearest = [&](size_t k, float minScore) {
    return index.nearest(queries, own, 2, NodeKind::Event, "current", k, minScore);
  };
  const auto three = nearest(3, -1.0f);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ((*three)[0], (Found{{1, 1.0f}, {2, 1.0f}, {6, 0.0f}}));
  EXPECT_EQ((*three)[1], (Found{{6, 1.0f}, {2, 0.0f}, {3, 0.0f}}));
  const auto close = nearest(6, 0.5f);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ((*close)[0], (Found{{1, 1.0f}, {2, 1.0f}}));
  EXPECT_EQ((*close)[1], (Found{{6, 1.0f}}));
  // Rows of another length are not in the index: it cannot answer for them.
  EXPECT_FALSE(index.nearest(std::vector<float>{1.0f, 0.0f, 0.0f}, std::vector<std::int64_t>{9}, 3, NodeKind::Event,
                             "current", 3, -1.0f));
}

}  // namespace
}  // namespace drovi
