// The engine's finance readings on an engine with a fake clock and the finance service on a
// loopback stub: the refresh and its stored documents, ages, signals and log lines; the
// signal builders; the recent volatility; the one-time headline feeds; the finance block of
// the dossier with its options-implied line.
#include "drovi/markets/finance_readings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/finance_feeds.h"
#include "drovi/markets/finance_block.h"
#include "drovi/platform/clock.h"
#include "engine/engine_fixture.h"
#include "support/finance_stub.h"
#include "support/stored_signals.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubReply;

// Time points here are seconds held as floating-point numbers, so a day is plain arithmetic on
// them.
constexpr double kReadingDay = 86'400;

// `n` daily closes ending at `end`, alternating a rise and a fall of `swing`.
std::vector<SeriesPoint> swinging(std::size_t n, TimePoint end, double swing) {
  std::vector<SeriesPoint> points;
  for (std::size_t i = 0; i < n; ++i) {
    // Points run from oldest to newest and the last falls exactly on `end`. With n = 3 and a swing
    // of 0.01 the values are 100, 101, 100, dated two days before, one day before and at `end`.
    points.push_back({end - static_cast<double>(n - 1 - i) * kReadingDay, 100 * (i % 2 == 0 ? 1 : 1 + swing)});
  }
  return points;
}

class FinanceReadingsTest : public test::EngineFixture {
 protected:
  // Both hosts of the session point at the stub server, and its clock and sleeper are the
  // fixture's fakes, so tests move time by hand. The watchlist mixes a company, a fund, an index
  // and a currency pair because the company step treats them differently.
  FinanceReadingsTest() {
    YahooSession::Options o;
    o.queryHost = server_.baseURL();
    o.cookieHost = server_.baseURL();
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    session_ = std::make_unique<YahooSession>(o);
    editSettings([](EngineSettings& s) {
      s.watchlist = {{"AAPL", "Apple"}, {"SPY", "S&P fund"}, {"^VIX", "VIX"}, {"EURUSD=X", "Euro"}};
    });
  }

  void serve() {
    // The stub gets a function that reads the fake clock, not a fixed time, so it can follow the
    // clock when a test advances it.
    test::serveFinance(server_, [this] { return clock_.now(); });
  }
  // Returns the number of newly stored signals. `force` runs the steps whatever the age of their
  // readings, but does not override the yahooExtras setting.
  std::int64_t refresh(bool force) { return refreshYahoo(engine(), force, *session_); }
  // Company summaries are the requests under /v10/, so this list shows which symbols the company
  // step asked about, in order.
  std::vector<std::string> summaryPathsAsked() {
    std::vector<std::string> paths;
    for (const test::StubRequest& r : server_.requests()) {
      if (r.path.starts_with("/v10/")) paths.push_back(r.path);
    }
    return paths;
  }
  std::vector<std::string> yahooLog() {
    std::vector<std::string> lines;
    for (const std::string& line : logLines()) {
      if (line.starts_with("Yahoo Finance")) lines.push_back(line);
    }
    return lines;
  }

  // Members are destroyed in reverse order of declaration, so session_ goes before the sleeper it
  // points to. Keep it last.
  test::StubHttpServer server_;
  test::FakeSleeper sleeper_;
  std::unique_ptr<YahooSession> session_;
};

