// The finance client's readings against a loopback stub (movers, company readings, option
// chains), the pure parts (implied volatility, probability, numbers, word matching, the
// options-implied odds of price questions) and the stored JSON forms.
#include "drovi/markets/yahoo_finance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

// The fake clock is set to this moment, and the dates in the replies are written as offsets from
// it, so results do not depend on the day the tests run.
constexpr TimePoint kFinanceNow = 1'700'000'000;
constexpr double kFinanceDay = 86'400;

// The fixture joins a session to a stub server that plays both the cookie host and the query host.
// A test registers the replies for its own paths and then calls the client with session_; the
// cookie page and the crumb are already provided.
class YahooFinanceTest : public ::testing::Test {
 protected:
  // These replies are registered only after session_ has been built, but before the body of a test
  // can send its first request. Without the crumb reply the quote and option queries could not
  // carry "crumb=crumb".
  YahooFinanceTest() : clock_(kFinanceNow), session_(sessionOptions()) {
    server_.on("GET", "/", {StubReply::html(200, "ok")});
    server_.on("GET", "/v1/test/getcrumb", {StubReply::html(200, "crumb")});
  }

  // This runs while the fixture is still being constructed, so it may use only members declared
  // before session_.
  YahooSession::Options sessionOptions() {
    YahooSession::Options o;
    o.queryHost = server_.baseURL();
    o.cookieHost = server_.baseURL();
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    return o;
  }

  // The order of declaration matters. The session's options take the server's address and pointers
  // to the clock and the sleeper, so those three must be constructed before the session and
  // destroyed after it.
  test::StubHttpServer server_;
  test::FakeClock clock_;
  test::FakeSleeper sleeper_;
  YahooSession session_;
};

// ---- Movers ----

std::string quotesReply(const std::string& quotes) { return R"({"finance":{"result":[{"quotes":[)" + quotes + "]}]}}"; }

// Every list request is answered with 503, yet the result is a normal value with four empty lists.
// It still carries the time of the reading, taken from the session's clock.
TEST_F(YahooFinanceTest, AnUnreachableServiceGivesEmptyListsAndNoError) {
  server_.onPrefix("GET", "/v", {StubReply::json(503, "{}")});
  const MarketMovers movers = YahooFinance::movers(session_);
  EXPECT_TRUE(movers.gainers.empty() && movers.losers.empty() && movers.active.empty() && movers.trending.empty());
  EXPECT_EQ(movers.takenAt, kFinanceNow);
}

TEST_F(YahooFinanceTest, MoversAreReadByTheElementRuleAndTrendingKeepsItsOrder) {
  // The three screener lists share one path and are told apart by their query. Gainers get rows,
  // losers an empty result, and the remaining list a 404. Those last two must look the same to the
  // caller: an empty list.
  server_.onRequest("GET", "/v1/finance/screener/predefined/saved", [](const StubRequest& r) {
    if (r.query.find("day_gainers") != std::string::npos) {
      return StubReply::json(200,
                             quotesReply(R"({"symbol":"AAA","longName":"Long A","regularMarketChangePercent":-3.5},)"
                                         R"({"symbol":"BBB","regularMarketPrice":"12.5"},)"
                                         R"({"shortName":"no symbol"},7,)"
                                         R"({"symbol":"CCC","shortName":"Short C","longName":"Long C"})"));
    }
    if (r.query.find("day_losers") != std::string::npos) return StubReply::json(200, R"({"finance":{"result":[]}})");
    return StubReply::json(404, "{}");
  });
  // The element without a symbol is dropped, which leaves A, B and C to be asked for in one quote
  // request.
  server_.on("GET", "/v1/finance/trending/US",
             {StubReply::json(200, quotesReply(R"({"symbol":"A"},{"symbol":"B"},{"x":1},{"symbol":"C"})"))});
  // The quotes come back in another order, with Z that was not asked for and without B. They may
  // only fill in details: the trending order stays, Z is ignored, and B remains with its symbol as
  // its name.
  server_.on("GET", "/v7/finance/quote",
             {StubReply::json(200, R"({"quoteResponse":{"result":[{"symbol":"C","regularMarketPrice":3},)"
                                   R"({"symbol":"Z","regularMarketPrice":9},{"symbol":"A","shortName":"Alpha"}]}})")});
  const MarketMovers movers = YahooFinance::movers(session_);
  // Of the five elements, the one without a symbol and the bare 7 are skipped, and the rest are
  // kept in order.
  ASSERT_EQ(movers.gainers.size(), 3u);
  // The service sends percent and the record holds a fraction, so -3.5 becomes -0.035. A price
  // that is missing stays absent and does not turn into zero.
  EXPECT_EQ(movers.gainers[0], (Mover{"AAA", "Long A", std::nullopt, -0.035}));
  // A price sent as text is still read as a number, and a row without any name takes its symbol
  // instead.
  EXPECT_EQ(movers.gainers[1], (Mover{"BBB", "BBB", 12.5, std::nullopt}));
  // With both names present the short one wins; the long one is used only when there is no short
  // one, as for "AAA".
  EXPECT_EQ(movers.gainers[2].name, "Short C");
  EXPECT_TRUE(movers.losers.empty());
  EXPECT_TRUE(movers.active.empty());
  ASSERT_EQ(movers.trending.size(), 3u);
  EXPECT_EQ(movers.trending[0], (Mover{"A", "Alpha", std::nullopt, std::nullopt}));
  EXPECT_EQ(movers.trending[1], (Mover{"B", "B", std::nullopt, std::nullopt}));
  EXPECT_EQ(movers.trending[2], (Mover{"C", "C", 3, std::nullopt}));
  const std::vector<StubRequest> quotes = server_.requestsTo("GET", "/v7/finance/quote");
  ASSERT_EQ(quotes.size(), 1u);
  // The commas between the symbols are encoded as %2C here, whereas the headline feed keeps them
  // as they are.
  EXPECT_EQ(quotes[0].query, "symbols=A%2CB%2CC&crumb=crumb");
  // Five requests, each after the spacing but the first.
  EXPECT_EQ(sleeper_.sleeps().size(), 4u);
}

// Two runs on one session cover the two ways in which the trending list can lack details: no
// symbols to ask about, and a quote request that fails.
TEST_F(YahooFinanceTest, TrendingWithoutSymbolsAsksForNoQuotesAndFailedQuotesKeepTheSymbols) {
  server_.onPrefix("GET", "/v1/finance/screener/", {StubReply::json(500, "{}")});
  server_.on("GET", "/v1/finance/trending/US", {StubReply::json(200, quotesReply(R"({"name":"x"})"))});
  EXPECT_TRUE(YahooFinance::movers(session_).trending.empty());
  // An empty symbol list must not lead to a quote request, which would ask for nothing.
  EXPECT_TRUE(server_.requestsTo("GET", "/v7/finance/quote").empty());

  server_.on("GET", "/v1/finance/trending/US", {StubReply::json(200, quotesReply(R"({"symbol":"NVDA"})"))});
  server_.on("GET", "/v7/finance/quote", {StubReply::json(500, "{}")});
  // The failed quote request costs only the details. The symbol found by the first request is kept
  // and doubles as the name.
  EXPECT_EQ(YahooFinance::movers(session_).trending,
            (std::vector<Mover>{{"NVDA", "NVDA", std::nullopt, std::nullopt}}));
}

