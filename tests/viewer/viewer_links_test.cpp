// The neighbourhood of one node, its places' recent figures and the parties with a stake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/viewer/viewer_documents.h"
#include "support/test_sql.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Tests the document about one node: its strongest neighbours, the recent figures of the places
// around it, the states with a stake and the places an event comes from or affects. Each test
// builds a small graph with the helpers and asks for the document of one node in it. The last
// argument, mostly 48, limits the neighbours and is not a number of hours. Weights are chosen so
// that a wrong rank or a missed cut changes the expected list.
class ViewerLinks : public test::ViewerFixture {
 protected:
  std::int64_t placeNode(const std::string& title) { return addNode("entity", "place", title); }
  std::int64_t stateNode(const std::string& title) { return addNode("entity", "state", title); }
  // Like `addEdge` with a fixed relation, but it also stores a rationale, which the document gives
  // back as "why". The edge runs from the state to the place.
  void stake(std::int64_t state, std::int64_t place, double weight, const std::string& why) {
    db().execute(
        "INSERT INTO edge(src, dst, relation, weight, rationale, created_at) VALUES(?, ?, 'interested_in', ?, ?, ?)",
        {state, place, weight, why, kNow});
  }
  // Finds a neighbour wherever it stands in the list. One that is not listed gives a default value
  // instead of another node's entry.
  static JSONValue link(const JSONValue& document, std::int64_t id) {
    for (const JSONValue& l : document["links"].arrayValue()) {
      if (l["id"].intValue() == id) return l;
    }
    return JSONValue();
  }
};

TEST_F(ViewerLinks, NoSuchNode) {
  // The ids that SQLite assigns start at 1, so 0 matches no row.
  EXPECT_EQ(viewerLinks(engine().store(), engine().clock(), 0, 48), JSONValue::object({{"error", "no such node"}}));
}

TEST_F(ViewerLinks, NeighbourOnceWithItsBestEdgeAndRepeatsUseUpTheWindow) {
  const std::int64_t node =
      addNode("entity", "organisation", "Node", 0.5, std::nullopt, kNow, "", std::nullopt, std::string(1000, 's'));
  const std::int64_t twice = addNode("entity", "organisation", "Twice", 0.7);
  const std::int64_t light = addNode("entity", "organisation", "Light", 0.7);
  // Two edges join the same pair in opposite directions. Relation, direction and "lw" must come
  // from the same one, the incoming 0.9, and not be mixed with this one's.
  addEdge(node, twice, "involves", 0.456);
  addEdge(twice, node, "affects", 0.9);  // the better-ranked row
  addEdge(node, light, "related", 0.1);
  const JSONValue document = viewerLinks(engine().store(), engine().clock(), node, 48);
  EXPECT_EQ(document["links"], JSONValue::array({JSONValue::object({{"c", kNow},
                                                                    {"d", ""},
                                                                    {"dir", "in"},
                                                                    {"id", twice},
                                                                    {"k", "entity"},
                                                                    {"lw", 0.9},
                                                                    {"p", JSONValue::Array{}},
                                                                    {"r", "affects"},
                                                                    {"s", "organisation"},
                                                                    {"t", "Twice"},
                                                                    {"w", 0.7}}),
                                                 JSONValue::object({{"c", kNow},
                                                                    {"d", ""},
                                                                    {"dir", "out"},
                                                                    {"id", light},
                                                                    {"k", "entity"},
                                                                    {"lw", 0.1},
                                                                    {"p", JSONValue::Array{}},
                                                                    {"r", "related"},
                                                                    {"s", "organisation"},
                                                                    {"t", "Light"},
                                                                    {"w", 0.7}})}));
  // The node's own summary is cut from 1,000 to 900 characters.
  EXPECT_EQ(document["node"]["sum"], JSONValue(std::string(900, 's')));
  // Limit 2 reads six rows: once six edges to "Twice" rank before the one to "Light", the
  // window holds one neighbour only.
  EXPECT_EQ(viewerLinks(engine().store(), engine().clock(), node, 2)["links"].arrayValue().size(), 2u);
  // With these four, the edges to Twice weigh 0.9 down to 0.3 and fill all six rows. Light's edge
  // of 0.1 is seventh and is not read, so the second place under the limit stays empty.
  addEdge(node, twice, "related", 0.8);
  addEdge(node, twice, "from", 0.5);
  addEdge(twice, node, "co_occurs", 0.4);
  addEdge(twice, node, "analogue_of", 0.3);
  EXPECT_EQ(test::numbersOf(viewerLinks(engine().store(), engine().clock(), node, 2)["links"], "id"),
            std::vector<double>{double(twice)});
  // A limit of 0 gives an empty array, not an error and not an unlimited list.
  EXPECT_EQ(viewerLinks(engine().store(), engine().clock(), node, 0)["links"], JSONValue(JSONValue::Array{}));
}

