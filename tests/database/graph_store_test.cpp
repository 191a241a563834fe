// The graph reads made by name (database/graph_store.h): the ends of the weight ranking.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Each test gets a fresh fixture and so a new database file; weigh() writes a ranking into it and
// titles() reads its two ends back as plain names.
class GraphStoreTest : public ::testing::Test {
 protected:
  // `count` weighed events "E1" ... "En", E1 the heaviest.
  void weigh(int count) {
    store.db().transaction([&] {
      for (int i = 1; i <= count; ++i) {
        const std::int64_t id = NodeStore(store.db(), systemClock())
                                    .upsert(NodeKind::Event, "current", "E" + std::to_string(i), "", "", std::nullopt,
                                            std::nullopt, std::nullopt, 0.5)
                                    .id;
        // The weight row is written directly, so the test picks the ranking itself: effective is 1
        // - i / 100, which gives E1 0.99 and E12 0.88, and the order by weight is the order of the
        // numbers.
        store.db().execute(
            "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, "
            "consequence, centrality, confirmation, effective, updated) VALUES (?, 'data', 1, 1, 1, 1, 1, 1, 1, 1, 1, "
            "?, 0)",
            {id, 1.0 - i / 100.0});
      }
    });
  }
  std::vector<std::string> titles(std::size_t heaviest, std::size_t lightest) {
    std::vector<std::string> out;
    for (const GraphStore::WeighedNode& node : GraphStore(store.db()).weightExtremes(heaviest, lightest)) {
      // The title that comes with a weighed node must be the one its own id leads to, so an id
      // paired with another node's title fails here.
      EXPECT_EQ(GraphStore(store.db()).node(node.id)->title, node.title);
      out.push_back(node.title);
    }
    return out;
  }

  // The folder is declared before the store because the store's path comes from it; members are
  // destroyed in reverse order, so the store goes first.
  test::TempDir folder;
  Store store{folder.file("graph.sqlite").string()};
};

TEST_F(GraphStoreTest, WeightExtremesAreTheFirstAndTheLastOfTheRanking) {
  struct Case {
    int events;
    std::size_t heaviest;
    std::size_t lightest;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, 6, 3, {}},
      {12, 6, 3, {"E1", "E2", "E3", "E4", "E5", "E6", "E10", "E11", "E12"}},
      {9, 6, 3, {"E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9"}},
      // A ranking shorter than the two ends together gives its overlap twice.
      {4, 3, 2, {"E1", "E2", "E3", "E3", "E4"}},
      {4, 0, 2, {"E3", "E4"}},
      {4, 2, 0, {"E1", "E2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    // Both tables are emptied for each case; otherwise the 12 events of the second case would
    // still be ranked when the third expects nine.
    store.db().execute("DELETE FROM weight");
    store.db().execute("DELETE FROM node");
    weigh(c.events);
    EXPECT_EQ(titles(c.heaviest, c.lightest), c.expected);
  }
}

TEST_F(GraphStoreTest, AFailingReadListsNothing) {
  weigh(3);
  // The nodes are still there and only the ranking is gone, so the empty list comes from the
  // failed statement, whose error does not reach the caller.
  store.db().execute("DROP TABLE weight");
  EXPECT_TRUE(GraphStore(store.db()).weightExtremes(6, 3).empty());
}

}  // namespace
}  // namespace drovi