TEST_F(FinanceReadingsTest, ARefreshStoresTheThreeReadingsAndTheirSignalsOnce) {
  serve();
  // The gold futures series supplies the recent volatility for GLD. SPY gets no series, so its
  // reading has no recentVol, and its heavy puts alone raise no signal.
  SeriesStore(store().db()).saveSeries("GC=F", "Gold", swinging(30, kNow - 3600, 0.005));
  const std::int64_t added = refresh(false);
  // GLD's premium over the gold tape, SPY's puts (no recent volatility: none), Apple's
  // earnings in 3 days and its upgrade.
  EXPECT_EQ(added, 3);
  EXPECT_EQ(yahooLog(), std::vector<std::string>{"Yahoo Finance: 3 new findings from options, earnings and analysts"});

  // Beside each document a key ending in ".at" holds the time of the reading as whole seconds in
  // text, here the fake clock's starting time.
  for (const char* key : {"yahoo.movers", "yahoo.options", "yahoo.companies"}) {
    EXPECT_EQ(SettingsStore(store().db()).get(std::string(key) + ".at"), "1700000000") << key;
  }
  const std::vector<OptionsReading> options = yahooOptions(engine().store());
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].symbol, "SPY");
  EXPECT_EQ(options[1].symbol, "GLD");
  EXPECT_NEAR(options[1].impliedVol, 0.30, 1e-3);
  EXPECT_NEAR(*options[1].putCall, 3.2, 1e-9);
  EXPECT_TRUE(options[1].recentVol);
  EXPECT_FALSE(options[0].recentVol);

  const std::vector<CompanyReading> companies = yahooCompanies(engine().store());
  ASSERT_EQ(companies.size(), 1u);
  EXPECT_EQ(companies[0].name, "Apple");
  const std::optional<MarketMovers> movers = yahooMovers(engine().store());
  ASSERT_TRUE(movers);
  EXPECT_EQ(movers->gainers.size(), 2u);
  EXPECT_EQ(movers->trending[0].price, 190);

  std::vector<std::string> titles;
  // Titles are sorted so the checks below do not depend on the order in which the signals were
  // stored.
  for (const Signal& s : test::storedSignals(store().db())) titles.push_back(s.title);
  std::sort(titles.begin(), titles.end());
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], "Apple reports earnings around Fri 17 Nov, analysts expect 1.50 a share");
  EXPECT_EQ(titles[1], "Morgan St. Co upgrades Apple to Buy from Hold");
  // The move is the implied volatility scaled to the time left: 0.30 x sqrt(30 / 365) is about
  // 0.086, or 8.6%. The recent figure is left open here because it depends on the series saved
  // above.
  EXPECT_TRUE(titles[2].starts_with("Options on Gold price a \u00b18.6% move by Thu 14 Dec, against \u00b1"))
      << titles[2];

  // Nothing is due an hour later; forced, everything is asked again and nothing is new.
  clock_.advance(600);
  // Ten minutes on, none of the three steps is old enough to run, so the unforced refresh sends no
  // request at all.
  server_.clearRequests();
  EXPECT_EQ(refresh(false), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
  // The forced refresh finds the same news again, but signals already stored are not counted as
  // added.
  EXPECT_EQ(refresh(true), 0);
  // The stored fund is carried over and not asked again; "^" and "=" symbols never are.
  EXPECT_EQ(summaryPathsAsked(), std::vector<std::string>{"/v10/finance/quoteSummary/AAPL"});
  // The time of the reading moves on by the 600 seconds although the refresh brought no new
  // signal.
  EXPECT_EQ(SettingsStore(store().db()).get("yahoo.options.at"), "1700000600");
}