// ---- Company readings ----

std::string summaryReply(const std::string& price, const std::string& rest = "") {
  // The rest is pasted in as text right after the price object, so it must be empty or begin with
  // a comma followed by further members.
  return R"({"quoteSummary":{"result":[{"price":)" + price + rest + "}]}}";
}

TEST_F(YahooFinanceTest, AFundKeepsOnlyItsNameAndAnUnknownSymbolGivesNothing) {
  // The reply contains analyst counts on purpose: because the type is "ETF" and not an equity,
  // they must not reach the reading.
  server_.on("GET", "/v10/finance/quoteSummary/SPY",
             {StubReply::json(200, summaryReply(R"({"symbol":"SPY","quoteType":"ETF"})",
                                                R"(,"recommendationTrend":{"trend":[{"period":"0m","buy":3}]})"))});
  const std::optional<CompanyReading> fund = YahooFinance::company("SPY", "S&P fund", session_);
  ASSERT_TRUE(fund);
  EXPECT_FALSE(fund->isEquity);
  // The name passed by the caller is used, since the reply has none to offer.
  EXPECT_EQ(fund->name, "S&P fund");
  EXPECT_TRUE(fund->ratings.empty());
  EXPECT_EQ(fund->takenAt, kFinanceNow);

  // An empty result, a null result and a price block without a symbol all mean that the symbol is
  // unknown, so no reading is returned instead of an empty one.
  for (const char* reply : {R"({"quoteSummary":{"result":[]}})", R"({"quoteSummary":{"result":null}})",
                            R"({"quoteSummary":{"result":[{"price":{"shortName":"x"}}]}})"}) {
    server_.on("GET", "/v10/finance/quoteSummary/ZZZ", {StubReply::json(200, reply)});
    EXPECT_FALSE(YahooFinance::company("ZZZ", "", session_)) << reply;
  }
  server_.on("GET", "/v10/finance/quoteSummary/ERR", {StubReply::json(404, "{}")});
  EXPECT_FALSE(YahooFinance::company("ERR", "", session_));
}

TEST_F(YahooFinanceTest, AnEquityReadsItsCalendarCountsAndRecentActions) {
  // Writes a time the given number of days from now as whole seconds; negative days lie in the
  // past. The cast matters, because std::to_string on a double would add six decimals.
  const auto at = [](double days) { return std::to_string(static_cast<long long>(kFinanceNow + days * kFinanceDay)); };
  // The reply mixes good and bad elements so that one reading covers many rules. Of the earnings
  // dates, 1e300 and the one without a raw value are discarded, and of the other two the earlier
  // is chosen, half a day ago. The older month comes first in the trend list, so months have to be
  // found by their period and not by position.
  const std::string rest =
      R"(,"calendarEvents":{"earnings":{"earningsDate":[{"raw":)" + at(20) + R"(},{"raw":)" + at(-0.5) +
      R"(},{"raw":1e300},{"fmt":"x"}],"isEarningsDateEstimate":"true","earningsAverage":{"raw":1.25}}})" +
      R"(,"recommendationTrend":{"trend":[{"period":"-1m","strongBuy":1,"buy":1,"hold":1,"sell":1,"strongSell":1},)"
      R"({"period":"0m","strongBuy":"4","buy":10,"hold":3,"strongSell":"x"}]})" +
      R"(,"upgradeDowngradeHistory":{"history":[)"
      R"({"firm":"Old Co","action":"up","epochGradeDate":)" +
      at(-31) +
      R"(},)"
      R"({"firm":"First Co","action":"down","fromGrade":"Buy","toGrade":"Hold","epochGradeDate":)" +
      at(-2) +
      R"(},)"
      R"({"action":"up","epochGradeDate":)" +
      at(-1) +
      R"(},)"
      R"({"firm":"No Date","action":"up"},)"
      R"({"firm":"Second Co","epochGradeDate":)" +
      at(-2) +
      R"(},)"
      R"({"firm":"Newest Co","action":"init","epochGradeDate":)" +
      at(-1) +
      R"(},)"
      R"({"firm":"Late Co","action":"up","epochGradeDate":)" +
      at(-29) + R"(}]})";
  server_.on(
      "GET", "/v10/finance/quoteSummary/BRK-B",
      {StubReply::json(200, summaryReply(R"({"symbol":"BRK-B","quoteType":"EQUITY","shortName":"Berkshire"})", rest))});

  const std::optional<CompanyReading> named = YahooFinance::company("BRK-B", "Berkshire Hathaway", session_);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->isEquity);
  EXPECT_EQ(named->name, "Berkshire Hathaway");
  // A date half a day past still counts as the next earnings date, ahead of the one in 20 days.
  EXPECT_EQ(named->earnings, kFinanceNow - 0.5 * kFinanceDay);
  EXPECT_FALSE(named->earningsEstimated);  // a string is no truth value
  EXPECT_EQ(named->epsEstimate, 1.25);
  // The five counts run from strong buy to strong sell. The text "4" is read as 4, while the
  // missing sell count and the unreadable strong sell count become 0, so the list keeps its five
  // places.
  EXPECT_EQ(named->ratings, (std::vector<std::int64_t>{4, 10, 3, 0, 0}));
  EXPECT_EQ(named->ratingsMonthAgo, (std::vector<std::int64_t>{1, 1, 1, 1, 1}));
  std::vector<std::string> firms;
  for (const AnalystAction& a : named->actions) firms.push_back(a.firm);
  // Actions are ordered newest first, and the two from two days ago keep the order of the reply.
  // The one from 31 days ago is too old while 29 days is still recent, and entries without a firm
  // or a date are dropped.
  EXPECT_EQ(firms, (std::vector<std::string>{"Newest Co", "First Co", "Second Co", "Late Co"}));
  EXPECT_EQ(named->actions[1], (AnalystAction{"First Co", "down", "Buy", "Hold", kFinanceNow - 2 * kFinanceDay}));
  // This entry has no action in the reply, and the verb falls back to "keeps".
  EXPECT_EQ(named->actions[2].verb(), "keeps");

  // With an empty name from the caller, the short name in the reply takes its place.
  const std::optional<CompanyReading> unnamed = YahooFinance::company("BRK-B", "", session_);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Berkshire");
}

