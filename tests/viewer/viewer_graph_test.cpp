// The graph sample and the spheres document.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drovi/records/spheres.h"
#include "drovi/viewer/viewer_documents.h"
#include "support/test_sql.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Tests the sample of nodes and links taken from the graph and the document of figures per sphere.
// A budget limits the sample's nodes and is shared out among the kind groups, and links are then
// taken between the nodes that got in. The tests insert rows, keep the ids that the helpers return
// and compare them with the document, often in an order other than that of insertion, so that the
// sorting itself is tested.
class ViewerGraph : public test::ViewerFixture {
 protected:
  // Nodes of each kind group, with weights falling in order of insertion.
  void fillGroups(int patterns, int factors, int entities, int historical, int current) {
    // One transaction for up to 1,910 inserts, which SQLite would otherwise commit one by one.
    db().transaction([&] {
      // `weight` stays NULL, so the falling salience ranks the nodes. The last of 1,000 still has
      // 0.5 - 999 * 0.0001 = 0.4001, above zero.
      const auto add = [&](const char* kind, const char* subkind, int count) {
        for (int i = 0; i < count; ++i)
          addNode(kind, subkind, std::string(kind) + " " + std::to_string(i), 0.5 - i * 1e-4);
      };
      add("pattern", "", patterns);
      add("factor", "", factors);
      add("entity", "state", entities);
      add("event", "historical", historical);
      add("event", "current", current);
    });
  }
  // How many nodes of the document fall in each kind group ("pattern", "event/current", ...).
  static std::map<std::string, int> groupCounts(const JSONValue& document) {
    std::map<std::string, int> counts;
    for (const JSONValue& node : document["nodes"].arrayValue()) {
      const std::string kind = *node["k"].stringValue();
      // Events are split by subkind because historical and current ones have separate shares. A
      // group without nodes gets no entry, so comparing whole maps also catches a group that
      // should not be there.
      ++counts[kind == "event" ? kind + "/" + *node["s"].stringValue() : kind];
    }
    return counts;
  }
};