TEST_F(FinanceReadingsTest, StepsAreDueByTheirOwnAges) {
  serve();
  refresh(true);
  server_.clearRequests();
  // The movers are due at an age of 3,301 seconds while the options are not. A request for one
  // path of a step stands for the whole step: the trending list for the movers, GLD for the
  // options.
  clock_.advance(3'301);  // only the movers
  refresh(false);
  EXPECT_EQ(server_.requestsTo("GET", "/v1/finance/trending/US").size(), 1u);
  EXPECT_TRUE(server_.requestsTo("GET", "/v7/finance/options/GLD").empty());
  // Advances by the difference, 7,200 seconds. The options were last read at the start, so their
  // age is now 10,501 seconds and they fall due, while the companies still do not.
  clock_.advance(10'501 - 3'301);  // the options at 10,501 s
  refresh(false);
  EXPECT_EQ(server_.requestsTo("GET", "/v7/finance/options/GLD").size(), 1u);
  EXPECT_TRUE(summaryPathsAsked().empty());
}

TEST_F(FinanceReadingsTest, ASilentServiceLeavesTheStoredReadingsAndSaysSo) {
  serve();
  refresh(true);
  // Kept as raw text so that the later comparison would show any rewriting of the document.
  const std::optional<std::string> options = SettingsStore(store().db()).get("yahoo.options");
  // The same session, now asking a service that answers nothing it knows.
  test::StubHttpServer silent;
  YahooSession::Options o;
  o.queryHost = silent.baseURL();
  o.cookieHost = silent.baseURL();
  o.clock = &clock_;
  o.sleeper = &sleeper_;
  // refresh() uses whatever session_ holds, so replacing it sends the next refresh to the silent
  // server.
  session_ = std::make_unique<YahooSession>(o);
  clock_.advance(50'000);
  // Drops the line logged by the first, successful refresh, leaving just the three messages of the
  // failed one.
  log_.clear();
  EXPECT_EQ(refresh(true), 0);
  EXPECT_EQ(yahooLog(),
            (std::vector<std::string>{"Yahoo Finance: no market movers came back; the stored reading stays",
                                      "Yahoo Finance: no options reading came back; the stored readings stay",
                                      "Yahoo Finance: no company reading came back; the stored readings stay"}));
  EXPECT_EQ(SettingsStore(store().db()).get("yahoo.options"), options);
  // The time stays as well as the document. Were it moved on, the old reading would pass for a
  // fresh one and the next attempt would be put off.
  EXPECT_EQ(SettingsStore(store().db()).get("yahoo.options.at"), "1700000000");
}

TEST_F(FinanceReadingsTest, WithTheExtrasOffNothingIsAskedOrWritten) {
  serve();
  editSettings([](EngineSettings& s) { s.yahooExtras = false; });
  // The setting wins even over a forced refresh: no request goes out and no reading time is
  // written.
  EXPECT_EQ(refresh(true), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(SettingsStore(store().db()).get("yahoo.movers.at"));
}

TEST_F(FinanceReadingsTest, KeepingADocumentThatCannotBeWrittenChangesNothing) {
  ASSERT_TRUE(keepReading(store(), "yahoo.movers", JSONValue::object({{"takenAt", 1}}), 100));
  JSONValue bad =
      YahooFinance::toJSON(MarketMovers{{{"X", "X", std::numeric_limits<double>::infinity(), 0.1}}, {}, {}, {}, 5});
  // JSON has no way to write infinity, so this document cannot be stored. Neither the earlier
  // document nor its time may change, or the time would belong to a reading that was never kept.
  EXPECT_FALSE(keepReading(store(), "yahoo.movers", bad, 200));
  EXPECT_EQ(SettingsStore(store().db()).get("yahoo.movers"), R"({"takenAt":1})");
  EXPECT_EQ(SettingsStore(store().db()).get("yahoo.movers.at"), "100");

  // A time that cannot be read, like one that was never stored, counts as zero, so the age equals
  // the current time and the reading is as old as can be. The valid time gives 500 - 100 = 400.
  SettingsStore(store().db()).set("yahoo.options.at", "not a time");
  EXPECT_EQ(readingAge(store(), "yahoo.options", 500), 500);
  EXPECT_EQ(readingAge(store(), "yahoo.never", 500), 500);
  EXPECT_EQ(readingAge(store(), "yahoo.movers", 500), 400);
}

TEST_F(FinanceReadingsTest, StoredDocumentsThatDoNotDecodeReadAsNone) {
  // Three ways to fail: an entry with most of its fields missing, text that is not JSON, and an
  // object without the other lists. Readers get an empty result, not an exception.
  SettingsStore(store().db()).set("yahoo.options", "[{\"symbol\":\"SPY\"}]");
  SettingsStore(store().db()).set("yahoo.companies", "not json");
  SettingsStore(store().db()).set("yahoo.movers", "{\"gainers\":[]}");
  EXPECT_TRUE(yahooOptions(engine().store()).empty());
  EXPECT_TRUE(yahooCompanies(engine().store()).empty());
  EXPECT_FALSE(yahooMovers(engine().store()));
}

TEST_F(FinanceReadingsTest, RecentVolatilityNeedsFifteenDaysAndAnnualisesByTheMarketsCalendar) {
  // Fourteen closes are one day too few, so there is no value at all, not a rough one.
  SeriesStore(store().db()).saveSeries("GC=F", "Gold", swinging(14, kNow, 0.01));
  EXPECT_FALSE(recentVolatility(store(), "GC=F"));
  SeriesStore(store().db()).saveSeries("GC=F", "Gold", swinging(40, kNow, 0.01));
  SeriesStore(store().db()).saveSeries("BTC-USD", "Bitcoin", swinging(40, kNow, 0.01));
  SeriesStore(store().db()).saveSeries("IBIT", "Bitcoin fund", swinging(40, kNow, 0.01));
  // All three series hold the same closes, so their daily volatility cancels out in the ratios and
  // the calendar alone is left: 365 trading days against 252 for gold. The Bitcoin fund follows
  // Bitcoin's 365 days although it is a fund.
  const double gold = *recentVolatility(store(), "GC=F");
  EXPECT_NEAR(*recentVolatility(store(), "BTC-USD") / gold, std::sqrt(365.0 / 252.0), 1e-9);
  EXPECT_NEAR(*recentVolatility(store(), "IBIT") / gold, std::sqrt(365.0 / 252.0), 1e-9);
  // Only the newest 21 days count: a wild stretch before them changes nothing.
  std::vector<SeriesPoint> points = swinging(40, kNow, 0.01);
  // Tripling indexes 0 to 9 of 40 leaves the newest 21, indexes 19 to 39, untouched, so the result
  // has to be the same as before.
  for (std::size_t i = 0; i < 10; ++i) points[i].value *= 3;
  SeriesStore(store().db()).saveSeries("GC=F", "Gold", points);
  EXPECT_DOUBLE_EQ(*recentVolatility(store(), "GC=F"), gold);
}

OptionsReading optionsOf(const std::string& symbol, double iv, std::optional<double> rv, std::optional<double> pc) {
  OptionsReading r;
  r.symbol = symbol;
  r.name = symbol + " name";
  r.price = 100;
  r.impliedVol = iv;
  r.recentVol = rv;
  r.putCall = pc;
  r.takenAt = 1'700'000'000;
  // Half a day to expiry is shorter than the one-day minimum used for the move, which the expected
  // titles depend on.
  r.expiry = r.takenAt + 0.5 * kReadingDay;
  return r;
}

TEST_F(FinanceReadingsTest, OptionsSignalsNeedAPremiumOrPutHeavyBroadMarkets) {
  struct SignalCase {
    OptionsReading reading;
    std::string title;  // "" for no signal
  };
  // An implied volatility of 0.30 against 0.18 is a premium; 0.14 against 0.05 is not reported,
  // though the ratio is larger. Heavy puts count for SPY but not for GLD, and not when recent
  // volatility is unknown. QQQ has both a premium and heavy puts, and the premium gives the title.
  // Moves are priced over at least one day: 0.30 x sqrt(1 / 365) is about 1.6%, where the half day
  // left would give 1.1%.
  const std::vector<SignalCase> cases = {
      {optionsOf("GLD", 0.30, 0.18, std::nullopt),
       "Options on GLD name price a \u00b11.6% move by Wed 15 Nov, against \u00b10.9% at recent volatility"},
      {optionsOf("GLD", 0.14, 0.05, std::nullopt), ""},
      {optionsOf("SPY", 0.2, 0.18, 3.2),
       "SPY name options lean heavily to puts: 3.2 open for every call, to Wed 15 Nov"},
      {optionsOf("GLD", 0.2, 0.18, 3.2), ""},
      {optionsOf("SPY", 0.2, std::nullopt, 3.2), ""},
      {optionsOf("QQQ", 0.30, 0.18, 3.2),
       "Options on QQQ name price a \u00b11.6% move by Wed 15 Nov, against \u00b10.9% at recent volatility"},
  };
  for (const SignalCase& c : cases) {
    const std::optional<NewSignal> s = optionsSignal(c.reading);
    EXPECT_EQ(s ? s->title : "", c.title) << c.reading.symbol;
  }
  const NewSignal s = *optionsSignal(optionsOf("SPY", 0.2, 0.18, 3.2));
  // The address carries the day the reading was taken, 14 November, not the day of expiry, 15
  // November.
  EXPECT_EQ(s.url, "market://options/SPY/2023-11-14");
  EXPECT_EQ(s.body,
            "Implied volatility 20%, recent 18%. Put/call open interest 3.2. Traders paying up for protection often "
            "expect news that has not reached the headlines yet.");
  EXPECT_EQ(s.sourceName, "Options market");
}

TEST_F(FinanceReadingsTest, CompanySignalsCoverTheComingWeekAndRecentUpgradesAndDowngrades) {
  CompanyReading r;
  r.symbol = "JPM";
  r.name = "JPMorgan";
  r.isEquity = true;
  // The week ahead excludes its far end, so earnings exactly seven days away raise no signal.
  r.earnings = kNow + 7 * kReadingDay;  // exactly a week away: none
  // One of the four actions survives: the upgrade is four days old and too late, and "init" and
  // "main" are neither upgrades nor downgrades. With no earlier rating the title has no "from"
  // part, and the firm's name in the address shrinks to its letters, "jpsmithco".
  r.actions = {{"J.P. Smith & Co", "down", "", "Sell", kNow - kReadingDay},
               {"Old", "up", "Hold", "Buy", kNow - 4 * kReadingDay},
               {"Init Co", "init", "", "Buy", kNow - kReadingDay},
               {"Main Co", "main", "Buy", "Buy", kNow - kReadingDay}};
  std::vector<NewSignal> signals = companySignals(r, kNow);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].title, "J.P. Smith & Co downgrades JPMorgan to Sell");
  EXPECT_EQ(signals[0].url, "https://finance.yahoo.com/quote/JPM/analysis#jpsmithco-2023-11-13");

  r.earnings = kNow + 2 * kReadingDay;
  // A confirmed date is worded "on" where an estimated one is "around", and without an EPS
  // estimate the title says nothing of what analysts expect.
  r.earningsEstimated = false;
  signals = companySignals(r, kNow);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].title, "JPMorgan reports earnings on Thu 16 Nov");
  EXPECT_EQ(signals[0].url, "https://finance.yahoo.com/quote/JPM/#earnings-2023-11-16");
  // The signal is dated when it was made, not on the future day of the earnings.
  EXPECT_EQ(signals[0].publishedAt, kNow);
}