// The score is the average of the weights 1 to 5, from strong buy to strong sell, so a lower score
// means a better opinion. For {5, 10, 3, 0, 0} that is (5 + 20 + 9) / 18 = 34 / 18.
TEST(CompanyReadingTest, EarningsDateChoiceScoresAndVerbs) {
  // Scores: five counts with a positive total; counts summed without overflow.
  EXPECT_NEAR(*CompanyReading::score({5, 10, 3, 0, 0}), 34.0 / 18.0, 1e-12);
  // Counts that add up to zero would divide by zero, and a list that is not five long has no clear
  // weights, so neither has a score.
  EXPECT_FALSE(CompanyReading::score({0, 0, 0, 0, 0}));
  EXPECT_FALSE(CompanyReading::score({1, 2, 3, 4}));
  EXPECT_FALSE(CompanyReading::score({}));
  // Adding two of these as 64-bit integers would overflow. The right result is the average of the
  // weights 1 and 2, 1.5, which needs the sums to be done in floating point.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_NEAR(*CompanyReading::score({huge, huge, 0, 0, 0}), 1.5, 1e-9);
  // The change against a month ago: positive when the analysts moved toward selling, none
  // unless both months have a score.
  struct ChangeCase {
    std::vector<std::int64_t> now, monthAgo;
    std::optional<double> change;
  };
  // The change is this month's score minus the earlier one. A single hold scores 3 and a single
  // strong buy 1, giving 2.0; a strong buy after a strong sell gives 1 - 5 = -4.0. The last row
  // shows that no movement is 0.0 and not an absent value.
  const ChangeCase changes[] = {
      {{0, 0, 1, 0, 0}, {}, std::nullopt},
      {{}, {1, 0, 0, 0, 0}, std::nullopt},
      {{0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}, std::nullopt},
      {{0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, 2.0},
      {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, -4.0},
      {{5, 10, 3, 0, 0}, {5, 10, 3, 0, 0}, 0.0},
  };
  for (const ChangeCase& c : changes) {
    CompanyReading r;
    r.ratings = c.now;
    r.ratingsMonthAgo = c.monthAgo;
    EXPECT_EQ(r.scoreChange(), c.change);
  }

  struct VerbCase {
    std::string action, verb;
  };
  // Only the exact lower-case words "up", "down" and "init" have verbs of their own. Any other
  // text, an empty one or "Up" included, becomes "keeps".
  for (const VerbCase& c : std::vector<VerbCase>{{"up", "upgrades"},
                                                 {"down", "downgrades"},
                                                 {"init", "starts covering"},
                                                 {"main", "keeps"},
                                                 {"", "keeps"},
                                                 {"Up", "keeps"}}) {
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((AnalystAction{"F", c.action, "", "", 0}.verb()), c.verb) << c.action;
  }
}

// The choice is the earliest date that is not more than a day past. With -2 and 20 the first is
// too old and 20 is taken, and when all the dates are too old, or there are none, the field stays
// absent.
TEST_F(YahooFinanceTest, EarningsDatesOnlyPastADayAgoCount) {
  struct EarningsCase {
    std::vector<double> days;
    std::optional<double> chosen;
  };
  const std::vector<EarningsCase> cases = {
      {{20, -0.5}, -0.5}, {{-2, 20}, 20}, {{-2, -3}, std::nullopt}, {{}, std::nullopt}};
  for (const EarningsCase& c : cases) {
    std::string dates;
    for (double d : c.days) {
      // The days used here all come to whole seconds, half a day being 43'200, so the cast loses
      // nothing and the result can be compared exactly.
      dates += (dates.empty() ? "" : ",") + std::string(R"({"raw":)") +
               std::to_string(static_cast<long long>(kFinanceNow + d * kFinanceDay)) + "}";
    }
    server_.on(
        "GET", "/v10/finance/quoteSummary/X",
        {StubReply::json(200, summaryReply(R"({"symbol":"X","quoteType":"EQUITY"})",
                                           R"(,"calendarEvents":{"earnings":{"earningsDate":[)" + dates + "]}}"))});
    const std::optional<CompanyReading> r = YahooFinance::company("X", "X", session_);
    // A reading is expected even when no date qualifies; only the earnings field is missing then.
    ASSERT_TRUE(r);
    if (c.chosen) {
      EXPECT_EQ(r->earnings, kFinanceNow + *c.chosen * kFinanceDay);
    } else {
      EXPECT_FALSE(r->earnings);
    }
  }
}

// ---- Options readings ----

// The Black-Scholes price of a contract, to build chains whose contracts imply chosen
// volatilities.
double modelPrice(double spot, double strike, double years, double vol, bool call) {
  // The volatility is scaled to the life of the contract, and the next line divides by it.
  // Volatility and years must therefore both be above zero, which is why contracts() calls this
  // only for a positive volatility.
  const double s = vol * std::sqrt(years);
  const double d1 = (std::log(spot / strike) + s * s / 2) / s;
  // The production code's own normal distribution is used, so a volatility recovered from these
  // prices is not blurred by a difference between two approximations.
  const auto n = YahooFinance::normalCDF;
  // There is no discounting and no dividend in either formula. A put is priced from the same two
  // terms with their signs turned round.
  return call ? spot * n(d1) - strike * n(d1 - s) : strike * n(s - d1) - spot * n(-d1);
}

// Describes a contract by the volatility it should imply instead of by its price, so that a test
// can state the expected result directly.
struct Contract {
  double strike;
  double vol;  // sets bid and ask around the model price; 0: bid 0, no ask
  double openInterest = 300;
  double volume = 300;
  std::string extra = "";
};

// Turns the list into a JSON array, "[]" when it is empty. The spot price and years must match
// those of the chain the text is put into, or the reader will recover other volatilities than the
// ones chosen.
std::string contracts(const std::vector<Contract>& list, double spot, double years, bool call) {
  std::string out;
  for (const Contract& c : list) {
    if (!out.empty()) out += ",";
    out += "{\"strike\":" + std::to_string(c.strike);
    if (c.vol > 0) {
      const double price = modelPrice(spot, c.strike, years, c.vol, call);
      // Bid and ask lie 0.01 on either side of the model price, so their midpoint is the model
      // price again. Six decimals are written, and the small rounding is one reason why the tests
      // compare volatilities with a tolerance.
      out += ",\"bid\":" + std::to_string(price - 0.01) + ",\"ask\":" + std::to_string(price + 0.01);
    } else {
      out += ",\"bid\":0";
    }
    out += ",\"openInterest\":" + std::to_string(c.openInterest) + ",\"volume\":" + std::to_string(c.volume) + c.extra +
           "}";
  }
  return "[" + out + "]";
}

// A chain reply: price, listed expiries, and one option set of `setExpiry`.
JSONValue chain(double price, const std::vector<double>& expiries, double setExpiry, const std::string& calls,
                const std::string& puts) {
  // The times are written as whole seconds. Passing 0 as the set's expiry makes it match none of
  // the listed dates, which forces the reader to ask for another set.
  std::string dates;
  for (double e : expiries) dates += (dates.empty() ? "" : ",") + std::to_string(static_cast<long long>(e));
  // Calls and puts are inserted as finished JSON text, so each must be a complete array, "[]" at
  // the least.
  return JSONValue::parse(R"({"optionChain":{"result":[{"quote":{"regularMarketPrice":)" + std::to_string(price) +
                          R"(},"expirationDates":[)" + dates + R"(],"options":[{"expirationDate":)" +
                          std::to_string(static_cast<long long>(setExpiry)) + R"(,"calls":)" + calls + R"(,"puts":)" +
                          puts + "}]}]}}");
}

// Runs the reader with a fixed symbol, tracked series, recent volatility and time. The callback
// stands in for the request for another expiry: it counts its calls when a counter is given and
// returns the prepared reply. By default that is no value, the same as a request that failed.
std::optional<OptionsReading> read(const JSONValue& reply, int* extraRequests = nullptr,
                                   std::optional<JSONValue> other = std::nullopt) {
  return YahooFinance::readChain(reply, "GLD", "Gold", std::string("GC=F"), 0.1, kFinanceNow, [&](TimePoint) {
    if (extraRequests) ++*extraRequests;
    return other;
  });
}

TEST(OptionsChainTest, TheExpiryNearestAMonthAheadAndMoreThanAWeekOutIsChosen) {
  struct ExpiryCase {
    std::vector<double> days;
    std::optional<double> chosen;
  };
  // The distance is measured from 30 days. 29.5 beats 31, and between 20 and 40, both ten days
  // off, the one listed first wins. An expiry exactly seven days out is still too close, so {3, 7}
  // leaves nothing to choose.
  const std::vector<ExpiryCase> cases = {
      {{6, 9}, 9}, {{20, 40}, 20}, {{40, 20}, 40}, {{3, 7}, std::nullopt}, {{60, 31, 29.5}, 29.5}};
  for (const ExpiryCase& c : cases) {
    std::vector<double> expiries;
    for (double d : c.days) expiries.push_back(kFinanceNow + d * kFinanceDay);
    // When no expiry should be chosen this is 0 and the years below come out negative. They are
    // not used in that case, because the chain then gets empty lists and no contract is priced.
    const double chosen = c.chosen ? kFinanceNow + *c.chosen * kFinanceDay : 0;
    const double years = (chosen - kFinanceNow) / 31'536'000;
    int asked = 0;
    // Two contracts are supplied because a single volatility is not enough for a reading. A
    // missing reading could otherwise be blamed on the contracts instead of the expiry.
    const std::optional<OptionsReading> r = read(
        chain(100, expiries, chosen, c.chosen ? contracts({{100, 0.2}, {101, 0.3}}, 100, years, true) : "[]", "[]"),
        &asked);
    if (!c.chosen) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << c.days.size();
    EXPECT_EQ(r->expiry, chosen);
    EXPECT_EQ(asked, 0);  // the first option set already had it
  }
}

// The set included in the chain is not the chosen expiry in either half. First the extra request
// fails, then it succeeds with the contracts.
TEST(OptionsChainTest, AnotherExpirySetIsAskedForOnceAndItsFailureGivesNoReading) {
  const double expiry = kFinanceNow + 30 * kFinanceDay;
  const double years = 30.0 / 365;
  const std::string calls = contracts({{100, 0.2}, {101, 0.3}}, 100, years, true);
  int asked = 0;
  // The callback returns nothing, so there is no reading, and the count of one shows that it was
  // not tried again.
  EXPECT_FALSE(read(chain(100, {expiry}, kFinanceNow + 2 * kFinanceDay, "[]", "[]"), &asked));
  EXPECT_EQ(asked, 1);
  // The second reply carries contracts only. The price and the list of expiries still have to come
  // from the first one.
  const JSONValue other = JSONValue::parse(R"({"optionChain":{"result":[{"options":[{"calls":)" + calls + "}]}]}}");
  const std::optional<OptionsReading> r = read(chain(100, {expiry}, 0, "[]", "[]"), &asked, other);
  ASSERT_TRUE(r);
  // The counter is not reset between the halves, so 2 means one further request.
  EXPECT_EQ(asked, 2);
  // The two volatilities are 0.2 and 0.3, and the median of an even number is the upper of the
  // middle pair.
  EXPECT_NEAR(r->impliedVol, 0.3, 1e-6);
}

TEST(OptionsChainTest, TheMedianOfTheNearMoneyVolatilitiesIsTheUpperMiddle) {
  const double expiry = kFinanceNow + 30 * kFinanceDay;
  const double years = 30.0 / 365;
  struct MedianCase {
    std::vector<Contract> calls;
    std::optional<double> vol;
  };
  // At least two contracts near the price are needed. The one at 110 does not count, which leaves
  // a single volatility and no reading, while 102.9 is 2.9 % away and is used. Sorted, the last
  // row is 0.18, 0.20, 0.22 with 0.20 in the middle, although it is listed last.
  const std::vector<MedianCase> cases = {
      {{{100, 0.22}}, std::nullopt},
      {{{100, 0.22}, {110, 0.5}}, std::nullopt},  // 10 % from the price: left out
      {{{100, 0.18}, {102, 0.22}}, 0.22},
      {{{100, 0.22}, {99, 0.18}, {102.9, 0.20}}, 0.20},
  };
  for (const MedianCase& c : cases) {
    const std::optional<OptionsReading> r =
        read(chain(100, {expiry}, expiry, contracts(c.calls, 100, years, true), "[]"));
    // Whether there is a reading is checked first, and the values are compared only when there is
    // one.
    ASSERT_EQ(r.has_value(), c.vol.has_value()) << c.calls.size();
    if (r) {
      EXPECT_NEAR(r->impliedVol, *c.vol, 1e-4);
      EXPECT_EQ(r->symbol, "GLD");
      EXPECT_EQ(r->tracks, "GC=F");
      EXPECT_EQ(r->recentVol, 0.1);
      EXPECT_EQ(r->takenAt, kFinanceNow);
      EXPECT_EQ(r->price, 100);
    }
  }
}

// The contract at 100 has a sound quote and implies 0.2; the one at 101 has only its last price,
// which implies 0.3. If that price is used there are two volatilities and the upper, 0.3, is the
// result. If not, one is left and there is no reading, so presence alone tells which way was
// taken.
TEST(OptionsChainTest, PremiumsFallBackToARecentLastPrice) {
  const double expiry = kFinanceNow + 30 * kFinanceDay;
  const double years = 30.0 / 365;
  const double last = modelPrice(100, 101, years, 0.3, true);
  // Adds a last price and the time of its trade. The quote text follows as further members, so it
  // has to start with a comma.
  const auto lastTrade = [&](double daysAgo, const std::string& quote) {
    return ",\"lastPrice\":" + std::to_string(last) +
           ",\"lastTradeDate\":" + std::to_string(static_cast<long long>(kFinanceNow - daysAgo * kFinanceDay)) + quote;
  };
  struct LastCase {
    std::string name;
    std::string fields;
    bool used;
  };
  // A bid of 0 and an ask that is not above the bid both count as no quote. A last price then
  // helps only when its trade is known to be recent: two days pass, eight do not, and a price
  // without a date is refused.
  const std::vector<LastCase> cases = {
      {"bid 0, traded 2 days ago", lastTrade(2, ",\"bid\":0"), true},
      {"bid 0, traded 8 days ago", lastTrade(8, ",\"bid\":0"), false},
      {"ask equal to bid", lastTrade(2, ",\"bid\":5,\"ask\":5"), true},
      {"no trade date", ",\"bid\":0,\"lastPrice\":3", false},
  };
  for (const LastCase& c : cases) {
    // The first contract is the same in each row, and the row's fields are added to the second one
    // only.
    const std::string calls =
        "[{\"strike\":100,\"bid\":" + std::to_string(modelPrice(100, 100, years, 0.2, true) - 0.01) +
        ",\"ask\":" + std::to_string(modelPrice(100, 100, years, 0.2, true) + 0.01) + "},{\"strike\":101" + c.fields +
        "}]";
    const std::optional<OptionsReading> r = read(chain(100, {expiry}, expiry, calls, "[]"));
    EXPECT_EQ(r.has_value(), c.used) << c.name;
    if (r) {
      // For the row with bid and ask both 5, this also shows that the quote was set aside: a
      // premium of 5 would imply another volatility than 0.3.
      EXPECT_NEAR(r->impliedVol, 0.3, 1e-4) << c.name;
    }
  }
}

TEST(OptionsChainTest, PutCallRatiosNeedBothSidesQuotedAndEnoughInterest) {
  const double expiry = kFinanceNow + 30 * kFinanceDay;
  const double years = 30.0 / 365;
  struct RatioCase {
    std::string name;
    std::vector<Contract> calls, puts;
    std::optional<double> putCall, putCallVolume;
  };
  // The first row gives 1200 / (400 + 200) = 2.0 for open interest and 900 / (300 + 300) = 1.5 for
  // volume. The call at 150 has no usable quote, yet its counts are part of the totals. Interest
  // and volume are judged apart: 499 calls are too few for the one ratio, while 600 against 600
  // still gives the other.
  const std::vector<RatioCase> cases = {
      {"both sides", {{100, 0.2, 400, 300}, {150, 0, 200, 300}}, {{100, 0.2, 1200, 900}}, 2.0, 1.5},
      {"calls' interest 499", {{100, 0.2, 499, 600}}, {{100, 0.2, 5000, 600}}, std::nullopt, 1.0},
      {"no put bid", {{100, 0.2, 900, 900}, {101, 0.2, 900, 900}}, {{100, 0, 900, 900}}, std::nullopt, std::nullopt},
  };
  for (const RatioCase& c : cases) {
    const std::optional<OptionsReading> r =
        read(chain(100, {expiry}, expiry, contracts(c.calls, 100, years, true), contracts(c.puts, 100, years, false)));
    // Each row leaves two volatilities near the price, from a call and a put or from two calls, so
    // that a reading exists and only its ratios are in question.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->putCall.has_value(), c.putCall.has_value()) << c.name;
    // The values are read only when both sides have one. A mismatch is then reported by the check
    // before this, and an empty optional is not dereferenced.
    if (c.putCall && r->putCall) {
      EXPECT_NEAR(*r->putCall, *c.putCall, 1e-9) << c.name;
    }
    EXPECT_EQ(r->putCallVolume.has_value(), c.putCallVolume.has_value()) << c.name;
    if (c.putCallVolume && r->putCallVolume) {
      EXPECT_NEAR(*r->putCallVolume, *c.putCallVolume, 1e-9) << c.name;
    }
  }
}

TEST(OptionsChainTest, AChainWithoutAPriceOrWithAHugeExpiryGivesNoReading) {
  // A price of zero cannot be used to place strikes or work out a volatility, so it is treated
  // like a missing price, and an empty result has none at all.
  EXPECT_FALSE(read(JSONValue::parse(R"({"optionChain":{"result":[{"quote":{"regularMarketPrice":0}}]}})")));
  EXPECT_FALSE(read(JSONValue::parse(R"({"optionChain":{"result":[]}})")));
  // An expiry beyond the calendar's range is no expiry (it would not fit the request).
  EXPECT_FALSE(read(JSONValue::parse(
      R"({"optionChain":{"result":[{"quote":{"regularMarketPrice":100},"expirationDates":[1e300]}]}})")));
}

TEST_F(YahooFinanceTest, AnOptionsReadingAsksTheChainWithTheCrumb) {
  const double expiry = kFinanceNow + 30 * kFinanceDay;
  const double years = 30.0 / 365;
  // The symbol follows the path, so the handler is registered for everything under it. Without a
  // date it lists the expiry but gives a set for none of the listed dates; with a date it gives
  // the contracts. That makes the client go through both requests.
  server_.onRequest(
      "GET", "/v7/finance/options/",
      [&](const StubRequest& r) {
        if (r.query.find("date=") == std::string::npos) {
          return StubReply::json(200, chain(100, {expiry}, 0, "[]", "[]").text());
        }
        return StubReply::json(200, R"({"optionChain":{"result":[{"options":[{"calls":)" +
                                        contracts({{100, 0.2}, {101, 0.2}}, 100, years, true) + "}]}]}}");
      },
      true);
  // The tracked series and the recent volatility are optional, and the reading is made without
  // them.
  const std::optional<OptionsReading> r = YahooFinance::options("^X", "X", std::nullopt, std::nullopt, session_);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->impliedVol, 0.2, 1e-4);
  const std::vector<StubRequest> sent = server_.requestsTo("GET", "/v7/finance/options/^X");
  // The first request carries the crumb alone. The second names the chosen expiry as whole
  // seconds, ahead of the crumb.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "crumb=crumb");
  EXPECT_EQ(sent[1].query, "date=" + std::to_string(static_cast<long long>(expiry)) + "&crumb=crumb");
}

