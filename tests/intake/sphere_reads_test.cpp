// The sphere views: tensions, the sphere's heaviest current events, the open questions nearest
// them, and the expert modules of a sphere.
#include "drovi/intake/sphere_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/sphere_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/vector_index.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Builds a small graph by hand: event writes the node row and vector puts its embedding into the
// engine's index. The two are separate steps, so a test can have an event that is in the database
// but has no vector.
class SphereReads : public test::EngineFixture {
 protected:
  // A node of the sphere; `weight` none leaves the weight NULL (the salience counts).
  std::int64_t event(const std::string& title, const std::string& domain, double salience,
                     std::optional<double> weight = std::nullopt, double created = kNow,
                     const std::string& subkind = "current") {
    // Written as plain SQL so that the test sets salience, weight and both times itself. An unset
    // weight becomes NULL, not 0, because the reads fall back to the salience for NULL.
    store().db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, weight, created_at, updated_at) "
        "VALUES('event', ?, ?, ?, ?, ?, ?, ?, ?)",
        {subkind, title, domain, "event:" + title, salience, weight ? SQLParam(*weight) : SQLParam(), created,
         created});
    // The row id belongs to the last insert on this connection, so it has to be read before
    // anything else is inserted.
    return store().db().query("SELECT last_insert_rowid() AS id").front().int64("id");
  }
  void vector(std::int64_t id, std::vector<float> v) { engine().index().add(id, NodeKind::Event, "current", v); }
  std::int64_t question(const std::string& text, std::vector<float> v) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    // An empty vector means that no embedding is stored, which is how a test makes a question that
    // cannot be compared.
    if (!v.empty()) QuestionStore(store().db(), systemClock()).setQuestionEmbedding(id, v);
    return id;
  }
  std::int64_t node(const std::string& kind, const std::string& title) {
    store().db().execute(
        "INSERT INTO node(kind, subkind, title, domain, key, salience, created_at, updated_at) "
        "VALUES(?, 'factor', ?, '', ?, 0.5, ?, ?)",
        {kind, title, kind + ":" + title, kNow, kNow});
    return store().db().query("SELECT last_insert_rowid() AS id").front().int64("id");
  }
  // Fixed to the sphere "conflict". Events given to another sphere are there to show that they do
  // not count.
  std::vector<std::pair<std::string, double>> near(std::int64_t limit) {
    std::vector<std::pair<std::string, double>> out;
    for (const NearQuestion& q : questionsNearSphere(engine(), "conflict", limit)) {
      out.emplace_back(q.question.text, q.closeness);
    }
    return out;
  }
};

// An event's rank is its weight or, when that is NULL, its salience: 0.9, then twice 0.7, then
// 0.2. The low salience of 0.1 on the weighted events shows that the weight replaces it. The two
// at 0.7 are ordered by time, ten seconds apart, and the limit of 3 cuts "light".
TEST_F(SphereReads, SphereEventsHeaviestThenNewest) {
  event("light", "conflict", 0.2);
  event("heavy by salience", "conflict", 0.9);
  event("weighted", "conflict", 0.1, 0.7, kNow - 10);
  event("weighted newer", "conflict", 0.1, 0.7, kNow);
  event("other sphere", "energy", 1.0);
  event("historical", "conflict", 1.0, std::nullopt, kNow, "historical");
  std::vector<std::string> titles;
  for (const SphereEvent& e : GraphStore(store().db()).sphereEvents("conflict", 3)) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"heavy by salience", "weighted newer", "weighted"}));
  // A negative limit means no limit. The four are the current events of the sphere; the historical
  // one and the one from energy stay out.
  EXPECT_EQ(GraphStore(store().db()).sphereEvents("conflict", -1).size(), 4u);
  EXPECT_TRUE(GraphStore(store().db()).sphereEvents("Conflict", 10).empty());
}

// Closeness is a plain dot product, not scaled by length. For (1, 0) the products are 0.9, 0.8,
// 0.7, 0.1 and 0, and the best three average 0.8. For (0, 1) the product is 0.2 with each event.
// The energy event at 5.0 would lift the first mean to about 2.23 if spheres were mixed.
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
  // Two of the four questions are left: one has three components against the events' two, and one
  // has no embedding. Both are passed over instead of being listed with a closeness of 0.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "best three");
  EXPECT_NEAR(found[0].second, (0.9 + 0.8 + 0.7) / 3, 1e-6);
  EXPECT_EQ(found[1].first, "second axis");
  EXPECT_NEAR(found[1].second, 0.2, 1e-6);
  EXPECT_EQ(near(1).size(), 1u);
  EXPECT_TRUE(near(0).empty());
}

// With fewer than three events the mean is taken over those there are. Dividing by three would
// give 0.33 for the single product of 1.0.
TEST_F(SphereReads, FewEventsAndTies) {
  vector(event("one", "conflict", 0.5), {0.5f, 0.5f});
  const std::int64_t older = question("older", {1, 1});
  const std::int64_t newer = question("newer", {1, 1});
  store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow - 100, older});
  store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow, newer});
  // One event: that product; equal closeness keeps the most recently updated first.
  const auto found = near(5);
  // An assertion that ends the test, since the lines below index into the result.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0].second, 1.0, 1e-6);
  EXPECT_EQ(found[0].first, "newer");
  EXPECT_EQ(found[1].first, "older");

  // The second event gives 1 + 1 = 2, so the mean over two events is 1.5.
  vector(event("two", "conflict", 0.4), {1.0f, 1.0f});
  EXPECT_NEAR(near(1)[0].second, (1.0 + 2.0) / 2, 1e-6);
}

// Without event vectors there is nothing to measure against, so the question is left out although
// it has an embedding.
TEST_F(SphereReads, NoEventVectorsNoQuestions) {
  event("no vector", "conflict", 0.5);
  question("q", {1, 0});
  EXPECT_TRUE(near(3).empty());
}

// The list has one entry for each sphere in the order of Spheres::all(), including spheres without
// events, so a caller can rely on its length and order.
TEST_F(SphereReads, TensionsListEveryTwelveSpheresInOrder) {
  std::vector<Tension> empty = SphereStore(store().db()).tensions();
  ASSERT_EQ(empty.size(), 12u);
  for (std::size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i], (Tension{Spheres::all()[i].id, 0, 0}));
  }

  event("null weight counts its salience", "conflict", 0.4);
  event("weighted", "conflict", 0.1, 0.7);
  event("energy", "energy", 0.2, 0.3);
  event("no sphere", "nowhere", 1.0);
  event("historical", "conflict", 1.0, std::nullopt, kNow, "historical");
  // The load adds up weights, with the salience standing in for a NULL weight: 0.4 + 0.7 = 1.1 for
  // conflict, and 0.3, not 0.2, for energy. The event of an unknown sphere and the historical one
  // add to no entry.
  const std::vector<Tension> tensions = SphereStore(store().db()).tensions();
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

// The order of the modules is part of the check. A sphere without modules and an unknown or
// differently capitalised id both give an empty list, so the result does not tell a caller whether
// the sphere exists.
TEST(SphereModules, TheExpertModulesOfASphere) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"markets", {"smart-money", "technical-analysis"}},
      {"monetary", {"smart-money", "distress"}},
      {"business", {"distress", "property", "luxury"}},
      {"technology", {"ai"}},
      {"society", {"distress", "property"}},
      {"energy", {"technical-analysis"}},
      {"geopolitics", {}},
      {"Markets", {}},
      {"", {}},
  };
  for (const auto& [sphere, modules] : cases) EXPECT_EQ(modulesForSphere(sphere), modules) << sphere;
}

}  // namespace
}  // namespace drovi