// A marker in the kv table keeps the feeds from being added a second time, so the marker and any
// feeds already there are deleted first. The user's own feed, saved under the address of the
// markets feed and switched off, has to survive with its name and state. Of the two calls, the
// second must change nothing.
TEST_F(FinanceReadingsTest, TheHeadlineFeedsAreAddedOnce) {
  env_.set("DROVI_YAHOO_FEED_URL", "http://feeds.test");
  store().db().execute("DELETE FROM kv WHERE key = 'sources.yahoo'");
  store().db().execute("DELETE FROM source WHERE name LIKE 'Yahoo Finance:%'");
  const std::string markets =
      "http://feeds.test/rss/2.0/headline?s=%5EGSPC,%5EVIX,%5ETNX,CL%3DF,GC%3DF,DX-Y.NYB,BTC-USD"
      "&region=US&lang=en-US";
  SignalStore(store().db(), systemClock()).addSource("rss", "My own name", markets, false);
  addFinanceFeeds(store(), systemClock());
  addFinanceFeeds(store(), systemClock());
  std::vector<FeedSource> found;
  // Filtering by the test host leaves out whatever other feeds the engine has stored.
  for (const FeedSource& s : SignalStore(store().db(), systemClock()).sources()) {
    if (s.url.starts_with("http://feeds.test/")) found.push_back(s);
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "My own name");  // the stored feed stays as it was
  EXPECT_FALSE(found[0].enabled);
  EXPECT_EQ(found[1].name, "Yahoo Finance: largest companies");
  EXPECT_EQ(found[1].url,
            "http://feeds.test/rss/2.0/headline?s=AAPL,MSFT,NVDA,AMZN,GOOGL,META,TSLA,AVGO,JPM&region=US&lang=en-US");
  EXPECT_EQ(SettingsStore(store().db()).get("sources.yahoo"), "1");
}