TEST_F(ViewerLinks, PlacesOfNeighbours) {
  const std::int64_t node = addNode("entity", "organisation", "Node");
  const std::int64_t event = addEvent("Event");
  const std::int64_t place = placeNode("A place");
  const std::int64_t person = addNode("entity", "person", "A person");
  addEdge(node, event, "related", 0.9);
  addEdge(node, place, "related", 0.8);
  addEdge(node, person, "related", 0.7);
  std::vector<std::int64_t> involved;
  for (int i = 0; i < 5; ++i) involved.push_back(placeNode("Place " + std::to_string(i)));
  // Weights rise from 0.1 to 0.5 in order of insertion, so a list sorted by weight runs the other
  // way.
  for (int i = 0; i < 5; ++i) addEdge(event, involved[static_cast<std::size_t>(i)], "involves", 0.1 * (i + 1));
  // Without this edge Place 4 would lead with 0.5. With it the place goes behind Place 0, and as
  // three names are kept, the list is Place 3, 2 and 1.
  addEdge(event, involved[4], "from");  // the heaviest is where the news came from: last
  const JSONValue document = viewerLinks(engine().store(), engine().clock(), node, 48);
  EXPECT_EQ(link(document, event)["p"], JSONValue::array({"Place 3", "Place 2", "Place 1"}));
  // A place that is itself the neighbour is listed under its own name, while the person, with no
  // place linked, gets an empty list.
  EXPECT_EQ(link(document, place)["p"], JSONValue::array({"A place"}));
  EXPECT_EQ(link(document, person)["p"], JSONValue(JSONValue::Array{}));
}

TEST_F(ViewerLinks, PlaceRatiosOfTheRecentWindow) {
  const std::int64_t place = placeNode("Busy");
  const std::int64_t older = placeNode("Quiet lately");
  // This edge brings the second place into the neighbourhood and so into "places". The node asked
  // for is a place too and has its own entry.
  addEdge(place, older, "related");
  db().transaction([&] {
    // Totals: 30 recent involvements (4 of the place) and 90 prior ones (1 of the place).
    for (int i = 0; i < 30; ++i) {
      const std::int64_t event = addEvent("recent " + std::to_string(i), kNow - 3600);
      // The 26 events that do not involve the place each get a new organisation, so they raise the
      // total of recent involvements without adding to either place's count.
      addEdge(event, i < 4 ? place : addNode("entity", "organisation", "r" + std::to_string(i)), "involves");
    }
    for (int i = 0; i < 90; ++i) {
      const std::int64_t event = addEvent("prior " + std::to_string(i), kNow - 5 * kDay);
      // Here 89 of the 90 go to organisations, which leaves the place one prior involvement
      // against its four recent ones.
      addEdge(event, i < 1 ? place : addNode("entity", "organisation", "p" + std::to_string(i)), "involves");
    }
    // Before the longest prior window: counted nowhere.
    addEdge(addEvent("long ago", kNow - 40 * kDay), older, "involves");
  });
  const JSONValue places = viewerLinks(engine().store(), engine().clock(), place, 48)["places"];
  // Entries are keyed by title. The place with no involvement in either window still has a ratio,
  // and its event of 40 days ago leaves "prior" at 0.
  EXPECT_EQ(places,
            JSONValue::object({{"Busy", JSONValue::object({{"prior", 1}, {"ratio", 6.25}, {"recent", 4}})},
                               {"Quiet lately", JSONValue::object({{"prior", 0}, {"ratio", 2.5}, {"recent", 0}})}}));
}

// With current events of the recent window only, the prior window is empty, so S = 0 and
// every ratio is 1.
TEST_F(ViewerLinks, WithoutPriorInvolvementsEveryRatioIsOne) {
  const std::int64_t place = placeNode("Somewhere");
  // Two recent involvements against none before could pass for a sharp rise or lead to a division
  // by zero; the expected result is the neutral 1, with the counts still shown.
  addEdge(addEvent("just now", kNow - 600), place, "involves");
  addEdge(addEvent("an hour ago", kNow - 3600), place, "involves");
  EXPECT_EQ(viewerLinks(engine().store(), engine().clock(), place, 48)["places"],
            JSONValue::object({{"Somewhere", JSONValue::object({{"prior", 0}, {"ratio", 1}, {"recent", 2}})}}));
}

