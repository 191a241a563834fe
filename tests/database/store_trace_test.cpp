// Trace rows of panel runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

// Each test gets its own Store on a database file in its own temporary directory, so no trace rows
// carry over between tests.
class StoreTrace : public ::testing::Test {
 protected:
  Rows traceRows() {
    return store_.db().query("SELECT run_id, question_id, kind, item_id FROM trace ORDER BY run_id, kind, item_id");
  }

  // Declared before the store, so it is destroyed after the store that uses its file.
  test::TempDir dir_;
  Store store_{dir_.file("drovi.sqlite").string()};
};

TEST_F(StoreTrace, RecordsEachItemOncePerRun) {
  // The repeated event 12 gives one row, while analogue 12 keeps its own because the kind differs.
  store_.insertTrace("RUN-A", 7, {{"event", 12}, {"rule", 3}, {"event", 12}, {"analogue", 12}});
  store_.insertTrace("RUN-B", 7, {{"event", 12}});
  store_.insertTrace("RUN-C", 7, {});
  const Rows rows = traceRows();
  std::vector<std::string> seen;
  for (const Row& row : rows) {
    EXPECT_EQ(row.int64("question_id"), 7);
    seen.push_back(row.text("run_id") + " " + row.text("kind") + " " + std::to_string(row.int64("item_id")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"RUN-A analogue 12", "RUN-A event 12", "RUN-A rule 3", "RUN-B event 12"}));
}

TEST_F(StoreTrace, AFailingItemLeavesTheRunWithoutRows) {
  store_.db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON trace WHEN NEW.item_id = 99 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The call swallows the refusal, and event 1, listed before the refused item, is missing too: a
  // run's items go in together or not at all.
  EXPECT_NO_THROW(store_.insertTrace("RUN-A", 7, {{"event", 1}, {"event", 99}, {"event", 2}}));
  EXPECT_TRUE(traceRows().empty());
  store_.insertTrace("RUN-B", 7, {{"event", 1}});
  EXPECT_EQ(traceRows().size(), 1u);
}

}  // namespace
}  // namespace drovi