// ---- The finance block ----

class FinanceBlockTest : public FinanceReadingsTest {
 protected:
  // Writes the document straight to its key without a reading time, which is enough here because
  // the finance block is built from the stored documents.
  void storeOptions(const std::vector<OptionsReading>& readings) {
    JSONValue::Array list;
    for (const OptionsReading& r : readings) list.push_back(YahooFinance::toJSON(r));
    SettingsStore(store().db()).set("yahoo.options", JSONValue(list).text());
  }
  void storeCompanies(const std::vector<CompanyReading>& readings) {
    JSONValue::Array list;
    for (const CompanyReading& r : readings) list.push_back(YahooFinance::toJSON(r));
    SettingsStore(store().db()).set("yahoo.companies", JSONValue(list).text());
  }
  static Question question(const std::string& text, std::optional<TimePoint> deadline = std::nullopt) {
    Question q;
    q.id = 1;
    q.text = text;
    q.deadline = deadline;
    return q;
  }
  // Marked as an equity by default, since the company calendar leaves out anything else; a test
  // for a fund has to clear the flag.
  static CompanyReading companyOf(const std::string& symbol, const std::string& name) {
    CompanyReading c;
    c.symbol = symbol;
    c.name = name;
    c.isEquity = true;
    c.takenAt = kNow;
    return c;
  }
};

