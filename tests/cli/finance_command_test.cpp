// End to end: `drovi-cli yahoo` on a temporary database with the finance service on a
// loopback stub: the refresh and its listing, the options-implied reading of a question,
// the listing for other operands, and the finance block in the dossier.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/markets/yahoo_finance.h"
#include "drovi/records/engine_settings.h"
#include "support/finance_stub.h"
#include "support/loopback_client.h"
#include "support/stored_signals.h"

namespace drovi {
namespace {

using test::CliResult;

// Runs the finance command against a loopback stub and compares its listing with what is stored
// under the "yahoo." settings. A refresh asks the stub and stores readings; the other forms only
// read them back, so tests can also edit or write readings between runs. The fixture supplies the
// gold prices that recent volatility and price questions need, while the fund SPY is left without
// a price series on purpose, to show how absent values are printed. One day in seconds, the unit
// in which the tests' dates are shifted.
constexpr double kYahooCommandDay = 86'400;

// Each test starts from a first-run database with a small watchlist and thirty days of gold
// prices, but with no finance readings stored; a test must refresh or write them itself.
class FinanceCommand : public test::CliSandbox {
 protected:
  FinanceCommand() {
    useFirstRunDb();
    // The stub is handed the system clock, the same clock the tests use for their own dates, so
    // that its answers can be dated relative to the present.
    test::serveFinance(server_, [] { return systemClock().now(); });
    Store store(dbPath());
    // The first-run settings are kept and only the watchlist is replaced; the empty object stands
    // in when none are stored.
    EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
    // Of these three, only AAPL gets a company line in the listing.
    settings.watchlist = {{"AAPL", "Apple"}, {"SPY", "S&P fund"}, {"^VIX", "VIX"}};
    SettingsStore(store.db()).set("settings", settings.text());
    // A gold tape for the recent volatility and the price of gold questions.
    const TimePoint now = systemClock().now();
    std::vector<SeriesPoint> points;
    // The points run from 29 days ago up to now. Even ones are 2400 and odd ones 2412, so the
    // last, i = 29, makes 2412 the current price, and the daily swing of about 0.5% gives a recent
    // volatility above zero.
    for (int i = 0; i < 30; ++i) points.push_back({now - (29 - i) * kYahooCommandDay, i % 2 == 0 ? 2400.0 : 2412.0});
    // GLD is a fund, but its readings track "GC=F", so its recent move is worked out from this
    // series.
    SeriesStore(store.db()).saveSeries("GC=F", "Gold futures", points);
  }

  CliResult yahoo(const std::vector<std::string>& operands) const {
    // Both service addresses point at the one stub, so its request list shows visits to the cookie
    // host and the query host together.
    return runOnDb(words("yahoo", operands),
                   {{"DROVI_YAHOO_QUERY_URL", server_.baseURL()}, {"DROVI_YAHOO_COOKIE_URL", server_.baseURL()}});
  }