TEST(ImpliedVolatilityTest, GuardsAndTheBracket) {
  const double years = 30.0 / 365;
  // Prices made from a known volatility must lead back to it, once for a call at the money and
  // once for a put whose strike is below the price.
  EXPECT_NEAR(*YahooFinance::impliedVolatility(modelPrice(100, 100, years, 0.25, true), 100, 100, years, true), 0.25,
              1e-9);
  EXPECT_NEAR(*YahooFinance::impliedVolatility(modelPrice(100, 97, years, 0.4, false), 100, 97, years, false), 0.4,
              1e-9);
  struct GuardCase {
    std::string name;
    double premium, spot, strike;
    bool call;
  };
  // A premium must lie above what immediate exercise would bring and below the most the contract
  // can be worth. The call at 105 over 100 is worth exactly 5 already, so 5 leaves no room for
  // volatility. A premium of 60 at the money over 30 days would need a volatility of about 5.9,
  // beyond the range that is searched.
  const std::vector<GuardCase> refused = {
      {"call at intrinsic", 5, 105, 100, true},
      {"put below intrinsic", 4, 95, 100, false},
      {"call premium at spot", 100, 100, 100, true},
      {"put premium at strike", 100, 100, 100, false},
      {"zero premium", 0, 100, 100, true},
      {"needs more than 3.9", 60, 100, 100, true},
      {"needs less than 0.011", 0.0001, 100, 100, true},
  };
  for (const GuardCase& c : refused) {
    EXPECT_FALSE(YahooFinance::impliedVolatility(c.premium, c.spot, c.strike, years, c.call)) << c.name;
  }
  // With no time left, no volatility can explain a premium, so zero years gives no value instead
  // of a division by zero.
  EXPECT_FALSE(YahooFinance::impliedVolatility(2, 100, 100, 0, true));
}

