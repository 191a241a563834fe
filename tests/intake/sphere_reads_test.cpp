// The sphere's heaviest current events and the open questions nearest them.
#include "drovi/intake/sphere_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/graph/vector_index.h"
#include "engine/engine_fixture.h"

namespace drovi {
namespace {

class SphereReads : public test::EngineFixture {
 protected:
  // A node of the sphere; `weight` none leaves the weight NULL (the salience counts).
  std::int64_t event(const std::string& title, const std::string& domain, double salience,
                     std::optional<double> weight = std::nullopt, double created = kNow,
                     const std::string& subkind = "current") {
    store().db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, weight, created_at, updated_at) "
        "VALUES('event', ?, ?, ?, ?, ?, ?, ?, ?)",
        {subkind, title, domain, "event:" + title, salience, weight ? SQLParam(*weight) : SQLParam(), created,
         created});
    return store().db().query("SELECT last_insert_rowid() AS id").front().int64("id");
  }
  void vector(std::int64_t id, std::vector<float> v) { engine().index().add(id, NodeKind::Event, "current", v); }
  std::int64_t question(const std::string& text, std::vector<float> v) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    const std::int64_t id = store().upsertQuestion(q).id;
    if (!v.empty()) store().setQuestionEmbedding(id, v);
    return id;
  }
  std::int64_t node(const std::string& kind, const std::string& title) {
    store().db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, created_at, updated_at) "
        "VALUES(?, 'factor', ?, '', ?, 0.5, ?, ?)",
        {kind, title, kind + ":" + title, kNow, kNow});
    return store().db().query("SELECT last_insert_rowid() AS id").front().int64("id");
  }
  void edge(std::int64_t src, std::int64_t dst, const std::string& relation, double weight) {
    store().db().execute("INSERT INTO edge(src, dst, relation, weight, created_at) VALUES(?,?,?,?,?)",
                         {src, dst, relation, weight, kNow});
  }
  // A signal, read into `nodeID` when given.
  void signal(const std::string& source, const std::string& url, double fetched,
              std::optional<double> published = std::nullopt, std::optional<std::int64_t> nodeID = std::nullopt) {
    store().db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, published_at, fetched_at, status, node_id) "
        "VALUES('rss', ?, ?, ?, ?, ?, ?, ?)",
        {source, url, url, published ? SQLParam(*published) : SQLParam(), fetched, nodeID ? 1 : 0,
         nodeID ? SQLParam(*nodeID) : SQLParam()});
  }
  std::vector<std::string> findings(const std::string& sphere, std::int64_t limit) {
    std::vector<std::string> urls;
    for (const Signal& s : store().sphereFindings(sphere, limit)) urls.push_back(s.url);
    return urls;
  }
  std::vector<std::pair<std::string, double>> near(std::int64_t limit) {
    std::vector<std::pair<std::string, double>> out;
    for (const NearQuestion& q : questionsNearSphere(engine(), "conflict", limit)) {
      out.emplace_back(q.question.text, q.closeness);
    }
    return out;
  }
};

TEST_F(SphereReads, SphereEventsHeaviestThenNewest) {
  event("light", "conflict", 0.2);
  event("heavy by salience", "conflict", 0.9);
  event("weighted", "conflict", 0.1, 0.7, kNow - 10);
  event("weighted newer", "conflict", 0.1, 0.7, kNow);
  event("other sphere", "energy", 1.0);
  event("historical", "conflict", 1.0, std::nullopt, kNow, "historical");
  std::vector<std::string> titles;
  for (const SphereEvent& e : store().sphereEvents("conflict", 3)) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"heavy by salience", "weighted newer", "weighted"}));
  EXPECT_EQ(store().sphereEvents("conflict", -1).size(), 4u);
  EXPECT_TRUE(store().sphereEvents("Conflict", 10).empty());
}

TEST_F(SphereReads, ClosenessIsTheMeanOfTheBestThreeProducts) {
  // Products with q = (1, 0) are the first components.
  for (float x : {0.9f, 0.8f, 0.7f, 0.1f, 0.0f}) vector(event("e" + std::to_string(x), "conflict", 0.5), {x, 0.2f});
  vector(event("elsewhere", "energy", 0.5), {5.0f, 0.0f});
  event("no vector", "conflict", 0.5);
  question("best three", {1, 0});
  question("other length", {1, 0, 0});
  question("no vector", {});
  question("second axis", {0, 1});
  const auto found = near(10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "best three");
  EXPECT_NEAR(found[0].second, (0.9 + 0.8 + 0.7) / 3, 1e-6);
  EXPECT_EQ(found[1].first, "second axis");
  EXPECT_NEAR(found[1].second, 0.2, 1e-6);
  EXPECT_EQ(near(1).size(), 1u);
  EXPECT_TRUE(near(0).empty());
}

