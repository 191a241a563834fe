/*
 * Checks how actions are read, listed, found by index and ended, each test against a fresh
 * database in a temporary folder. Rows go in through plain SQL rather than through ActionStore, so
 * a test can plant cells of the wrong type or any mix of status and times. The results are then
 * read back through ActionStore, and a few checks query the same connection directly. The last two
 * tests cover ending an action: the first call to completeAction on a pending row wins, and later
 * or concurrent ones return false and change nothing.
 */
#include "drovi/database/action_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class ActionStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: the store opens a file inside the folder, and db and
  // actions both refer to the store's connection. Destruction runs in reverse, so the folder goes
  // last.
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
  ActionStore actions{db};

  // A row written as the dispatch writes it, with the cells a test wants to vary.
  void row(const std::string& id, SQLParam kind, const std::string& target, const std::string& status,
           SQLParam questionID, SQLParam createdAt, SQLParam completedAt = nullptr) {
    // The cells that may hold the wrong type are SQLParam, so a number can stand as a kind or a
    // text as a time. The payload is fixed at '{}' and the result starts empty.
    db.execute(
        "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at, completed_at) "
        "VALUES(?,?,?,'{}',?,'',?,?,?)",
        {id, kind, target, status, questionID, createdAt, completedAt});
  }
  // Keeps the order of the records, so comparing ids also checks the sorting.
  static std::vector<std::string> ids(const std::vector<ActionRecord>& records) {
    std::vector<std::string> result;
    for (const ActionRecord& r : records) result.push_back(r.id);
    return result;
  }
};

TEST_F(ActionStoreTest, MalformedCellsReadAsTheirDefaults) {
  row("drv-a", "schedule", "sentrel", "pending", nullptr, 100.5);
  row("drv-b", "harvest schedule", "grok", "done", 7.9, 200, 250);
  // Every varied cell is unusable here: the times are words and the question is no number. The
  // required creation time then reads as 0, while the optional fields read as absent.
  row("drv-c", 42, "grok", "error", "q7", "yesterday", "later");

  const ActionRecord a = *actions.action("drv-a");
  EXPECT_EQ(a.kind, ActionKind::Schedule);
  EXPECT_EQ(a.questionID, std::nullopt);
  EXPECT_EQ(a.createdAt, 100.5);
  EXPECT_EQ(a.completedAt, std::nullopt);
  EXPECT_EQ(a.payload, "{}");

  const ActionRecord b = *actions.action("drv-b");
  EXPECT_EQ(b.kind, ActionKind::Note);  // a text that names no kind
  EXPECT_EQ(b.questionID, 7);           // a real is truncated
  EXPECT_EQ(b.completedAt, 250.0);

  const ActionRecord c = *actions.action("drv-c");
  EXPECT_EQ(c.kind, ActionKind::Note);
  EXPECT_EQ(c.questionID, std::nullopt);
  EXPECT_EQ(c.createdAt, 0.0);
  EXPECT_EQ(c.completedAt, std::nullopt);

  EXPECT_EQ(actions.action("drv-none"), std::nullopt);
}

TEST_F(ActionStoreTest, ListsSelectAndOrderAsTheirCallersNeed) {
  // Creation times run from 100 to 500, so the newest three are 5, 4 and 3.
  for (int i = 1; i <= 5; ++i) row("drv-" + std::to_string(i), "note", "sentrel", "pending", nullptr, 100 * i);
  EXPECT_EQ(ids(actions.actions(3)), (std::vector<std::string>{"drv-5", "drv-4", "drv-3"}));

  row("drv-model", "research", "grok", "pending", nullptr, 600);
  row("drv-ended", "research", "sentrel", "done", nullptr, 700, 710);
  // Sorted before comparing, so this test sets no order for pendingActions.
  std::vector<std::string> pending = ids(actions.pendingActions("sentrel"));
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"drv-1", "drv-2", "drv-3", "drv-4", "drv-5"}));
  EXPECT_EQ(ids(actions.pendingActions("grok")), std::vector<std::string>{"drv-model"});

  // Research of question 9: done research and deep dives only, by completion, not creation.
  row("drv-r-old", "research", "grok", "done", 9, 900, 1000);
  // Created before drv-r-old (800 against 900) but completed after it (2000 against 1000), so
  // sorting by creation would reverse the expected list.
  row("drv-r-new", "deep_dive", "sentrel", "done", 9, 800, 2000);
  // This row and the next three each miss one condition: status for two of them, then kind, then
  // question. The last three completed latest, so a missing filter would put them at the front.
  row("drv-r-pending", "research", "sentrel", "pending", 9, 950);
  row("drv-r-failed", "deep_dive", "grok", "error", 9, 960, 3000);
  row("drv-r-verify", "verify", "grok", "done", 9, 970, 4000);
  row("drv-r-other", "research", "grok", "done", 8, 980, 5000);
  EXPECT_EQ(ids(actions.research(9, 10)), (std::vector<std::string>{"drv-r-new", "drv-r-old"}));
  // The limit has to apply after the sorting, or the older one could be returned.
  EXPECT_EQ(ids(actions.research(9, 1)), std::vector<std::string>{"drv-r-new"});
}