TEST(OptionsReadingTest, DerivedValuesAndProbability) {
  OptionsReading r;
  r.price = 100;
  r.impliedVol = 0.2;
  r.takenAt = kFinanceNow;
  r.expiry = kFinanceNow + 10 * 3600;
  // The expiry is only ten hours away, which still counts as one day and not as zero.
  EXPECT_EQ(r.days(), 1);
  r.expiry = kFinanceNow + 30 * kFinanceDay;
  // The expected move is the volatility scaled to the remaining time: 0.2 * sqrt(30 / 365) is
  // about 0.0573.
  EXPECT_NEAR(r.impliedMove(), 0.0573, 1e-4);
  // The recent move and the ratio both need a recent volatility, which has not been set at this
  // point.
  EXPECT_FALSE(r.recentMove());
  EXPECT_FALSE(r.fearRatio());
  // Zero would divide by zero, and a negative volatility would turn the sign of the ratio, so both
  // count as no value.
  for (double flat : {0.0, -0.1}) {
    r.recentVol = flat;
    EXPECT_FALSE(r.fearRatio()) << flat;
  }
  r.recentVol = 0.1;
  // Implied over recent volatility, 0.2 / 0.1: options price in twice the movement seen lately.
  EXPECT_EQ(r.fearRatio(), 2.0);

  // The deadline is exactly 365 days off, so the time is one year and the volatility of 0.2
  // applies unscaled.
  const TimePoint deadline = kFinanceNow + 365 * kFinanceDay;
  // A deadline that has passed and a level of zero give no probability, which is not the same as a
  // probability of 0.
  EXPECT_FALSE(r.probability(110, true, kFinanceNow - 1, std::nullopt, false, kFinanceNow));
  EXPECT_FALSE(r.probability(0, true, deadline, std::nullopt, false, kFinanceNow));
  // The price of 100 is already above 90, so for a question about touching the level the answer is
  // certain.
  EXPECT_EQ(r.probability(90, true, deadline, std::nullopt, true, kFinanceNow), 1.0);
  const double atMoney = *r.probability(100, true, deadline, std::nullopt, false, kFinanceNow);
  // At the money the chance of ending above is slightly under one half, since the model shifts the
  // middle of the distribution down by half the variance: here it is about 0.46.
  EXPECT_LT(atMoney, 0.5);
  EXPECT_GT(atMoney, 0.45);
  // Ending below is the complement of ending above, so the two must add up to 1.
  EXPECT_NEAR(*r.probability(100, false, deadline, std::nullopt, false, kFinanceNow), 1 - atMoney, 1e-12);
  const double end = *r.probability(120, true, deadline, 100.0, false, kFinanceNow);
  // Touching a level that has not been reached is given twice the probability of ending beyond it.
  // The spot is passed explicitly here and equals the reading's own price.
  EXPECT_NEAR(*r.probability(120, true, deadline, 100.0, true, kFinanceNow), 2 * end, 1e-12);
  // Without volatility the distance to the level cannot be put in proportion, so there is no
  // probability.
  r.impliedVol = 0;
  EXPECT_FALSE(r.probability(110, true, deadline, std::nullopt, false, kFinanceNow));
}