  test::StubHttpServer server_;
};

TEST_F(FinanceCommand, ARefreshPrintsTheCountThenTheStoredReadings) {
  const CliResult first = yahoo({"refresh"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::vector<std::string> lines = reportLines(first.out);
  // The count, two options lines, one company line, then trending, gainers and losers.
  ASSERT_EQ(lines.size(), 7u) << first.out;
  EXPECT_EQ(lines[0], "  3 new findings");
  EXPECT_TRUE(lines[1].starts_with("  SPY   S&P 500            to ")) << lines[1];
  // No tape of SPY, so no recent move: a dash, not a made-up 0.
  EXPECT_TRUE(lines[1].ends_with("  recent \u2014  IV  30%  put/call 3.20")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  GLD   Gold               to ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("  IV  30%  put/call 3.20")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  AAPL   Apple                earnings ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("  analysts 1.9  2 changes")) << lines[3];
  EXPECT_EQ(lines[4], "  Trending: AAPL, TSLA");
  EXPECT_EQ(lines[5], "  Gainers: NVDA +5%, AMD +3%");
  EXPECT_EQ(lines[6], "  Losers: INTC -4%");
  EXPECT_EQ(logLines(first.out),
            std::vector<std::string>{"Yahoo Finance: 3 new findings from options, earnings and analysts"});
  {
    Store store(dbPath());
    // Each stored reading has a companion key ending in ".at"; both must be there after a refresh.
    for (const char* key : {"yahoo.movers", "yahoo.options", "yahoo.companies"}) {
      EXPECT_TRUE(SettingsStore(store.db()).get(key)) << key;
      EXPECT_TRUE(SettingsStore(store.db()).get(std::string(key) + ".at")) << key;
    }
    EXPECT_EQ(test::storedSignals(store.db(), "Options on Gold").size(), 1u);
    EXPECT_EQ(test::storedSignals(store.db(), "upgrades Apple").size(), 1u);
  }

  // The same findings come back and are recognised as already stored, so the count is 0 while the
  // listing stays complete.
  const CliResult second = yahoo({"refresh"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  const std::vector<std::string> again = reportLines(second.out);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], "  0 new findings");
  EXPECT_EQ(again.size(), 7u);
}

// Every value the stored readings lack is listed as a dash: the recent move (SPY has no
// tape), the analysts' score (ratings taken away) and a mover's change (taken away).
TEST_F(FinanceCommand, TheListingShowsADashForEveryAbsentValue) {
  // Fills the three stored readings that the block below takes apart; without it the dereferenced
  // settings would be empty.
  ASSERT_EQ(yahoo({"refresh"}).exitStatus, 0);
  {
    Store store(dbPath());
    // Goes through the program's own reader and writer, so the edited text keeps the stored
    // format; value() throws if the text cannot be read.
    std::vector<CompanyReading> companies =
        YahooFinance::companiesFromJSON(JSONValue::parse(*SettingsStore(store.db()).get("yahoo.companies"))).value();
    JSONValue::Array stored;
    for (CompanyReading& company : companies) {
      // Takes away the analysts' score but leaves the rating changes, so the line must show a dash
      // and still say "2 changes".
      company.ratings.clear();
      stored.push_back(YahooFinance::toJSON(company));
    }
    SettingsStore(store.db()).set("yahoo.companies", JSONValue(std::move(stored)).text());
    MarketMovers movers =
        YahooFinance::moversFromJSON(JSONValue::parse(*SettingsStore(store.db()).get("yahoo.movers"))).value();
    // Guards front() on the next line, which must not be called on an empty list.
    ASSERT_FALSE(movers.gainers.empty());
    movers.gainers.front().change.reset();
    SettingsStore(store.db()).set("yahoo.movers", YahooFinance::toJSON(movers).text());
  }
  const CliResult listed = yahoo({});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  const std::vector<std::string> lines = reportLines(listed.out);
  // One line fewer than after a refresh, because a plain listing has no count of findings; line
  // numbers below are therefore one lower than in the refresh test.
  ASSERT_EQ(lines.size(), 6u) << listed.out;
  struct Case {
    std::size_t line;
    std::string starts;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {0, "  SPY ", "  recent \u2014  IV  30%  put/call 3.20"},
      {1, "  GLD ", "%  IV  30%  put/call 3.20"},
      {2, "  AAPL ", "  analysts \u2014  2 changes"},
      {4, "  Gainers: ", "NVDA \u2014, AMD +3%"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(lines[c.line].starts_with(c.starts)) << lines[c.line];
    EXPECT_TRUE(lines[c.line].ends_with(c.ends)) << lines[c.line];
  }
  EXPECT_TRUE(lines[1].find("  recent \u00b1") != std::string::npos) << lines[1];
  // The leading space matters: without it a true value such as 10.0% would match too.
  EXPECT_EQ(listed.out.find(" 0.0%"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("analysts 0.0"), std::string::npos) << listed.out;
}

TEST_F(FinanceCommand, AQuestionShowsWhatOptionsImplyAndNoOperandLists) {
  std::string goldID, otherID;  // the first run's starter questions come first
  {
    Store store(dbPath());
    // Written by hand, with no put/call ratio, so the listing further down must end in a dash.
    OptionsReading gld;
    gld.symbol = "GLD";
    gld.name = "Gold";
    gld.tracks = "GC=F";
    // The fund's own price differs from the gold price. The answer below says "now 2412", so the
    // question is measured against the tracked series and not against these 220.
    gld.price = 220;
    gld.impliedVol = 0.16;
    gld.takenAt = systemClock().now();
    gld.expiry = gld.takenAt + 30 * kYahooCommandDay;
    // The setting holds an array, even for a single reading.
    SettingsStore(store.db()).set("yahoo.options", JSONValue(JSONValue::Array{YahooFinance::toJSON(gld)}).text());
    // The ids are taken from the store because the starter questions have already used the first
    // ones. The price level and its direction are given only in the question's text.
    goldID = std::to_string(
        QuestionStore(store.db(), systemClock())
            .upsertQuestion({"Will gold close above $2,600 by the end of next year?", "",
                             systemClock().now() + 300 * kYahooCommandDay, "", "user", "", "", std::nullopt})
            .id);
    otherID = std::to_string(
        QuestionStore(store.db(), systemClock())
            .upsertQuestion({"Will the ceasefire hold?", "", systemClock().now() + 300 * kYahooCommandDay, "", "user",
                             "", "", std::nullopt})
            .id);
  }
  const CliResult gold = yahoo({"q" + goldID});
  ASSERT_EQ(gold.exitStatus, 0) << gold.err;
  const std::vector<std::string> lines = reportLines(gold.out);
  ASSERT_EQ(lines.size(), 2u) << gold.out;
  EXPECT_EQ(lines[0], "  Will gold close above $2,600 by the end of next year?");
  EXPECT_TRUE(lines[1].starts_with("  Options imply about ")) << lines[1];
  // The percentage itself is not compared, only the inputs quoted after it: the level 2600, the
  // last gold price and the volatility of 0.16 shown as 16%.
  EXPECT_TRUE(
      lines[1].ends_with("% that Gold ends above 2600 by the deadline (now 2412; options volatility 16%; a "
                         "rough reading with no drift)"))
      << lines[1];

  const CliResult other = yahoo({"q" + otherID});
  ASSERT_EQ(other.exitStatus, 0) << other.err;
  EXPECT_EQ(reportLines(other.out),
            (std::vector<std::string>{"  Will the ceasefire hold?",
                                      "  Not a price-level question on an instrument with options."}));

  const CliResult listing = yahoo({});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  const std::vector<std::string> listed = reportLines(listing.out);
  // Only options were stored, so there are no company or mover lines.
  ASSERT_EQ(listed.size(), 1u) << listing.out;
  EXPECT_TRUE(listed[0].starts_with("  GLD   Gold               to ")) << listed[0];
  EXPECT_TRUE(listed[0].ends_with("put/call \u2014")) << listed[0];

  // An id without its "q", a "q" without a number, or any other word, shows the listing; so
  // does an id that names no question, after saying so on standard error.
  for (const std::string& operand : {goldID, std::string("qx"), std::string("later")}) {
    const CliResult other = yahoo({operand});
    EXPECT_EQ(other.exitStatus, 0);
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(reportLines(other.out), listed);
  }
  // An unknown question is not a failure: the message goes to standard error, while the status
  // stays 0 and the listing is printed as usual.
  const CliResult missing = yahoo({"q99999"});
  EXPECT_EQ(missing.exitStatus, 0);
  EXPECT_EQ(missing.err, "there is no question 99999\n");
  EXPECT_EQ(reportLines(missing.out), listed);
  EXPECT_TRUE(server_.requests().empty());  // listing and reading never ask the service

  // The dossier command takes the bare id, without the "q" that yahoo needs.
  const CliResult dossier = runOnDb({"dossier", goldID});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;
  const std::vector<std::string> block = reportLines(dossier.out);
  const auto heading = std::find(block.begin(), block.end(),
                                 "OPTIONS MARKET (one-sigma move priced to expiry; against recent volatility; put/call "
                                 "open interest)");
  ASSERT_NE(heading, block.end()) << dossier.out;
  // Makes sure two lines follow the heading before heading[1] and heading[2] are read.
  ASSERT_GE(block.end() - heading, 3);
  EXPECT_TRUE(heading[1].starts_with("- Gold (GLD) to ")) << heading[1];
  EXPECT_TRUE(heading[2].starts_with("- FOR THIS QUESTION: Options imply about ")) << heading[2];
}

TEST_F(FinanceCommand, AServiceThatRefusesTheConnectionIsAskedOnceAndToldOnce) {
  // Only the query host refuses. The cookie host stays on the stub, so that attempts can still be
  // counted.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort());
  // The cookie host answers: each crumb the refresh tries to open begins with a visit there,
  // so its visits count the attempts on the refusing query host.
  const CliResult result = runOnDb(words("yahoo", {"refresh"}),
                                   {{"DROVI_YAHOO_QUERY_URL", refused}, {"DROVI_YAHOO_COOKIE_URL", server_.baseURL()}});
  // A service that cannot be reached does not fail the command; the trouble is told in the log.
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // At most one visit: more would mean that the refresh went on trying after the first refusal.
  EXPECT_LE(server_.requestsTo("GET", "/").size(), 1u);
  const std::vector<std::string> logged = logLines(result.out);
  // One line for the whole refresh, although options, companies and movers all depend on the same
  // host.
  ASSERT_EQ(logged.size(), 1u) << result.out;
  EXPECT_TRUE(logged[0].starts_with("Yahoo Finance: Network error talking to 127.0.0.1")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("; the rest of this refresh was skipped")) << logged[0];
  EXPECT_EQ(reportLines(result.out).at(0), "  0 new findings");
  Store store(dbPath());
  EXPECT_FALSE(SettingsStore(store.db()).get("yahoo.options"));  // nothing came, nothing stored
}

}  // namespace
}  // namespace drovi
