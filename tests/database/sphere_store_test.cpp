// The sphere views over the graph that a host application's sphere screens read: the push of
// current events on the nodes they link to, everywhere and in one sphere, and a sphere's day
// series on the local calendar. (The tensions are tested with the sphere reads, intake/.)
#include "drovi/database/sphere_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

constexpr double kSphereDay = 86'400;
constexpr double kSphereNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

class SphereStoreTest : public ::testing::Test {
 protected:
  SphereStoreTest() { env_.set("TZ", "UTC"); }

  // A node; `weight` none leaves the event weight NULL (the salience counts).
  std::int64_t node(const std::string& kind, const std::string& subkind, const std::string& title,
                    const std::string& domain, double salience, std::optional<double> weight = std::nullopt,
                    double created = kSphereNow) {
    return store_.db().insert(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, weight, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {kind, subkind, title, domain, kind + ":" + title, salience, weight, created, created});
  }
  std::int64_t event(const std::string& title, const std::string& domain, double salience,
                     std::optional<double> weight = std::nullopt, double created = kSphereNow) {
    return node("event", "current", title, domain, salience, weight, created);
  }
  void edge(std::int64_t src, std::int64_t dst, const std::string& relation, double weight) {
    store_.db().execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(?,?,?,?,?)",
                        {src, dst, relation, weight, kSphereNow});
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  Store store_{dir_.file("spheres.sqlite").string()};
  test::FakeClock clock_{kSphereNow};
  SphereStore spheres_{store_.db(), clock_};
};

TEST_F(SphereStoreTest, ActivationSumsThePushOfCurrentEventsLargestFirst) {
  const std::int64_t war = event("war", "conflict", 0.1, 0.5);
  const std::int64_t cut = event("supply cut", "energy", 0.8);  // NULL weight: salience 0.8
  const std::int64_t old = node("event", "historical", "old war", "conflict", 1.0);
  const std::int64_t prices = node("factor", "economic", "prices", "", 0.5);
  const std::int64_t trade = node("factor", "economic", "trade", "", 0.5);
  edge(war, prices, "drives", -0.6);  // |weight| counts
  edge(cut, prices, "drives", 0.5);
  edge(cut, trade, "drives", 1.0);
  edge(war, trade, "eases", 1.0);    // another relation
  edge(old, trade, "drives", 1.0);   // not a current event
  edge(prices, war, "drives", 1.0);  // from a factor to the event: no push on the event

  const std::vector<Activation> all = spheres_.activation("drives", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (Activation{trade, "trade", "economic", 0.8}));
  EXPECT_EQ(all[1].id, prices);
  EXPECT_NEAR(all[1].value, 0.6 * 0.5 + 0.5 * 0.8, 1e-12);
  EXPECT_EQ(spheres_.activation("drives", 1).size(), 1u);
  EXPECT_EQ(spheres_.activation("drives", -1).size(), 2u);
  EXPECT_TRUE(spheres_.activation("involves", 10).empty());

  // One sphere: only the edges from its own current events count.
  const std::vector<Activation> conflict = spheres_.sphereActivation("conflict", "drives", 10);
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0].id, prices);
  EXPECT_NEAR(conflict[0].value, 0.3, 1e-12);
  EXPECT_EQ(spheres_.sphereActivation("energy", "drives", 1).at(0).id, trade);
  EXPECT_TRUE(spheres_.sphereActivation("markets", "drives", 10).empty());
}

TEST_F(SphereStoreTest, TheDaySeriesHoldsEveryDayOfTheWindowEndingToday) {
  constexpr double kFirstDay = 1'699'401'600;  // 2023-11-08 00:00 UTC; kSphereNow is on 2023-11-14
  event("today", "conflict", 0.5, 0.25, kSphereNow - 3'600);
  event("day 5 a", "conflict", 0.4, std::nullopt, kFirstDay + 4 * kSphereDay + 100);
  event("day 5 b", "conflict", 0.1, 0.2, kFirstDay + 4 * kSphereDay + 200);
  event("first day", "conflict", 0.3, std::nullopt, kFirstDay);
  event("before the window", "conflict", 0.9, std::nullopt, kFirstDay - 1);
  event("tomorrow", "conflict", 0.9, std::nullopt, kSphereNow + kSphereDay);
  event("other sphere", "energy", 0.9, std::nullopt, kSphereNow - 3'600);
  node("event", "historical", "historical", "conflict", 0.9, std::nullopt, kSphereNow - 3'600);

  const std::vector<SphereDay> days = spheres_.sphereDaily("conflict", 7);
  ASSERT_EQ(days.size(), 7u);
  for (std::size_t i = 0; i < days.size(); ++i) EXPECT_EQ(days[i].day, kFirstDay + kSphereDay * static_cast<double>(i));
  EXPECT_EQ(days[0].events, 1);
  EXPECT_NEAR(days[0].weight, 0.3, 1e-12);
  EXPECT_EQ(days[4].events, 2);
  EXPECT_NEAR(days[4].weight, 0.6, 1e-12);
  EXPECT_EQ(days[6].events, 1);
  EXPECT_NEAR(days[6].weight, 0.25, 1e-12);
  for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_EQ(days[i], (SphereDay{days[i].day, 0, 0})) << i;

  EXPECT_EQ(spheres_.sphereDaily("conflict", 1), (std::vector<SphereDay>{{kFirstDay + 6 * kSphereDay, 1, 0.25}}));
  for (std::int64_t none : {0, -3, 1'000'001}) EXPECT_TRUE(spheres_.sphereDaily("conflict", none).empty()) << none;

  // Today follows the store's clock.
  clock_.advance(kSphereDay);
  EXPECT_EQ(spheres_.sphereDaily("conflict", 7).front().day, kFirstDay + kSphereDay);
  EXPECT_EQ(spheres_.sphereDaily("conflict", 7).back().events, 1);  // "tomorrow" is today now
}

TEST_F(SphereStoreTest, TheDaySeriesFollowsTheLocalCalendarAcrossDaylightSaving) {
  // New York leaves daylight saving on 2023-11-05, a day of 25 hours.
  env_.set("TZ", "America/New_York");
  constexpr double kNov4 = 1'699'070'400;                                         // 00:00 EDT
  constexpr double kNov5 = 1'699'156'800;                                         // 00:00 EDT
  constexpr double kNov6 = 1'699'246'800;                                         // 00:00 EST
  event("late on the long day", "conflict", 0.5, std::nullopt, 1'699'245'000);    // Nov 5 23:30 EST
  event("early on the first day", "conflict", 0.5, std::nullopt, 1'699'099'200);  // Nov 4 08:00 EDT
  clock_.set(1'699'290'000);                                                      // Nov 6 12:00 EST
  const std::vector<SphereDay> days = spheres_.sphereDaily("conflict", 3);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], (SphereDay{kNov4, 1, 0.5}));
  EXPECT_EQ(days[1], (SphereDay{kNov5, 1, 0.5}));
  EXPECT_EQ(days[2], (SphereDay{kNov6, 0, 0}));
}

TEST_F(SphereStoreTest, DatabaseErrorsGiveEmptyViews) {
  event("war", "conflict", 0.5);
  store_.db().executeScript("DROP TABLE edge; DROP TABLE node;");
  EXPECT_NO_THROW({
    EXPECT_TRUE(spheres_.activation("drives", 10).empty());
    EXPECT_TRUE(spheres_.sphereActivation("conflict", "drives", 10).empty());
    EXPECT_TRUE(spheres_.sphereDaily("conflict", 7).empty());
  });
}

}  // namespace
}  // namespace drovi
