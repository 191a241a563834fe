// End to end: `drovi-cli mix [SPHERE|qID]` and the outlet tags of `dossier ID` on a first-run
// database with signals, events and a traced forecast written into it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using MixLines = std::vector<std::string>;

// Writes events, signals, forecasts and traces straight into a first-run database, runs the
// command line on it and compares the printed report. The add helpers must run before the command,
// since each run reports what the database then holds. Signals reach a sphere or a question
// through the event they hang on: addEvent returns the id that addSignal and addTracedRun take.
// The mix tests compare whole reports, so an extra or missing line fails them, while the dossier
// test looks for one run of outlet tags.
class MixCommandTest : public test::CliSandbox {
 protected:
  MixCommandTest() { useFirstRunDb(); }

  static double now() { return static_cast<double>(std::time(nullptr)); }

  std::int64_t addEvent(const std::string& title, const std::string& summary, const std::string& domain) {
    // The store lives only for this call, so it is gone before the command under test opens the
    // same database.
    Store store(dbPath());
    const double t = now();
    // The counter goes up before use, so the keys run event:mix-1, event:mix-2 and so on, and two
    // events with the same title still get different keys.
    return store.db().insert(
        "INSERT INTO node(kind, subkind, title, summary, domain, key, created_at, updated_at) "
        "VALUES('event', 'current', ?, ?, ?, ?, ?, ?)",
        {title, summary, domain, "event:mix-" + std::to_string(++events_), t, t});
  }
  // A signal fetched `age` seconds ago.
  void addSignal(std::optional<std::int64_t> node, const std::string& kind, const std::string& url,
                 const std::string& body = "", double age = 3'600) {
    Store store(dbPath());
    // An empty node leaves the signal attached to no event: it can count in the overall mix but
    // belongs to no sphere. The age is subtracted from the current time, so the default puts a
    // signal one hour back.
    store.db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status, node_id) "
        "VALUES(?, 'Outlet', ?, 'A headline', ?, ?, 1, ?)",
        {kind, url, body, now() - age, node});
  }
  // The rows a panel run leaves for the mix: its ensemble forecast and its traced events.
  void addTracedRun(std::int64_t question, const std::string& run, const std::vector<std::int64_t>& events) {
    Store store(dbPath());
    store.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?, ?, 'ensemble', 0.4, ?)",
        {question, run, now()});
    for (std::int64_t event : events) {
      // The run id ties these rows to the forecast above, and item_id holds the event's node id as
      // addEvent returned it.
      store.db().execute("INSERT INTO trace(run_id, question_id, kind, item_id) VALUES(?, ?, 'event', ?)",
                         {run, question, event});
    }
  }

  MixLines mix(const std::vector<std::string>& operands) const {
    const CliResult result = runOnDb(words("mix", operands));
    // These checks are EXPECT, not ASSERT, because a fatal assertion can't be used in a function
    // that returns a value. They also demand an empty standard error, so operands that name
    // nothing have to go through runOnDb instead.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return reportLines(result.out);
  }

  // GoogleTest builds a new fixture for each test, so the count starts again from zero.
  int events_ = 0;
};

