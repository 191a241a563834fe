// The forces list and the single-force document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/viewer/viewer_documents.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Tests the list of patterns and drivers and the document of a single force against a graph that
// each test builds by hand. `pulls` adds a current event with one weighted edge to a force, and
// the expected totals, spheres and paces follow from the sizes and ages of those edges. Ages are
// measured from `kNow`, which the fixture's clock keeps returning because nothing here moves it.
// Where a whole object is compared, a key too many fails the test as well as a wrong value.
class ViewerForces : public test::ViewerFixture {
 protected:
  // A current event of weight 1 pulling on `force` with `pull`.
  std::int64_t pulls(std::int64_t force, const std::string& relation, double pull, double created,
                     const std::string& sphere = "conflict") {
    // The weight of 1 takes the place of the salience of 0.5, so `pull` alone decides what the
    // event adds to the force: pulls of -4, 5 and 2 make a total of 11.
    const std::int64_t event = addEvent("event " + std::to_string(++events_), created, sphere, 0.5, 1.0);
    addEdge(event, force, relation, pull);
    return event;
  }
  // Raised before use, so the first title is "event 1". googletest makes a new fixture object for
  // each test, so the numbering starts again each time, and `SingleForce` counts on that for
  // "event 5".
  int events_ = 0;
};

TEST_F(ViewerForces, NoCurrentEvents) {
  const std::int64_t pattern = addNode("pattern", "cycle", "Cycle");
  // The pattern has an edge, but from a historical event, which gives it no pull, so it stays out
  // of the list. Both keys must still be there with empty arrays.
  addEdge(addNode("event", "historical", "Long ago"), pattern, "instance_of");
  EXPECT_EQ(viewerForces(engine().store(), engine().clock(), 14),
            JSONValue::object({{"patterns", JSONValue::Array{}}, {"drivers", JSONValue::Array{}}}));
}

TEST_F(ViewerForces, PaceAgainstAllForcesOfTheKind) {
  const std::int64_t fresh =
      addNode("pattern", "cycle", "Fresh", 0.5, std::nullopt, kNow, "", std::nullopt, std::string(500, 's'));
  const std::int64_t steady = addNode("pattern", "cycle", "Steady");
  const std::int64_t stale = addNode("pattern", "cycle", "Stale");
  // Today 3 of the 7 of all patterns; the week 14 in all.
  pulls(fresh, "instance_of", 3, kNow - 3600, "energy");
  // With the sign kept, Steady would total -4 + 5 + 2 = 3 instead of 11.
  pulls(steady, "instance_of", -4, kNow - 7200, "energy");  // a pull counts by its size
  // These two are older than a day but within the week, which makes the week 3 + 4 + 5 + 2 = 14
  // and leaves today at 3 + 4 = 7.
  pulls(steady, "instance_of", 5, kNow - 3 * kDay, "markets");
  pulls(steady, "instance_of", 2, kNow - 4 * kDay, "energy");
  // Ten days old, so it counts in Stale's total but not in the 7 and 14 that the base is made of.
  pulls(stale, "instance_of", 20, kNow - 10 * kDay);
  const JSONValue patterns = viewerForces(engine().store(), engine().clock(), 14)["patterns"];
  // The order goes by total pull, 20, 11 and 3. By pace it would be the reverse.
  EXPECT_EQ(test::numbersOf(patterns, "id"), (std::vector<double>{double(stale), double(steady), double(fresh)}));
  // Fresh: its own ratio 3 / (3 / 7) = 7 against the base 7 / (14 / 7) = 3.5.
  EXPECT_EQ(patterns[2], JSONValue::object({{"id", fresh},
                                            {"t", "Fresh"},
                                            {"k", "cycle"},
                                            {"s", std::string(300, 's')},
                                            {"n", 1},
                                            {"v", 3},
                                            {"pace", 2},
                                            {"d", "energy"}}));
  EXPECT_EQ(patterns[1]["pace"], JSONValue(0.73));  // 4 / (11 / 7) / 3.5
  EXPECT_EQ(patterns[1]["v"], JSONValue(11));
  EXPECT_EQ(patterns[1]["d"], JSONValue("energy"));  // 6 against markets' 5
  EXPECT_EQ(patterns[0]["pace"], JSONValue(0));      // nothing within the week
  EXPECT_EQ(viewerForces(engine().store(), engine().clock(), 1)["patterns"].arrayValue().size(), 1u);
}