TEST_F(FinanceBlockTest, TheOptionsPartListsEveryReadingAndTheQuestionsOdds) {
  const Question gold = question("Will gold close above $2,600 by the end of June?", kNow + 60 * kReadingDay);
  EXPECT_EQ(yahooSection(engine().store(), gold, engine().clock().now()), "");
  // The newer of the two closes, 2400, becomes the spot price of the implied reading below.
  SeriesStore(store().db())
      .saveSeries("GC=F", "Gold futures", {{kNow - 2 * kReadingDay, 2300}, {kNow - kReadingDay, 2400}});
  EXPECT_EQ(yahooSection(engine().store(), gold, engine().clock().now()), "");  // a price, but no readings

  // With no recent volatility and no put/call figure, the SPY line shows the move alone. Over 30
  // days 0.2 x sqrt(30 / 365) is about 5.7%; GLD's 0.16 gives 4.6% and its recent 0.1 gives 2.9%.
  OptionsReading spy = optionsOf("SPY", 0.2, std::nullopt, std::nullopt);
  spy.name = "S&P 500";
  spy.expiry = kNow + 30 * kReadingDay;
  OptionsReading gld = optionsOf("GLD", 0.16, 0.1, 0.85);
  gld.name = "Gold";
  gld.expiry = kNow + 30 * kReadingDay;
  storeOptions({spy, gld});
  const std::string block = yahooSection(engine().store(), gold, engine().clock().now());
  // The odds combine two sources: the volatility comes from the GLD options and the spot price
  // from the gold futures series. The level of 2600 is read from the question's text.
  const std::optional<YahooFinance::Implied> implied = optionsImplied(engine().store(), gold, engine().clock().now());
  ASSERT_TRUE(implied);
  EXPECT_EQ(implied->seriesName, "Gold");  // the basket's name, not the stored one
  EXPECT_EQ(implied->spot, 2400);
  EXPECT_EQ(block,
            "\nOPTIONS MARKET (one-sigma move priced to expiry; against recent volatility; put/call open interest)\n"
            "- S&P 500 (SPY) to Thu 14 Dec: \u00b15.7%\n"
            "- Gold (GLD) to Thu 14 Dec: \u00b14.6% (recent \u00b12.9%); put/call 0.85\n"
            "- FOR THIS QUESTION: " +
                describe(*implied) + "\n");
  EXPECT_TRUE(describe(*implied).starts_with("Options imply about ")) << describe(*implied);
  // The expected numbers go through level() because their format follows the locale of the machine
  // running the test.
  EXPECT_TRUE(describe(*implied).ends_with("that Gold ends above " + level(2600) + " by the deadline (now " +
                                           level(2400) + "; options volatility 16%; a rough reading with no drift)"))
      << describe(*implied);

  // A question on no instrument keeps the list but has no line of its own.
  EXPECT_EQ(yahooSection(engine().store(), question("Will it rain?", kNow + 60 * kReadingDay), engine().clock().now())
                .find("FOR THIS QUESTION"),
            std::string::npos);
}

