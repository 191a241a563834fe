// The recent-events and geo documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/viewer/viewer_documents.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Checks the two documents built from a store and a clock: viewerRecent, which takes a limit and a
// number of days, and viewerGeo, which takes days alone. Each test builds a small graph of events,
// entities and weighted edges, then checks which entries come back, in what order and with what
// values. The expected orders differ from the order of insertion, so a missing sort shows up.
class ViewerRecent : public test::ViewerFixture {
 protected:
  std::int64_t place(const std::string& title, const std::string& subkind = "place") {
    return addNode("entity", subkind, title);
  }
  // Searches the document's events by id, so a test need not know an entry's position. An id that
  // is not there gives a default JSONValue.
  JSONValue eventEntry(const JSONValue& document, std::int64_t id) {
    for (const JSONValue& event : document["events"].arrayValue()) {
      if (event["id"].intValue() == id) return event;
    }
    return JSONValue();
  }
};

TEST_F(ViewerRecent, NoEventsInThePeriodRunsOneStatement) {
  addEvent("before the period", kNow - 4 * kDay);
  addEvent("exactly at the start", kNow - 3 * kDay);  // strictly after the start only
  EXPECT_EQ(viewerRecent(engine().store(), engine().clock(), 60, 3),
            JSONValue::object({{"events", JSONValue::Array{}}}));
  // With no events there is nothing to look up signals or origins for, so neither query may run.
  // The fragments must be kept in step with the SQL text of those queries.
  EXPECT_FALSE(statementRan("FROM signal WHERE node_id IN ("));
  EXPECT_FALSE(statementRan("relation = 'from' AND e.src IN"));
}

TEST_F(ViewerRecent, NewestFirstUpToTheLimitWithRoundedValues) {
  addEvent("old", kNow - 3000);
  const std::int64_t mid = addEvent("mid", kNow - 2000.5, "energy", 0.5, 0.12567);
  const std::int64_t newest = addEvent("newest", kNow - 1000);
  addNode("event", "historical", "historical", 0.5, std::nullopt, kNow);
  // The limit of 2 drops "old", although it lies within the three days. The historical node is the
  // latest of all, yet it takes no slot because only current events are listed.
  const JSONValue document = viewerRecent(engine().store(), engine().clock(), 2, 3);
  EXPECT_EQ(test::numbersOf(document["events"], "id"), (std::vector<double>{double(newest), double(mid)}));
  const JSONValue entry = eventEntry(document, mid);
  // Rounded to two decimals: 0.12567 becomes 0.13.
  EXPECT_EQ(entry["w"], JSONValue(0.13));
  EXPECT_EQ(entry["c"], JSONValue(kNow - 2000));  // a half away from zero: up
  EXPECT_EQ(entry["d"], JSONValue("energy"));
}

TEST_F(ViewerRecent, PlacesOriginsAndOutletsInOrder) {
  const std::int64_t event = addEvent("talks");
  // Six involved: two places that are also origins, three other places (one also affected),
  // and a state.
  const std::int64_t originA = place("Origin A");
  const std::int64_t originB = place("Origin B");
  const std::int64_t plain = place("Plain place");
  const std::int64_t affected = place("Affected place");
  const std::int64_t heavy = place("Heavy place");
  const std::int64_t state = place("A state", "state");
  const std::int64_t person = addNode("entity", "person", "A person");
  // The weights are chosen so that weight alone would give another order. Affected place has the
  // lightest edge, 0.2, yet leads; Heavy place (0.7) and Plain place (0.3) follow by weight. Only
  // four places are sent, so of the two origins the heavier, Origin A at 0.9, takes the last slot
  // and Origin B at 0.8 drops out.
  addEdge(event, originA, "involves", 0.9);
  addEdge(event, originB, "involves", 0.8);
  addEdge(event, plain, "involves", 0.3);
  addEdge(event, affected, "involves", 0.2);
  addEdge(event, heavy, "involves", 0.7);
  // The state and the person have the heaviest edges, 1.0, and still must not appear among the
  // places.
  addEdge(event, state, "involves", 1.0);
  addEdge(event, person, "involves", 1.0);
  addEdge(event, affected, "affects", 0.5);
  addEdge(event, originA, "from", 0.4);
  addEdge(event, originB, "from", 0.6);
  addEdge(event, person, "from", 0.9);
  addSignal("Outlet once", event);
  addSignal("Outlet twice", event);
  addSignal("Outlet twice", event);
  const std::int64_t quiet = addEvent("no reports", kNow - 10);

  const JSONValue document = viewerRecent(engine().store(), engine().clock(), 60, 3);
  const JSONValue entry = eventEntry(document, event);
  // Places that are not origins first (the affected one leading them), then the rest.
  EXPECT_EQ(test::textsOf(entry["p"]),
            (std::vector<std::string>{"Affected place", "Heavy place", "Plain place", "Origin A"}));
  // Origins that are places come first, by the weight of their "from" edge: 0.6, then 0.4. The
  // person comes last despite having 0.9.
  EXPECT_EQ(test::textsOf(entry["f"]), (std::vector<std::string>{"Origin B", "Origin A", "A person"}));
  // Each outlet is named once, the one with more signals first.
  EXPECT_EQ(test::textsOf(entry["o"]), (std::vector<std::string>{"Outlet twice", "Outlet once"}));
  // An event without signals gets an empty array, not a null.
  EXPECT_EQ(eventEntry(document, quiet)["o"], JSONValue(JSONValue::Array{}));
}