TEST_F(SphereReads, FewEventsAndTies) {
  vector(event("one", "conflict", 0.5), {0.5f, 0.5f});
  const std::int64_t older = question("older", {1, 1});
  const std::int64_t newer = question("newer", {1, 1});
  store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow - 100, older});
  store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow, newer});
  // One event: that product; equal closeness keeps the most recently updated first.
  const auto found = near(5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0].second, 1.0, 1e-6);
  EXPECT_EQ(found[0].first, "newer");
  EXPECT_EQ(found[1].first, "older");

  vector(event("two", "conflict", 0.4), {1.0f, 1.0f});
  EXPECT_NEAR(near(1)[0].second, (1.0 + 2.0) / 2, 1e-6);
}

TEST_F(SphereReads, NoEventVectorsNoQuestions) {
  event("no vector", "conflict", 0.5);
  question("q", {1, 0});
  EXPECT_TRUE(near(3).empty());
}

TEST_F(SphereReads, TensionsListEveryTwelveSpheresInOrder) {
  std::vector<Tension> empty = store().tensions();
  ASSERT_EQ(empty.size(), 12u);
  for (std::size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i], (Tension{Spheres::all()[i].id, 0, 0}));
  }

  event("null weight counts its salience", "conflict", 0.4);
  event("weighted", "conflict", 0.1, 0.7);
  event("energy", "energy", 0.2, 0.3);
  event("no sphere", "nowhere", 1.0);
  event("historical", "conflict", 1.0, std::nullopt, kNow, "historical");
  const std::vector<Tension> tensions = store().tensions();
  ASSERT_EQ(tensions.size(), 12u);
  for (const Tension& t : tensions) {
    if (t.sphere == "conflict") {
      EXPECT_EQ(t.events, 2);
      EXPECT_NEAR(t.load, 1.1, 1e-12);
    } else if (t.sphere == "energy") {
      EXPECT_EQ(t.events, 1);
      EXPECT_NEAR(t.load, 0.3, 1e-12);
    } else {
      EXPECT_EQ(t, (Tension{t.sphere, 0, 0})) << t.sphere;
    }
  }
}

TEST_F(SphereReads, ActivationSumsThePushOfCurrentEvents) {
  const std::int64_t war = event("war", "conflict", 0.1, 0.5);
  const std::int64_t cut = event("supply cut", "energy", 0.8);  // NULL weight: salience 0.8
  const std::int64_t old = event("old war", "conflict", 1.0, std::nullopt, kNow, "historical");
  const std::int64_t prices = node("factor", "prices");
  const std::int64_t trade = node("factor", "trade");
  edge(war, prices, "drives", -0.6);  // |weight| counts
  edge(cut, prices, "drives", 0.5);
  edge(cut, trade, "drives", 1.0);
  edge(war, trade, "eases", 1.0);   // another relation
  edge(old, trade, "drives", 1.0);  // not a current event

  const std::vector<Activation> all = store().activation("drives", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, trade);
  EXPECT_EQ(all[0].title, "trade");
  EXPECT_EQ(all[0].subkind, "factor");
  EXPECT_NEAR(all[0].value, 0.8, 1e-12);
  EXPECT_EQ(all[1].id, prices);
  EXPECT_NEAR(all[1].value, 0.6 * 0.5 + 0.5 * 0.8, 1e-12);
  EXPECT_EQ(store().activation("drives", 1).size(), 1u);
  EXPECT_EQ(store().activation("drives", -1).size(), 2u);

  const std::vector<Activation> conflict = store().sphereActivation("conflict", "drives", 10);
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0].id, prices);
  EXPECT_NEAR(conflict[0].value, 0.3, 1e-12);
  EXPECT_TRUE(store().sphereActivation("markets", "drives", 10).empty());
}