TEST_F(ViewerLinks, PartiesOfAnEvent) {
  const std::int64_t event = addEvent("Clash");
  const std::int64_t port = placeNode("Port");
  const std::int64_t strait = placeNode("Strait");
  const std::int64_t bonus = stateNode("Involved with a stake");
  const std::int64_t named = stateNode("Only named");
  const std::int64_t capped = stateNode("Strong stake");
  const std::int64_t zero = stateNode("Zero stake");
  const std::int64_t aside = stateNode("Stake elsewhere");
  addEdge(event, port, "involves");
  addEdge(event, strait, "involves");
  // The same relation as the edges to the two places, so only the subkind of the node tells a
  // state from a place.
  for (const std::int64_t state : {bonus, named, capped}) addEdge(event, state, "involves");
  // Of a state's two stakes the stronger one counts and supplies both the place and the reason.
  // Being involved in the event as well adds 0.1, so 0.6 becomes 0.7.
  stake(bonus, port, 0.6, "trade");
  stake(bonus, strait, 0.3, "weaker");
  // The same addition would make 0.95 + 0.1 = 1.05, which is held at 1.
  stake(capped, strait, 0.95, "shipping");
  // Not involved, and a stake of zero does not make the state a party, although the place is one
  // of the event's.
  stake(zero, port, 0.0, "none");
  // A heavy stake, but in a place that the event does not involve.
  stake(aside, placeNode("Elsewhere"), 0.9, "far away");
  // Heaviest first: 1, 0.7 and 0.5. The state without a stake is listed too, with an empty "at"
  // and a stock reason in place of a rationale.
  EXPECT_EQ(
      viewerLinks(engine().store(), engine().clock(), event, 48)["parties"],
      JSONValue::array(
          {JSONValue::object(
               {{"at", "Strait"}, {"id", capped}, {"name", "Strong stake"}, {"w", 1}, {"why", "shipping"}}),
           JSONValue::object(
               {{"at", "Port"}, {"id", bonus}, {"name", "Involved with a stake"}, {"w", 0.7}, {"why", "trade"}}),
           JSONValue::object(
               {{"at", ""}, {"id", named}, {"name", "Only named"}, {"w", 0.5}, {"why", "Named in the report"}})}));
}

TEST_F(ViewerLinks, PartiesOfAPlaceTheTwelveHeaviest) {
  const std::int64_t place = placeNode("Canal");
  for (int i = 0; i < 14; ++i) stake(stateNode("State " + std::to_string(i)), place, 0.05 * (i + 1), "why");
  // Involvement alone gave a state 0.5 in the event's document, more than State 2's 0.15 here.
  // Counted for this place, it would push State 2 out of the twelve.
  const std::int64_t involvedElsewhere = stateNode("Involved elsewhere");
  addEdge(addEvent("event"), involvedElsewhere, "involves");
  const JSONValue parties = viewerLinks(engine().store(), engine().clock(), place, 48)["parties"];
  ASSERT_EQ(parties.arrayValue().size(), 12u);
  EXPECT_EQ(parties[0]["name"], JSONValue("State 13"));
  EXPECT_EQ(parties[0]["at"], JSONValue("Canal"));
  // The stakes run from 0.05 to 0.70, so the twelve heaviest end with State 2 at 0.15, and the two
  // with 0.05 and 0.10 are cut.
  EXPECT_EQ(parties[11]["name"], JSONValue("State 2"));
}

TEST_F(ViewerLinks, FromAndAffectsFourEachPlacesFirst) {
  const std::int64_t event = addEvent("Storm");
  // The heaviest of the affected nodes and the first inserted, but not a place; places fill the
  // four slots before its turn comes.
  addEdge(event, addNode("entity", "organisation", "Heavy organisation"), "affects", 1.0);
  // Five places compete for four slots, so Coast 0 with 0.1 is left out as well.
  for (int i = 0; i < 5; ++i) addEdge(event, placeNode("Coast " + std::to_string(i)), "affects", 0.1 * (i + 1));
  addEdge(event, placeNode("Dateline"), "from", 0.2);
  // Both fit into the four, so this list shows the order alone: the place with 0.2 stands before
  // the state with 0.9.
  addEdge(event, stateNode("Dateline state"), "from", 0.9);
  const JSONValue node = viewerLinks(engine().store(), engine().clock(), event, 48)["node"];
  EXPECT_EQ(node["affects"], JSONValue::array({"Coast 4", "Coast 3", "Coast 2", "Coast 1"}));
  EXPECT_EQ(node["from"], JSONValue::array({"Dateline", "Dateline state"}));
}

}  // namespace
}  // namespace drovi