TEST_F(ActionStoreTest, ThePendingActionsOfATargetAreFoundThroughTheirIndex) {
  std::string plan;
  // The statement is spelled out here, so the check covers this text and does not follow a change
  // made to a query inside ActionStore.
  for (const Row& step :
       db.query("EXPLAIN QUERY PLAN SELECT * FROM action WHERE status = 'pending' AND target = ?", {"sentrel"})) {
    plan += step.text("detail") + "\n";
  }
  // SQLite writes "USING COVERING INDEX" when an index alone answers a query, which this search
  // would not match; SELECT * needs the table as well.
  EXPECT_NE(plan.find("USING INDEX action_pending"), std::string::npos) << plan;
}

TEST_F(ActionStoreTest, AnActionEndsOnceAndStaysEnded) {
  // An unknown id is refused, and no row is created for it.
  EXPECT_FALSE(actions.completeAction("drv-none", "done", "{}", 200));
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM action"), 0);

  row("drv-1", "research", "sentrel", "pending", nullptr, 100);
  EXPECT_TRUE(actions.completeAction("drv-1", "done", "{\"a\":1}", 200));
  const ActionRecord done = *actions.action("drv-1");
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.result, "{\"a\":1}");
  EXPECT_EQ(done.completedAt, 200.0);  // the caller's clock, not the system's

  // Neither a second answer nor a later failure moves it again.
  EXPECT_FALSE(actions.completeAction("drv-1", "done", "{\"a\":2}", 300));
  EXPECT_FALSE(actions.completeAction("drv-1", "error", "no answer within six hours", 300));
  // Compares the whole record, so the first result and its completion time must survive too.
  EXPECT_EQ(*actions.action("drv-1"), done);

  // An error is as final as a success: a late answer does not revive the action.
  row("drv-2", "forecast", "sentrel", "pending", nullptr, 100);
  EXPECT_TRUE(actions.completeAction("drv-2", "error", "boom", 200));
  EXPECT_FALSE(actions.completeAction("drv-2", "done", "{}", 300));
  EXPECT_EQ(actions.action("drv-2")->status, "error");
  EXPECT_EQ(actions.action("drv-2")->result, "boom");
}

TEST_F(ActionStoreTest, OfThreadsRacingToEndOneActionExactlyOneWins) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // Each round needs its own row, since an ended action cannot be raced for again.
    const std::string id = "drv-race" + std::to_string(round);
    row(id, "forecast", "sentrel", "pending", nullptr, 100);
    // Holds all eight threads until the last has arrived; otherwise the first could finish before
    // the others start. They share one ActionStore and its connection.
    std::latch start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; the rest is captured by reference and
      // outlives the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (actions.completeAction(id, "done", std::to_string(t), 200)) {
          ++winners;
          winner = t;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Stops the test unless there was a single winner, as the winner's number read below means
    // nothing otherwise.
    ASSERT_EQ(winners.load(), 1) << id;
    EXPECT_EQ(actions.action(id)->result, std::to_string(winner.load())) << id;  // the winner's answer stays
  }
}

}  // namespace
}  // namespace drovi