TEST_F(SphereReads, SphereDailyKeepsEmptyDaysAndTheWindow) {
  constexpr double kDay = 86'400;
  constexpr double kFirstDay = 1'699'401'600;  // 2023-11-08 00:00 UTC; kNow is on 2023-11-14
  event("today", "conflict", 0.5, 0.25, kNow - 3600);
  event("day 5 a", "conflict", 0.4, std::nullopt, kFirstDay + 4 * kDay + 100);
  event("day 5 b", "conflict", 0.1, 0.2, kFirstDay + 4 * kDay + 200);
  event("first day", "conflict", 0.3, std::nullopt, kFirstDay);
  event("before the window", "conflict", 0.9, std::nullopt, kFirstDay - 1);
  event("other sphere", "energy", 0.9, std::nullopt, kNow - 3600);
  event("historical", "conflict", 0.9, std::nullopt, kNow - 3600, "historical");

  const std::vector<SphereDay> days = store().sphereDaily("conflict", 7, kNow);
  ASSERT_EQ(days.size(), 7u);
  for (std::size_t i = 0; i < days.size(); ++i) EXPECT_EQ(days[i].day, kFirstDay + kDay * static_cast<double>(i));
  EXPECT_EQ(days[0].events, 1);
  EXPECT_NEAR(days[0].weight, 0.3, 1e-12);
  EXPECT_EQ(days[4].events, 2);
  EXPECT_NEAR(days[4].weight, 0.6, 1e-12);
  EXPECT_EQ(days[6].events, 1);
  EXPECT_NEAR(days[6].weight, 0.25, 1e-12);
  for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_EQ(days[i], (SphereDay{days[i].day, 0, 0})) << i;

  EXPECT_TRUE(store().sphereDaily("conflict", 0, kNow).empty());
  EXPECT_TRUE(store().sphereDaily("conflict", -3, kNow).empty());
}

TEST_F(SphereReads, SphereDailyFollowsTheLocalCalendarAcrossDaylightSaving) {
  // New York leaves daylight saving on 2023-11-05, a day of 25 hours.
  env_.set("TZ", "America/New_York");
  constexpr double kNov4 = 1'699'070'400;                                                 // 00:00 EDT
  constexpr double kNov5 = 1'699'156'800;                                                 // 00:00 EDT
  constexpr double kNov6 = 1'699'246'800;                                                 // 00:00 EST
  event("late on the long day", "conflict", 0.5, std::nullopt, 1'699'245'000);            // Nov 5 23:30 EST
  event("early on the first day", "conflict", 0.5, std::nullopt, 1'699'099'200);          // Nov 4 08:00 EDT
  const std::vector<SphereDay> days = store().sphereDaily("conflict", 3, 1'699'290'000);  // Nov 6 12:00
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], (SphereDay{kNov4, 1, 0.5}));
  EXPECT_EQ(days[1], (SphereDay{kNov5, 1, 0.5}));
  EXPECT_EQ(days[2], (SphereDay{kNov6, 0, 0}));
}

TEST_F(SphereReads, SphereFindingsTakeFleetFindingsAndEventsOfTheSphere) {
  const std::int64_t war = event("war", "conflict", 0.5);
  const std::int64_t cut = event("cut", "energy", 0.5);
  const std::int64_t actor = node("entity", "army");
  store().db().execute("UPDATE node SET domain = 'conflict' WHERE id = ?", {actor});
  signal("Sentrel: Conflict", "harvest://conflict/a.md", kNow - 10);  // unread fleet finding
  signal("Reuters", "https://news/war", kNow - 500, kNow - 5, war);   // news read into the sphere
  signal("Sentrel: Conflict (community)", "harvest://conflict/b.md", kNow - 30);
  signal("Reuters", "https://news/cut", kNow - 1, std::nullopt, cut);  // another sphere
  signal("Sentrel: Energy and commodities", "harvest://energy/c.md", kNow - 2);
  signal("Sentrel: Energy", "harvest://energy/not-a-title.md", kNow - 2);  // not the sphere's title
  signal("Reuters", "https://news/army", kNow - 3, std::nullopt, actor);   // not an event
  signal("Sentrel", "harvest://d.md", kNow - 4);                           // no sphere

  EXPECT_EQ(findings("conflict", 10),
            (std::vector<std::string>{"https://news/war", "harvest://conflict/a.md", "harvest://conflict/b.md"}));
  EXPECT_EQ(findings("conflict", 1), (std::vector<std::string>{"https://news/war"}));
  EXPECT_EQ(findings("energy", -1), (std::vector<std::string>{"https://news/cut", "harvest://energy/c.md"}));
  // The fleet files a sphere's findings under its title.
  signal("Sentrel: Money and currency", "harvest://monetary/e.md", kNow);
  EXPECT_EQ(findings("monetary", 10), (std::vector<std::string>{"harvest://monetary/e.md"}));
}

}  // namespace
}  // namespace drovi