TEST_F(FinanceBlockTest, TheCompanyCalendarShowsTheCompaniesTheQuestionNames) {
  CompanyReading apple = companyOf("AAPL", "Apple Inc.");
  apple.earnings = kNow - kReadingDay;  // shown as stored, though past
  apple.earningsEstimated = true;
  apple.epsEstimate = 1.5;
  // The figure is the mean grade weighted by the number of analysts, from 1 to 5. A month ago it
  // was (96 x 2 + 4 x 3) / 100 = 2.04, and a change of 0.04 is not mentioned.
  apple.ratings = {0, 10, 0, 0, 0};          // 2.0
  apple.ratingsMonthAgo = {0, 96, 4, 0, 0};  // 2.04: too close to compare
  // The "init" and "main" entries are skipped, and of the four changes left the first three are
  // listed, so F Co does not appear.
  apple.actions = {{"A Co", "init", "", "Buy", kNow}, {"B Co", "up", "Hold", "Buy", kNow},
                   {"C Co", "main", "", "Buy", kNow}, {"D Co", "down", "Buy", "Hold", kNow},
                   {"E Co", "up", "", "Buy", kNow},   {"F Co", "up", "", "Buy", kNow}};
  CompanyReading ibm = companyOf("IBM", "IBM Corp");
  // The mean falls from (9 x 2 + 1 x 3) / 10 = 2.1 to (1 + 8 x 2 + 3) / 10 = 2.0. Lower grades are
  // better, so this reads as warmer.
  ibm.ratings = {1, 8, 1, 0, 0};          // 2.0
  ibm.ratingsMonthAgo = {0, 9, 1, 0, 0};  // 2.1
  // The question's word "financial" fits this name, yet the fund stays out because it is not an
  // equity. GE stays out too: "GEO" merely begins with its symbol.
  CompanyReading fund = companyOf("XLF", "Financial fund");
  fund.isEquity = false;
  storeCompanies({apple, ibm, fund, companyOf("GE", "GE Aerospace"), companyOf("META", "Meta Platforms")});

  EXPECT_EQ(
      yahooSection(engine().store(), question("Will APPLE and IBM beat? What of the financial sector and GEO?"),
                   engine().clock().now()),
      "\nCOMPANY CALENDAR (next earnings; analysts from 1 strong buy to 5 strong sell; rating changes in 30 days)\n"
      "- Apple Inc. (AAPL): earnings around Mon 13 Nov, EPS expected 1.50; analysts 2.0; B Co upgrades to Buy, "
      "D Co downgrades to Hold, E Co upgrades to Buy\n"
      "- IBM Corp (IBM):; analysts 2.0 (warmer than a month ago)\n");
  // Symbols count only as whole words written as stored.
  EXPECT_EQ(yahooSection(engine().store(), question("Will ibm or IBMX or GEs beat?"), engine().clock().now()), "");

  // All six companies share the word the question uses, so they all match and the list has to stop
  // at four.
  std::vector<CompanyReading> many;
  for (int i = 0; i < 6; ++i) many.push_back(companyOf("S" + std::to_string(i), "Samename " + std::to_string(i)));
  storeCompanies(many);
  const std::string block = yahooSection(engine().store(), question("Will Samename grow?"), engine().clock().now());
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6);  // the blank, the heading and four lines
}

// The locale is named in each call, so the result does not depend on the machine. Thousands lose
// their decimals, 42.1234 keeps two and 0.0415 keeps four, while 1.5 is not padded with a zero.
TEST(FinanceLevelTest, LevelsFollowTheLocaleWithFewerDecimalsForLargerNumbers) {
  EXPECT_EQ(level(5850.25, "en_US"), "5,850");
  EXPECT_EQ(level(42.1234, "en_US"), "42.12");
  EXPECT_EQ(level(0.0415, "en_US"), "0.0415");
  EXPECT_EQ(level(5850.25, "de_DE"), "5.850");
  EXPECT_EQ(level(1.5, "de_DE"), "1,5");
}

TEST(FinanceDescribeTest, TouchQuestionsTradeAtOrBeyondTheLevel) {
  YahooFinance::Implied implied;
  implied.probability = 0.314;
  implied.level = 60;
  // `above` and `touch` together choose the wording: touching from above reads "trades at or
  // below", and with touch off the same level reads "ends below". The probability 0.314 is rounded
  // to 31%.
  implied.above = false;
  implied.touch = true;
  implied.spot = 70.5;
  implied.seriesName = "WTI crude oil";
  implied.reading.impliedVol = 0.35;
  EXPECT_EQ(describe(implied), "Options imply about 31% that WTI crude oil trades at or below " + level(60) +
                                   " by the deadline (now " + level(70.5) +
                                   "; options volatility 35%; a rough reading with no drift)");
  implied.touch = false;
  EXPECT_NE(describe(implied).find("that WTI crude oil ends below "), std::string::npos);
}

}  // namespace
}  // namespace drovi