// ---- Price questions ----

TEST(PriceQuestionTest, NumbersReadAmountsAndDropYears) {
  struct NumbersCase {
    std::string text;
    std::vector<double> values;
  };
  // A bare 2026 is taken for a year and dropped. Equal amounts are listed once, so "2k or 2.0k"
  // gives a single 2000. A number attached to a letter before it, as in Q4 or x2, is none. The k
  // multiplies only when no letter follows: 10km stays 10, while "5 K" is 5000 despite the space
  // and the capital.
  const std::vector<NumbersCase> cases = {
      {"Will gold close above $2,600 by the end of June?", {2600}},
      {"Will WTI trade below $60 before 2026?", {60}},
      {"Will bitcoin reach 150k?", {150000}},
      {"2k or 2.0k", {2000}},
      {"$2,450.50 and 2450.50", {2450, 2450.5}},
      {"1,900 and 1900", {1900}},
      {"Q4, x2 and 3.5", {3.5}},
      {"10km", {10}},
      {"a 5 K move", {5000}},
  };
  for (const NumbersCase& c : cases) EXPECT_EQ(YahooFinance::numbers(c.text), c.values) << c.text;
}

TEST(PriceQuestionTest, WordsMatchWholeWordsAndPlainInflections) {
  struct WordCase {
    std::string text, word;
    bool found;
  };
  // The start of the word must be a word start in the text, so "dip" is not found in "diplomatic"
  // nor "reach" in "breach". Endings such as -s, -ed and -ing are accepted, with a doubled
  // consonant as in "dipped", but "closer" is no form of "close". A trailing space in the word
  // asks for that exact form, so "hit " is not found in "hitting".
  const std::vector<WordCase> cases = {
      {"will it dip below 5", "dip", true},     {"a diplomatic deal", "dip", false},
      {"if prices dipped", "dip", true},        {"dipping prices", "dip", true},
      {"however it goes", "ever ", false},      {"if it ever goes", "ever ", true},
      {"a breach of the line", "reach", false}, {"reaches $5", "reach", true},
      {"goldman sachs shares", "gold", false},  {"gold price", "gold", true},
      {"will spy underperform", "under", true}, {"thunder", "under", false},
      {"oil prices rise", "oil price", true},   {"barrels a day", "barrel", true},
      {"the market closed up", "close", true},  {"is it closer", "close", false},
      {"s&p500 at 6000", "s&p", false},         {"s&p500 at 6000", "s&p500", true},
      {"exceeded 100", "exceed", true},         {"hitting 100", "hit ", false},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(YahooFinance::mentions(c.text, c.word), c.found) << c.text << " / " << c.word;
}

TEST(PriceQuestionTest, WholeWordsFollowRegularExpressionBoundaries) {
  // Unlike the matching above, this one allows no endings and tells upper from lower case. The
  // hyphen within "BRK-B" is part of the symbol and does not stop the match.
  EXPECT_TRUE(YahooFinance::wholeWord("Will AAPL beat?", "AAPL"));
  EXPECT_FALSE(YahooFinance::wholeWord("Will AAPLX beat?", "AAPL"));
  EXPECT_FALSE(YahooFinance::wholeWord("Will aapl beat?", "AAPL"));
  EXPECT_TRUE(YahooFinance::wholeWord("BRK-B rises", "BRK-B"));
  EXPECT_FALSE(YahooFinance::wholeWord("the ^GSPC index", "^GSPC"));  // \b before "^" needs a word before it
}

// Supplies readings with round values and a price lookup that records which series it was asked
// for. A test can thus check the choice of instrument apart from the resulting odds.
class ImpliedOddsTest : public ::testing::Test {
 protected:
  // The readings differ only in symbol and name. Their price of 100 is often far from the price
  // the lookup returns, so using the wrong one would change the probability.
  static OptionsReading reading(const std::string& symbol) {
    OptionsReading r;
    r.symbol = symbol;
    r.name = symbol;
    r.price = 100;
    r.impliedVol = 0.2;
    r.takenAt = kFinanceNow;
    r.expiry = kFinanceNow + 30 * kFinanceDay;
    return r;
  }
  // The deadline is fixed at 100 days ahead. A price of zero or less makes the lookup report that
  // it has none, and the list of series asked is emptied first so that it describes this call
  // alone.
  std::optional<YahooFinance::Implied> implied(const std::string& question, std::vector<OptionsReading> options,
                                               double price) {
    asked_.clear();
    return YahooFinance::implied(
        question, kFinanceNow + 100 * kFinanceDay, options,
        [&](const std::string& series) -> std::optional<std::pair<double, std::string>> {
          // The series is noted before the price is checked, so a lookup that comes back empty is
          // recorded as well.
          asked_.push_back(series);
          if (price <= 0) return std::nullopt;
          return std::make_pair(price, "name of " + series);
        },
        kFinanceNow);
  }
  std::vector<std::string> asked_;
};

TEST_F(ImpliedOddsTest, QuestionsAreReadForInstrumentLevelDirectionAndTouch) {
  // One reading for each instrument is on offer in every row, so the question's words have to pick
  // the right one.
  const std::vector<OptionsReading> all = {reading("SPY"), reading("GLD"), reading("USO"), reading("IBIT")};
  struct OddsCase {
    std::string question;
    double price;
    std::string series;
    double level;
    bool above, touch;
  };
  // Parts of words must not mislead: "diplomatic" is no dip, "Goldman" is not gold, and "however"
  // does not make a question about touching. "At any point", "before 2026" and "on any trading
  // day" do. Of two levels in range the first is taken: with a price of 100, "50 or 200" gives 50.
  const std::vector<OddsCase> cases = {
      {"Will gold close above $2,600 by the end of June?", 2400, "GC=F", 2600, true, false},
      {"Will Brent crude hit $100 at any point this year?", 80, "BZ=F", 100, true, true},
      {"Will WTI trade below $60 before 2026?", 70, "CL=F", 60, false, true},
      {"Will WTI settle below $60 on any trading day?", 70, "CL=F", 60, false, true},
      {"Will WTI hit $60 by the end of the month?", 70, "CL=F", 60, true, false},
      {"Will bitcoin reach 150k?", 100000, "BTC-USD", 150000, true, true},
      {"Will the S&P 500 outrun gold and reach 50 or 200?", 100, "^GSPC", 50, true, true},
      {"Will the S&P 500 underperform 90?", 100, "^GSPC", 90, false, false},
      {"Will a diplomatic deal lift the S&P 500 to 6000?", 5800, "^GSPC", 6000, true, false},
      {"Will Goldman Sachs lift its S&P 500 target above 6500 however it goes?", 6000, "^GSPC", 6500, true, false},
  };
  for (const OddsCase& c : cases) {
    SCOPED_TRACE(c.question);
    const std::optional<YahooFinance::Implied> odds = implied(c.question, all, c.price);
    ASSERT_TRUE(odds);
    // The question leads to exactly one lookup. Trying several series and keeping the one that
    // fits would fail here.
    EXPECT_EQ(asked_, std::vector<std::string>{c.series});
    EXPECT_EQ(odds->level, c.level);
    EXPECT_EQ(odds->above, c.above);
    EXPECT_EQ(odds->touch, c.touch);
    EXPECT_EQ(odds->spot, c.price);
    EXPECT_EQ(odds->seriesName, "name of " + c.series);
    // The expected value comes from the reading's own method, so this checks which level,
    // direction, deadline and spot were passed on and not the formula. The spot is the looked-up
    // price, not the 100 in the reading.
    EXPECT_EQ(odds->probability, *odds->reading.probability(c.level, c.above, kFinanceNow + 100 * kFinanceDay, c.price,
                                                            c.touch, kFinanceNow));
  }
}

TEST_F(ImpliedOddsTest, QuestionsThatDoNotFitGiveNothing) {
  // The question is about oil and only a gold reading is offered, so it is given up before any
  // price is looked up.
  EXPECT_FALSE(implied("Will Brent top $100 or WTI $90?", {reading("GLD")}, 80));  // no USO reading
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(implied("Will the euro area grow?", {reading("FXE")}, 1.1));
  EXPECT_FALSE(implied("Will Goldman Sachs shares close above 500?", {reading("GLD")}, 400));
  // With a price of 100 the accepted levels run from about 33 to 300. Both 350 and 30 fall
  // outside, which leaves no level.
  EXPECT_FALSE(implied("Will gold close above $350 or $30?", {reading("GLD")}, 100));  // outside a third to three times
  EXPECT_FALSE(implied("Will gold close above $2,600?", {reading("GLD")}, 0));         // no price stored
  // The lookup succeeds and 110 is in range, so only the deadline can be the reason for the
  // refusal: here it is the present moment, and in the next call there is none.
  EXPECT_FALSE(YahooFinance::implied(
      "Will gold close above 110?", kFinanceNow, {reading("GLD")},
      [](const std::string&) { return std::make_pair(100.0, std::string("Gold")); }, kFinanceNow));
  EXPECT_FALSE(YahooFinance::implied(
      "Will gold close above 110?", std::nullopt, {reading("GLD")},
      [](const std::string&) { return std::make_pair(100.0, std::string("Gold")); }, kFinanceNow));
}

TEST(HeadlineFeedTest, SymbolsAreEncodedWithTheCommaKept) {
  test::EnvGuard env;
  // A value inherited from the environment would replace the default address, so it is removed
  // before the default is checked.
  env.unset("DROVI_YAHOO_FEED_URL");
  EXPECT_EQ(YahooFinance::headlineFeed({"^GSPC", "AAPL"}),
            "https://feeds.finance.yahoo.com/rss/2.0/headline?s=%5EGSPC,AAPL&region=US&lang=en-US");
  // The base ends in a slash, and the result must not contain two in a row where the path begins.
  env.set("DROVI_YAHOO_FEED_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(YahooFinance::headlineFeed({"^GSPC", "AAPL"}),
            "http://127.0.0.1:9/rss/2.0/headline?s=%5EGSPC,AAPL&region=US&lang=en-US");
  // A symbol cannot add a query item of its own, and one symbol needs no comma.
  EXPECT_EQ(YahooFinance::headlineFeed({"A&B=C D"}),
            "http://127.0.0.1:9/rss/2.0/headline?s=A%26B%3DC%20D&region=US&lang=en-US");
  // The equals sign inside a symbol is encoded as %3D, while the hyphen and the comma between
  // symbols stay as they are.
  EXPECT_EQ(YahooFinance::headlineFeed({"CL=F", "BTC-USD"}),
            "http://127.0.0.1:9/rss/2.0/headline?s=CL%3DF,BTC-USD&region=US&lang=en-US");
}

// ---- Stored forms ----

TEST(StoredFinanceFormTest, RecordsRoundTripWithTimesSince2001) {
  // Some optional fields are set and others left out, so the round trip covers both.
  OptionsReading o;
  o.symbol = "GLD";
  o.name = "Gold";
  o.price = 190.5;
  o.expiry = kFinanceNow + 30 * kFinanceDay;
  o.impliedVol = 0.16;
  o.putCall = 0.8;
  o.takenAt = kFinanceNow;
  const JSONValue stored = YahooFinance::toJSON(o);
  // Times are stored relative to 2001 and held relative to 1970 in memory: 1'700'000'000 -
  // 978'307'200 = 721'692'800.
  EXPECT_EQ(stored["takenAt"], JSONValue(kFinanceNow - 978'307'200));
  // An optional without a value leaves its key out of the object; it is not written as null.
  EXPECT_TRUE(stored["tracks"].isNull() && !stored.objectValue()->contains("recentVol"));
  // Comparing with the original record covers every field that its equality covers, the shift of
  // the times back to 1970 included.
  EXPECT_EQ(YahooFinance::optionsFromJSON(JSONValue::array({stored})), (std::vector<OptionsReading>{o}));

  CompanyReading c;
  c.symbol = "AAPL";
  c.name = "Apple";
  c.isEquity = true;
  // Both this date and the one inside the action need the same shift as takenAt, so an offset
  // missed on one of them would break the equality.
  c.earnings = kFinanceNow + kFinanceDay;
  c.ratings = {1, 2, 3, 4, 5};
  c.actions = {{"Firm", "up", "Hold", "Buy", kFinanceNow - 5}};
  c.takenAt = kFinanceNow;
  EXPECT_EQ(YahooFinance::companiesFromJSON(JSONValue::array({YahooFinance::toJSON(c)})),
            (std::vector<CompanyReading>{c}));

  // Three of the lists stay empty. They have to be written all the same, because a document
  // without its "trending" key is refused on reading.
  MarketMovers m;
  m.gainers = {{"A", "Alpha", 1.5, std::nullopt}};
  m.takenAt = kFinanceNow;
  EXPECT_EQ(YahooFinance::moversFromJSON(YahooFinance::toJSON(m)), m);
}

TEST(StoredFinanceFormTest, AMissingRequiredKeySpoilsTheWholeDocument) {
  // The first element is complete and only the second varies. A refusal therefore shows that one
  // bad element rejects the whole array and is not merely skipped.
  const auto options = [](const std::string& members) {
    return YahooFinance::optionsFromJSON(JSONValue::parse(
        R"([{"symbol":"SPY","name":"S","price":1,"expiry":1,"takenAt":1,"impliedVol":0.2},{"symbol":"GLD","name":"G","price":1,"expiry":1,"takenAt":1)" +
        members + "}]"));
  };
  // An optional that is null counts as absent, whereas one of the wrong kind is an error.
  EXPECT_EQ(options(R"(,"impliedVol":0.2,"putCall":null)")->at(1).putCall, std::nullopt);
  EXPECT_FALSE(options(""));                                    // no impliedVol
  EXPECT_FALSE(options(R"(,"impliedVol":"0.2")"));              // of the wrong kind
  EXPECT_FALSE(options(R"(,"impliedVol":0.2,"putCall":"1")"));  // an optional of the wrong kind
  // The document must be an array; an object is refused, not read as an empty list.
  EXPECT_FALSE(YahooFinance::optionsFromJSON(JSONValue::object({})));

  const auto movers = [](const std::string& members) {
    return YahooFinance::moversFromJSON(JSONValue::parse(
        R"({"gainers":[{"symbol":"A","name":"A"}],"losers":[],"active":[],"takenAt":5)" + members + "}"));
  };
  // The "trending" key is missing here, and the lists that are present do not make up for it.
  EXPECT_FALSE(movers(""));
  // A key that is not known does no harm, so "extra" is ignored.
  const std::optional<MarketMovers> read = movers(R"(,"trending":[],"extra":1)");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->gainers[0], (Mover{"A", "A", std::nullopt, std::nullopt}));
  // The stored 5 means five seconds into 2001, and reading adds the offset back.
  EXPECT_EQ(read->takenAt, 5 + 978'307'200);

  // Every key looked for is present, but a count of 1.5 is no whole number, and that refuses the
  // document instead of being rounded.
  EXPECT_FALSE(YahooFinance::companiesFromJSON(JSONValue::parse(
      R"([{"symbol":"A","name":"A","isEquity":true,"earningsEstimated":false,"ratings":[1.5],"ratingsMonthAgo":[],"actions":[],"takenAt":1}])")));
}

}  // namespace
}  // namespace drovi
