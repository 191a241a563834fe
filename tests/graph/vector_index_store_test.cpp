#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace drovi
