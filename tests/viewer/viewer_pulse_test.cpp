// The pulse: new current events and log lines since the page last asked, and the totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drovi/viewer/viewer_documents.h"
#include "support/test_sql.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// These tests fill the store through the fixture's helpers, ask viewerPulse what came after a
// given `since`, and compare the JSON it returns. The event and log lists depend on `since`, while
// the counts cover the store whatever `since` is. Times are offsets from kNow, and clock_ is moved
// where the stamp of a log line or the pulse's own `now` matters.
class ViewerPulse : public test::ViewerFixture {};

TEST_F(ViewerPulse, SixtyOldestEventsStrictlyAfterSince) {
  const double since = kNow - 1000;
  db().transaction([&] {
    addEvent("exactly at since", since);
    // Event i is stamped since + 1 + i, so the 75 run from since + 1 to since + 75. The list stops
    // after 60, at since + 60, and leaves out the latest fifteen.
    for (int i = 0; i < 75; ++i) addEvent("event " + std::to_string(i), since + 1 + i);
    addNode("event", "historical", "historical", 0.5, std::nullopt, kNow - 10);
  });
  const JSONValue pulse = viewerPulse(engine(), since);
  const std::vector<double> created = test::numbersOf(pulse["events"], "c");
  // This has to stop the test on a wrong size, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(created.size(), 60u);
  EXPECT_EQ(created.front(), since + 1);
  EXPECT_EQ(created.back(), since + 60);
  EXPECT_EQ(pulse["now"], JSONValue(kNow));
  // Neither `since` nor the limit of 60 touches the counts: 75 events plus the one exactly at
  // since make 76. The historical node counts as a case instead.
  EXPECT_EQ(pulse["counts"],
            JSONValue::object({{"events", 76}, {"cases", 1}, {"links", 0}, {"questions", 0}, {"signals", 0}}));
}

TEST_F(ViewerPulse, EventEntriesCarryTheStoredNumbersUnrounded) {
  // The entry's `w` is the last argument, 0.123456, and the 0.5 before it is not sent.
  // viewerRecent, by contrast, rounds this value to two decimals.
  const std::int64_t id = addEvent("precise", kNow - 5.25, "markets", 0.5, 0.123456);
  EXPECT_EQ(viewerPulse(engine(), kNow - 60)["events"],
            JSONValue::array({JSONValue::object(
                {{"id", id}, {"t", "precise"}, {"d", "markets"}, {"w", 0.123456}, {"c", kNow - 5.25}})}));
}

TEST_F(ViewerPulse, NewestFortyLogLinesStrictlyAfterSince) {
  clock_.set(kNow - 500);
  engine().log("stamped exactly at since");
  for (int i = 0; i < 100; ++i) {
    clock_.set(kNow - 499 + i);
    engine().log("line " + std::to_string(i));
  }
  clock_.set(kNow);
  const JSONValue log = viewerPulse(engine(), kNow - 500)["log"];
  ASSERT_EQ(log.arrayValue().size(), 40u);
  EXPECT_EQ(log[0], JSONValue::object({{"at", kNow - 439}, {"line", "line 60"}}));
  EXPECT_EQ(log[39]["line"], JSONValue("line 99"));
}

TEST_F(ViewerPulse, SinceInTheFutureGivesOnlyTheTotals) {
  const std::int64_t event = addEvent("now");
  const std::int64_t place = addNode("entity", "place", "place");
  addEdge(event, place, "involves");
  addSignal("Outlet", event);
  // Of these two questions only the one with status 'open' is counted.
  db().execute("INSERT INTO question(text, status, created_at) VALUES('open one', 'open', ?), ('done', 'yes', ?)",
               {kNow, kNow});
  engine().log("a line");
  const JSONValue pulse = viewerPulse(engine(), kNow + 3600);
  EXPECT_EQ(pulse["events"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(pulse["log"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(pulse["counts"],
            JSONValue::object({{"events", 1}, {"cases", 0}, {"links", 1}, {"questions", 1}, {"signals", 1}}));
}

// The events counted are the current ones, whatever else the graph holds: a first-run graph of
// historical cases alone has no event, and its cases are counted apart.
TEST_F(ViewerPulse, CountsCurrentEventsAndHistoricalCasesApart) {
  struct Case {
    const char* name;
    int current;
    int historical;
    int other;  // events of another subkind, and entities
  };
  for (const Case& c : std::vector<Case>{{"historical cases alone", 0, 117, 0},
                                         {"both", 3, 5, 0},
                                         {"current alone", 2, 0, 0},
                                         {"other nodes", 0, 0, 4}}) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so nodes left from the case before would add to this one's
    // counts.
    db().execute("DELETE FROM node");
    db().transaction([&] {
      for (int i = 0; i < c.current; ++i) addEvent("current " + std::to_string(i), kNow - 10 - i);
      for (int i = 0; i < c.historical; ++i) addNode("event", "historical", "case " + std::to_string(i));
      for (int i = 0; i < c.other; ++i) {
        addNode("event", "", "no subkind " + std::to_string(i));
        addNode("entity", "place", "place " + std::to_string(i));
      }
    });
    const JSONValue counts = viewerPulse(engine(), kNow - 60)["counts"];
    EXPECT_EQ(counts["events"], JSONValue(c.current));
    EXPECT_EQ(counts["cases"], JSONValue(c.historical));
  }
}

TEST_F(ViewerPulse, UnreadableSignalTableCountsZero) {
  addSignal("Outlet", std::nullopt);
  // With the table renamed, a query on signal fails. The row added first shows that the 0 comes
  // from that failure and not from an empty table, and the rest of the pulse must still arrive.
  db().execute("ALTER TABLE signal RENAME TO signal_elsewhere");
  addEvent("still sent", kNow - 1);
  const JSONValue pulse = viewerPulse(engine(), kNow - 60);
  EXPECT_EQ(pulse["counts"]["signals"], JSONValue(0));
  EXPECT_EQ(pulse["counts"]["events"], JSONValue(1));
  EXPECT_EQ(pulse["events"].arrayValue().size(), 1u);
}

// The page sends each answer's `now` back as the next `since`. An event created while one
// pulse is built, stamped just before, at or just after the moment that pulse takes as its
// `now`, comes in that pulse or the next, never in neither.
TEST_F(ViewerPulse, EventCreatedWhileAPulseIsBuiltIsNotLost) {
  for (const double offset : {-0.25, 0.0, 0.25}) {
    SCOPED_TRACE(offset);
    db().execute("DELETE FROM node");
    clock_.set(kNow);
    std::int64_t created = 0;
    // The event is added from inside viewerPulse, at the moment it reads the clock. `created`
    // stays 0 if that read never happens, which the assertion after the call would catch.
    clock_.onNextRead([&] { created = addEvent("meanwhile", kNow + offset); });
    const JSONValue first = viewerPulse(engine(), kNow - 60);
    ASSERT_NE(created, 0);
    clock_.set(kNow + 5);
    // The lower bound is strict. If the first `now` is kNow, an event at kNow + 0.25 falls to this
    // second pulse, but one exactly at kNow must already be in the first.
    const JSONValue second = viewerPulse(engine(), *first["now"].doubleValue());
    std::vector<double> sent = test::numbersOf(first["events"], "id");
    for (const double id : test::numbersOf(second["events"], "id")) sent.push_back(id);
    // Ids were read back as doubles, hence the conversion. An id sent by both pulses passes too,
    // as only a lost event matters here.
    EXPECT_NE(std::find(sent.begin(), sent.end(), double(created)), sent.end());
  }
}

}  // namespace
}  // namespace drovi
