// What the stores of commissioned work, the fleet's relay, the evidence classification and the
// gateway's usage reads (action_store.h, relay_store.h, classification_store.h,
// usage_store.h) do when a statement fails: the readers that may come
// back empty do, the writers that drop a failure change nothing, and the writers a caller
// relies on throw.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/classification_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/relay_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class WorkStoresTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
};

TEST_F(WorkStoresTest, AFailedReadComesBackEmptyAndACheckedWriteThrows) {
  db.execute(
      "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at) "
      "VALUES('drv-1', 'forecast', 'sentrel', '{}', 'pending', '', 1, 100)");
  db.execute(
      "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at) "
      "VALUES('claude', 'sonnet', 'panel', 1, 1, 0, 100)");
  RelayStore relays(db);
  ActionStore actions(db);
  UsageStore usage(db, systemClock());
  ASSERT_EQ(relays.requestsSince("sentrel", 0), 1);
  ASSERT_EQ(usage.callsSince("claude", 0), 1);

  // Every table these reads use, gone: each statement fails to prepare.
  for (const char* table : {"action", "signal", "usage", "node"}) db.execute(std::string("DROP TABLE ") + table);

  EXPECT_EQ(relays.requestsSince("sentrel", 0), 0);
  EXPECT_EQ(relays.newestPendingRequest("sentrel", 1), std::nullopt);
  int visited = 0;
  EXPECT_FALSE(relays.forEachSent("sentrel", 0, [&](const RelayStore::SentAction&) { ++visited; }));
  EXPECT_EQ(visited, 0);
  const RelayStore::Findings findings = relays.harvestFindings("Sentrel: Energy", 0);
  EXPECT_EQ(findings.count, 0);
  EXPECT_EQ(findings.last, std::nullopt);
  EXPECT_THROW(actions.expireForecastRequests("sentrel", 200, 300), SQLiteError);
  EXPECT_THROW(actions.replaceForecastRequests("sentrel", 1, "drv-2", 300), SQLiteError);
  EXPECT_FALSE(actions.hasDeepDiveSince(1, 0));
  EXPECT_EQ(usage.callsSince("claude", 0), 0);
  EXPECT_TRUE(usage.callsOf(std::vector<std::string>{"claude"}, 0).empty());
  EXPECT_TRUE(ClassificationStore(db).unclassifiedEvents(30).empty());

  // The dispatch must not go on without its row.
  EXPECT_THROW(actions.insert({.id = "drv-3", .kind = ActionKind::Research, .target = "grok", .createdAt = 300}),
               SQLiteError);
  const std::vector<std::pair<std::int64_t, std::string>> natures = {{1, "data"}};
  EXPECT_THROW(NodeStore(db).setNatures(natures), SQLiteError);
}

TEST_F(WorkStoresTest, ARefusedFlagIsThrownAndChangesNothing) {
  db.execute("INSERT INTO question(id, text, status, attention, created_at) VALUES(1, 'Q?', 'open', 2, 0)");
  db.execute("CREATE TRIGGER refuse_flags BEFORE UPDATE ON question BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_THROW(QuestionStore(db).flagForResearch(1, "new research"), SQLiteError);
  EXPECT_EQ(db.scalarDouble("SELECT attention FROM question WHERE id = 1"), 2);
}

}  // namespace
}  // namespace drovi