TEST_F(ViewerForces, TiesKeepTheLowerIDAndTheSphereFirstByName) {
  const std::int64_t first = addNode("pattern", "cycle", "First");
  const std::int64_t second = addNode("pattern", "cycle", "Second");
  const std::int64_t stronger = addNode("pattern", "cycle", "Stronger");
  // Equal pulls from two spheres, added in the other order; the same total on two patterns.
  pulls(second, "instance_of", 1, kNow - 100, "markets");
  pulls(second, "instance_of", 1, kNow - 100, "energy");
  // One pull of 2 equals Second's 1 + 1, so only the id separates the two; First has the lower one
  // although its edge is added later.
  pulls(first, "instance_of", 2, kNow - 100, "society");
  pulls(stronger, "instance_of", 2.5, kNow - 100, "markets");
  const JSONValue patterns = viewerForces(engine().store(), engine().clock(), 14)["patterns"];
  EXPECT_EQ(test::numbersOf(patterns, "id"), (std::vector<double>{double(stronger), double(first), double(second)}));
  // Each sphere gives 1, so the name earlier in the alphabet wins over the one inserted first.
  EXPECT_EQ(patterns[2]["d"], JSONValue("energy"));
  EXPECT_EQ(patterns[2]["n"], JSONValue(2));
  // The limit cuts after the order is made.
  EXPECT_EQ(test::numbersOf(viewerForces(engine().store(), engine().clock(), 2)["patterns"], "id"),
            (std::vector<double>{double(stronger), double(first)}));
  EXPECT_EQ(viewerForces(engine().store(), engine().clock(), 0)["patterns"], JSONValue(JSONValue::Array{}));
}

TEST_F(ViewerForces, DriversAreTheFactorsExpressed) {
  const std::int64_t factor = addNode("factor", "fear", "Fear");
  pulls(factor, "expresses", 0.5, kNow - 100);
  // A pattern with a current event belongs in the other list and must not turn up among the
  // drivers.
  pulls(addNode("pattern", "cycle", "Not expressed"), "instance_of", 1, kNow - 100);
  const JSONValue drivers = viewerForces(engine().store(), engine().clock(), 14)["drivers"];
  EXPECT_EQ(test::numbersOf(drivers, "id"), std::vector<double>{double(factor)});
  // The only factor is its own base: 0.5 / (0.5 / 7) = 7 on both sides, and 7 / 7 = 1.
  EXPECT_EQ(drivers[0]["pace"], JSONValue(1));
}

TEST_F(ViewerForces, SingleForce) {
  const std::int64_t pattern =
      addNode("pattern", "cycle", "Cycle", 0.5, std::nullopt, kNow, "", std::nullopt, std::string(500, 's'));
  std::vector<double> recent;
  std::vector<double> older;
  for (int i = 0; i < 20; ++i) {
    const bool isRecent = i < 5;
    // The five recent events get the weakest pulls, 0.01 to 0.05, and the older ones 0.06 to 0.20.
    // Sorting by pull alone would put the recent ones last, so the expected order proves that
    // recency comes first.
    const std::int64_t event = pulls(pattern, "instance_of", 0.01 * (i + 1), isRecent ? kNow - kDay : kNow - 5 * kDay);
    (isRecent ? recent : older).push_back(double(event));
  }
  const JSONValue document = viewerForce(engine().store(), engine().clock(), pattern);
  EXPECT_EQ(document["kind"], JSONValue("pattern"));
  // Whole here, while the list cuts the same text to 300 characters.
  EXPECT_EQ(document["s"], JSONValue(std::string(500, 's')));
  // The five of the last three days by pull, then the seven strongest older ones.
  std::vector<double> expected(recent.rbegin(), recent.rend());
  // Ids were collected in rising order of pull, hence the reverse iterators. The older events kept
  // are those with pulls 0.20 down to 0.14, which makes 12 in all.
  expected.insert(expected.end(), older.rbegin(), older.rbegin() + 7);
  EXPECT_EQ(test::numbersOf(document["events"], "id"), expected);
  EXPECT_EQ(
      document["events"][0],
      JSONValue::object({{"id", recent.back()}, {"t", "event 5"}, {"d", "conflict"}, {"c", kNow - kDay}, {"w", 0.05}}));

  const std::int64_t factor = addNode("factor", "fear", "Fear");
  EXPECT_EQ(viewerForce(engine().store(), engine().clock(), factor),
            JSONValue::object({{"id", factor},
                               {"t", "Fear"},
                               {"kind", "factor"},
                               {"k", "fear"},
                               {"s", ""},
                               {"events", JSONValue::Array{}}}));
  // The event and the entity are existing nodes of another kind, and 0 is no node at all; the
  // three get the same error.
  const std::int64_t anEvent = static_cast<std::int64_t>(recent.front());
  for (const std::int64_t id : {anEvent, addNode("entity", "state", "A state"), std::int64_t{0}}) {
    EXPECT_EQ(viewerForce(engine().store(), engine().clock(), id), JSONValue::object({{"error", "no such force"}}))
        << id;
  }
}

}  // namespace
}  // namespace drovi
