// The starter questions: the fixed list, and adding them once or again with force.
#include "drovi/engine/starter_questions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// The slug later serves as a starter question's external_id in the question table, so two entries
// must not share one.
TEST(StarterQuestionListTest, FifteenWithDistinctSlugsDaysAndSpheres) {
  const std::vector<StarterQuestion>& all = StarterQuestions::all();
  ASSERT_EQ(all.size(), 15u);
  std::set<std::string> slugs;
  for (const StarterQuestion& q : all) {
    slugs.insert(q.slug);
    EXPECT_TRUE(TimeUtil::parseIsoDay(q.deadline).has_value()) << q.slug;
    EXPECT_EQ(q.spheres.size(), 3u) << q.slug;
    EXPECT_FALSE(q.criteria.empty()) << q.slug;
  }
  // The set drops repeats, so a slug used twice would leave 14 here.
  EXPECT_EQ(slugs.size(), 15u);
  EXPECT_EQ(all[0].slug, "trilateral-summit");
  EXPECT_EQ(all[13].spheres, (std::vector<std::string>{"politics", "belief", "society"}));
}

class StarterQuestionsTest : public test::EngineFixture {
 protected:
  StarterQuestionsTest() {
    // The rows and the "questions.starter" mark are reset together. Rows left behind would count
    // as present, and a mark left at "1" would make the unforced call add nothing.
    store().db().execute("DELETE FROM question WHERE origin = 'starter'");
    SettingsStore(store().db()).set("questions.starter", "");
  }
  std::int64_t starters() { return store().db().scalarInt("SELECT count(*) FROM question WHERE origin = 'starter'"); }
};

TEST_F(StarterQuestionsTest, AddedOnceThenOnlyWhatWasDeleted) {
  EXPECT_EQ(addStarterQuestions(engine(), false), 15);
  EXPECT_EQ(starters(), 15);
  EXPECT_EQ(SettingsStore(store().db()).get("questions.starter"), "1");
  // The three spheres are joined with a middle dot to form the category, and the deadline is
  // stored as the time that parseIsoDay gives.
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM question WHERE external_id = 'us-cpi-4' AND category = "
                                   "'monetary \u00b7 energy \u00b7 society' AND deadline = ?",
                                   {*TimeUtil::parseIsoDay("2027-04-30")}),
            1);
  // This snapshot is the base for the last check: the three calls that follow may add only one
  // line between them, so a call that adds no question does not log one each time.
  const auto logged = logLines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Starter questions: 15 added across shared uncertainties"), 1);

  EXPECT_EQ(addStarterQuestions(engine(), false), 0);  // marked
  store().db().execute("UPDATE question SET status = 'yes' WHERE external_id = 'haiti-election'");
  EXPECT_EQ(addStarterQuestions(engine(), true), 0);  // resolved ones count as present
  // Force compares by external_id and fills gaps only: one row is deleted, one comes back, and the
  // total returns to 15.
  store().db().execute("DELETE FROM question WHERE external_id = 'spr-release'");
  EXPECT_EQ(addStarterQuestions(engine(), true), 1);
  EXPECT_EQ(starters(), 15);
  EXPECT_EQ(logLines().size(), logged.size() + 1);
}

}  // namespace
}  // namespace drovi