TEST_F(ViewerGraph, EachKindGroupTakesItsShareOfTheBudget) {
  fillGroups(10, 400, 400, 100, 1000);
  struct Case {
    int budget;
    std::map<std::string, int> counts;
  };
  // The caps are an eighth of the budget for patterns, a quarter for entities and a tenth each for
  // factors and historical events, rounded down: 100 / 8 gives 12. What patterns leave unused goes
  // to current events, so with 100 these get 100 - 10 - 10 - 25 - 10 = 45.
  const Case cases[] = {
      // 10 patterns (cap 75), caps of 60, 150 and 60, and the 320 left for current events.
      {600, {{"pattern", 10}, {"factor", 60}, {"entity", 150}, {"event/historical", 60}, {"event/current", 320}}},
      // Caps of 12, 10, 25 and 10; the rest current events.
      {100, {{"pattern", 10}, {"factor", 10}, {"entity", 25}, {"event/historical", 10}, {"event/current", 45}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    const JSONValue document = viewerGraph(engine().store(), engine().clock(), c.budget);
    EXPECT_EQ(groupCounts(document), c.counts);
    EXPECT_LE(document["edges"].arrayValue().size(), static_cast<std::size_t>(c.budget * 4));
  }
}

TEST_F(ViewerGraph, GroupsInOrderHeaviestFirstAndOtherEventSubkindsLeftOut) {
  const std::int64_t light = addNode("event", "current", "light", 0.2);
  // By its salience of 0.1 this event would come last of the four; the weight of 0.9 replaces it
  // and puts the event first.
  const std::int64_t heavy = addNode("event", "current", "heavy by weight", 0.1, 0.9);
  // Equal in weight to the next one, so the creation time decides. Going by the lower id would put
  // this one first.
  const std::int64_t older = addNode("event", "current", "tie, older", 0.5, std::nullopt, kNow - 10);
  const std::int64_t newer = addNode("event", "current", "tie, newer", 0.5, std::nullopt, kNow);
  // A salience of 1 would lead the events, so its absence can only come from the subkind.
  addNode("event", "forecast", "another subkind", 1.0);
  const std::int64_t factor = addNode("factor", "", "factor", 0.1);
  // The pattern and the factor are the lightest nodes and are inserted last, yet they head the
  // list, because the order of the groups comes before the weight.
  const std::int64_t pattern = addNode("pattern", "", "pattern", 0.1);
  const JSONValue document = viewerGraph(engine().store(), engine().clock(), 600);
  EXPECT_EQ(test::numbersOf(document["nodes"], "id"),
            (std::vector<double>{double(pattern), double(factor), double(heavy), double(newer), double(older),
                                 double(light)}));
}

TEST_F(ViewerGraph, NodeValues) {
  // One node shows three conversions: the weight to three decimals, the creation time to the
  // nearest second (0.6 goes up) and the start to a whole year.
  const std::int64_t ancient =
      addNode("event", "historical", "Athens and Sparta", 0.12345, std::nullopt, kNow + 0.6, "conflict", -431.0);
  const std::int64_t halfYear = addNode("event", "historical", "half a year", 0.5, std::nullopt, kNow, "", 1990.5);
  const std::int64_t beforeZero =
      addNode("event", "historical", "year and a half BC", 0.5, std::nullopt, kNow, "", -431.5);
  const std::int64_t undated = addNode("entity", "state", "no year", 0.5, 0.98765);
  const JSONValue document = viewerGraph(engine().store(), engine().clock(), 600);
  std::map<std::int64_t, JSONValue> byID;
  // Looked up by id, so the checks below do not depend on the order of the nodes.
  for (const JSONValue& node : document["nodes"].arrayValue()) byID[*node["id"].intValue()] = node;

  EXPECT_EQ(byID[ancient], JSONValue::object({{"id", ancient},
                                              {"k", "event"},
                                              {"s", "historical"},
                                              {"t", "Athens and Sparta"},
                                              {"d", "conflict"},
                                              {"w", 0.123},
                                              {"c", kNow + 1},
                                              {"y", -431}}));
  EXPECT_EQ(byID[halfYear]["y"], JSONValue(1990));
  // Cutting off the fraction would give -431, which is why a year before zero is tested apart from
  // 1990.5.
  EXPECT_EQ(byID[beforeZero]["y"], JSONValue(-432));  // rounded down
  EXPECT_TRUE(byID[undated]["y"].isNull());
  EXPECT_EQ(byID[undated]["w"], JSONValue(0.988));  // the weight before the salience
  EXPECT_EQ(document["at"], JSONValue(kNow));
}

TEST_F(ViewerGraph, LinksOnlyBetweenNodesOfTheDocumentStrongestFirst) {
  const std::int64_t a = addNode("entity", "state", "A", 0.9);
  const std::int64_t b = addNode("entity", "state", "B", 0.8);
  const std::int64_t c = addNode("event", "current", "C", 0.7);
  const std::int64_t left = addNode("event", "current", "not in the sample", 0.1);
  addEdge(a, b, "involves", 0.2);
  addEdge(c, a, "involves", 0.91234);
  // This edge and the next are the strongest in the graph, but one end of each is outside the
  // sample, so neither may be shown.
  addEdge(c, left, "related", 1.0);
  addEdge(left, b, "related", 1.0);
  // As a current event `left` would get in, since the entities take two of the 8 places and leave
  // six. As an entity it competes for 8 / 4 = 2 places and loses with 0.1 against 0.9 and 0.8.
  db().execute("UPDATE node SET kind = 'entity' WHERE id = ?", {left});
  // Budget 8: two entities (a and b; `left` is the lightest) and the current event C.
  const JSONValue document = viewerGraph(engine().store(), engine().clock(), 8);
  EXPECT_EQ(test::numbersOf(document["nodes"], "id"), (std::vector<double>{double(a), double(b), double(c)}));
  // In a link "a" is the source and "b" the target, whatever the variables are called: the first
  // one runs from C to A.
  EXPECT_EQ(document["edges"],
            JSONValue::array({JSONValue::object({{"a", c}, {"b", a}, {"r", "involves"}, {"w", 0.912}}),
                              JSONValue::object({{"a", a}, {"b", b}, {"r", "involves"}, {"w", 0.2}})}));
}

TEST_F(ViewerGraph, EmptyGraphRunsNoLinksStatement) {
  const JSONValue document = viewerGraph(engine().store(), engine().clock(), 600);
  EXPECT_EQ(document, JSONValue::object({{"nodes", JSONValue::Array{}}, {"edges", JSONValue::Array{}}, {"at", kNow}}));
  // Proves that the profile records the statements of this call; without it the next check would
  // also pass on an empty report.
  EXPECT_TRUE(statementRan("FROM node WHERE kind = ?"));
  EXPECT_FALSE(statementRan("FROM edge WHERE src IN ("));
}

TEST_F(ViewerGraph, SpheresWithLoadTempoAndHarvest) {
  // The load is 0.444 + 0.7 = 1.144, shown as 1.14. The day holds today's 0.444 alone, while week
  // and month are averages per day: 1.144 / 7 gives 0.16 and 1.144 / 30 gives 0.04.
  addEvent("today", kNow - 3600, "conflict", 0.5, 0.444);
  addEvent("last week", kNow - 3 * kDay, "conflict", 0.7);
  // Belongs to no known sphere, so its 5 must not reach the figures of another one.
  addEvent("elsewhere", kNow - 3600, "no such sphere", 5.0);
  // Inserted by hand because `addSignal` always writes the kind 'rss'. The time is rounded to
  // whole seconds, so 100.4 seconds ago becomes 100.
  db().execute(
      "INSERT INTO signal(source_kind, source_name, url, title, fetched_at) VALUES('harvest', 'Sentrel: Conflict', "
      "'action://drv-1/0', 'finding', ?)",
      {kNow - 100.4});
  const JSONValue document = viewerSpheres(engine().store(), engine().clock());
  const JSONValue::Array& spheres = document["spheres"].arrayValue();
  ASSERT_EQ(spheres.size(), Spheres::all().size());
  EXPECT_EQ(test::textsOf(document["spheres"], "id").front(), "geopolitics");
  const JSONValue& conflict = spheres[1];
  EXPECT_EQ(conflict, JSONValue::object({{"id", "conflict"},
                                         {"title", "Conflict"},
                                         {"load", 1.14},
                                         {"events", 2},
                                         {"day", 0.44},
                                         {"week", 0.16},
                                         {"month", 0.04},
                                         {"harvest", kNow - 100}}));
  // No current events and no harvest: zeros and no "harvest" key.
  EXPECT_EQ(spheres[0], JSONValue::object({{"id", "geopolitics"},
                                           {"title", "Geopolitics"},
                                           {"load", 0},
                                           {"events", 0},
                                           {"day", 0},
                                           {"week", 0},
                                           {"month", 0}}));
}

}  // namespace
}  // namespace drovi