TEST_F(MixCommandTest, MixesEveryRecentSignalButMarkets) {
  // An empty mix prints the count alone, with no class or outlet lines.
  EXPECT_EQ(mix({}), MixLines{"  0 findings"});

  const std::int64_t energy = addEvent("Refinery outage", "A refinery stopped", "energy");
  addSignal(energy, "rss", "https://www.reuters.com/markets/1");
  addSignal(std::nullopt, "rss", "https://reuters.com/world/2");
  addSignal(std::nullopt, "rss", "https://www.imf.org/en/News/1");
  // The outlet and its class come from the body here, as the address names only a harvest file.
  addSignal(std::nullopt, "harvest", "harvest://energy/run.json#0",
            "Tankers wait. Outlet: alternative. Source: https://www.bbc.com/news/1");
  addSignal(std::nullopt, "harvest", "harvest://notes.md", "A finding without an address.");
  addSignal(energy, "market", "market:CL=F");
  addSignal(std::nullopt, "rss", "https://www.cnn.com/old", "", 15 * 86'400.0);

  EXPECT_EQ(mix({}), (MixLines{"  5 findings", "   20%     1  Official and data", "   40%     2  Mainstream",
                               "   20%     1  Independent and alternative", "   20%     1  No source given",
                               "        2  reuters.com [mainstream]", "        1  bbc.com [alternative]",
                               "        1  imf.org [official]"}));
}

TEST_F(MixCommandTest, MixesOneSphereWithItsMarketSignals) {
  const std::int64_t energy = addEvent("Refinery outage", "A refinery stopped", "energy");
  const std::int64_t conflict = addEvent("Border clash", "Shots across the river", "conflict");
  addSignal(energy, "rss", "https://www.reuters.com/markets/1");
  addSignal(energy, "market", "market:CL=F");
  addSignal(conflict, "community", "https://www.reddit.com/r/worldnews/1");

  // With a sphere named, the market signal counts, as official data, but adds no outlet line. The
  // conflict event's signal stays out, leaving one of two, or 50%, for each class.
  EXPECT_EQ(mix({"energy"}), (MixLines{"  2 findings", "   50%     1  Official and data", "   50%     1  Mainstream",
                                       "        1  reuters.com [mainstream]"}));
}

// A word that names no sphere ("q" without digits is taken for one), and a qID that names no
// question, are said on standard error; the mix they name is empty, and printed as such.
TEST_F(MixCommandTest, AnOperandThatNamesNothingIsSaidAndMixesNothing) {
  // "Energy" shows that sphere names are matched by case, and "6" that a bare number is not read
  // as a question.
  for (const std::string operand : {"q", "Energy", "6"}) {
    SCOPED_TRACE(operand);
    const CliResult result = runOnDb({"mix", operand});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.err.starts_with("there is no sphere " + operand + "; the spheres are ")) << result.err;
    EXPECT_NE(result.err.find(", energy, "), std::string::npos) << result.err;
    EXPECT_EQ(reportLines(result.out), MixLines{"  0 findings"});
  }
  const CliResult missing = runOnDb({"mix", "q99999"});
  EXPECT_EQ(missing.exitStatus, 0);
  EXPECT_EQ(missing.err, "there is no question 99999\n");
  EXPECT_EQ(reportLines(missing.out), MixLines{"  No forecast with traced events for question 99999."});
}

TEST_F(MixCommandTest, MixesTheEventsOfAQuestionsLatestForecast) {
  const std::int64_t traced = addEvent("Summit planned", "Leaders to meet", "geopolitics");
  const std::int64_t untraced = addEvent("Refinery outage", "A refinery stopped", "energy");
  addSignal(traced, "community", "https://www.reddit.com/r/geopolitics/1");
  addSignal(traced, "rss", "https://www.state.gov/briefings/1", "", 90 * 86'400.0);  // no window for a question
  addSignal(untraced, "rss", "https://www.reuters.com/markets/1");
  addTracedRun(1, "run-mix", {traced});

  // Only signals of the traced event count, so Reuters is absent, while the 90-day-old one stays
  // in and makes the split one to one.
  EXPECT_EQ(mix({"q1"}), (MixLines{"  2 findings", "   50%     1  Official and data", "   50%     1  Community",
                                   "        1  reddit.com [community]", "        1  state.gov [official]"}));
  // Question 2 was given no forecast, which is reported on standard output with a zero exit
  // status, unlike an unknown question, which is also named on standard error.
  EXPECT_EQ(mix({"q2"}), MixLines{"  No forecast with traced events for question 2."});
}

TEST_F(MixCommandTest, TheDossierTagsOutletsByClass) {
  // An event worded like the first starter question, so that its dossier ranks it above the
  // others (a search scores relevance against the spread of at least eight events).
  const char* const fillers[] = {"Grain harvest", "Port strike", "Bond auction",   "Chip export rules", "Rail fares",
                                 "Flood warning", "Copper mine", "Airline merger", "Fishing quota",     "Wage talks"};
  // Ten fillers and the summit make eleven events, above the eight the search needs.
  for (const char* filler : fillers)
    addEvent(filler, std::string(filler) + " reported in the regional press", "economy");
  const std::int64_t summit =
      addEvent("Heads of state of China, the United States and Russia to meet in person, all three together",
               "The leaders of China, the United States and Russia plan to meet in person before 31 January 2027",
               "geopolitics");
  addSignal(summit, "rss", "https://www.reuters.com/world/1", "", 600);
  addSignal(summit, "harvest", "harvest://geopolitics/run.json#0",
            "Summit talk. Outlet: alternative. Source: https://www.bbc.com/news/1", 1'200);
  addSignal(summit, "rss", "https://www.imf.org/en/News/1", "", 1'800);

  const CliResult result = runOnDb({"dossier", "1"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The closing parenthesis is part of the match, so imf.org must be the last tag. The order
  // expected is newest first: 600, 1,200 and 1,800 seconds old.
  EXPECT_NE(result.out.find("reuters.com [mainstream], bbc.com [alternative], imf.org [official])"), std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace drovi