TEST_F(ViewerRecent, SummaryCutByCharacters) {
  std::string summary;
  for (int i = 0; i < 1000; ++i) summary += "e\xCC\x81";  // "é" as two code points: one character
  const std::int64_t event = addNode("event", "current", "long", 0.5, std::nullopt, kNow, "", std::nullopt, summary);
  const std::string sent =
      *eventEntry(viewerRecent(engine().store(), engine().clock(), 60, 3), event)["s"].stringValue();
  // The cut falls after 700 characters of three bytes each, 2100 bytes. Counting code points would
  // stop after 350 characters, and counting bytes would split a character, since 700 is not a
  // multiple of 3.
  EXPECT_EQ(sent, summary.substr(0, 700 * 3));
}

TEST_F(ViewerRecent, GeoMostInvolvedFirstCappedAt120) {
  std::vector<std::int64_t> events;
  db().transaction([&] {
    for (int i = 0; i < 200; ++i) events.push_back(addEvent("event " + std::to_string(i), kNow - 100));
    const std::int64_t busy = place("Busy");
    for (const std::int64_t event : events) addEdge(event, busy, "involves");
    const std::int64_t state = place("Some state", "state");
    for (int i = 0; i < 3; ++i) addEdge(events[static_cast<std::size_t>(i)], state, "involves");
    // These 125 places with one event each bring the total to 127 with Busy and Some state, so the
    // cap of 120 leaves seven of them out.
    for (int i = 0; i < 125; ++i)
      addEdge(events[static_cast<std::size_t>(i)], place("once " + std::to_string(i)), "involves");
    // Not counted: an old event, a historical one, another relation, a person.
    const std::int64_t old = addEvent("old", kNow - 8 * kDay);
    // Some state has six edges in all, but only the three "involves" edges from current events
    // within the seven days count, so its `n` is 3.
    addEdge(old, state, "involves");
    addEdge(addNode("event", "historical", "past"), state, "involves");
    addEdge(events[0], state, "affects");
    addEdge(events[0], addNode("entity", "person", "someone"), "involves");
  });
  const JSONValue document = viewerGeo(engine().store(), engine().clock(), 7);
  const JSONValue::Array& places = document["places"].arrayValue();
  ASSERT_EQ(places.size(), 120u);
  EXPECT_EQ(places[0]["name"], JSONValue("Busy"));
  EXPECT_EQ(places[0]["n"], JSONValue(200));
  EXPECT_EQ(places[0]["kind"], JSONValue("place"));
  // The id is taken from the answer itself, so this checks the other fields and that the entry has
  // no more than these four.
  EXPECT_EQ(places[1], JSONValue::object(
                           {{"id", *places[1]["id"].intValue()}, {"name", "Some state"}, {"kind", "state"}, {"n", 3}}));
  EXPECT_EQ(places[2]["n"], JSONValue(1));
}

}  // namespace
}  // namespace drovi
