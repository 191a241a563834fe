// The prediction-market importers against a loopback stub of each market: the requests they
// send, how replies become questions, which markets are kept, and replies of the wrong shape.
#include "drovi/markets/prediction_markets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/records/time_util.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeClock;
using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// 2023-11-14 22:13:20 UTC.
constexpr TimePoint kNow = 1'700'000'000.0;
constexpr double kDay = 86'400;

// Drops the time of day: kNow is 80,000 seconds past midnight UTC, so iso(kNow) lies that much
// before kNow. Deadlines built with it are therefore checked against kNow - fmod(kNow, kDay) plus
// whole days.
std::string iso(TimePoint t) { return TimeUtil::isoDay(t) + "T00:00:00Z"; }

std::vector<std::string> ids(const std::vector<NewQuestion>& questions) {
  std::vector<std::string> out;
  for (const NewQuestion& q : questions) out.push_back(q.externalID);
  return out;
}

// `object` with `key` set to `value`, and `object` without `key`: one field changed from a
// qualifying item.
JSONValue with(JSONValue object, const std::string& key, JSONValue value) {
  object.set(key, std::move(value));
  return object;
}
JSONValue without(const JSONValue& object, const std::string& key) {
  // Works on a copy of the members, so the shared base item of a case table stays whole. `object`
  // must be a JSON object, as the result of objectValue() is dereferenced here.
  JSONValue::Object members = *object.objectValue();
  members.erase(key);
  return JSONValue(std::move(members));
}

// Every field of `actual` equals that of `expected` (prices to within rounding).
void expectQuestion(const NewQuestion& actual, const NewQuestion& expected) {
  EXPECT_EQ(actual.text, expected.text);
  EXPECT_EQ(actual.criteria, expected.criteria);
  EXPECT_EQ(actual.deadline, expected.deadline);
  EXPECT_EQ(actual.category, expected.category);
  EXPECT_EQ(actual.origin, expected.origin);
  EXPECT_EQ(actual.externalID, expected.externalID);
  EXPECT_EQ(actual.externalURL, expected.externalURL);
  // Stops here when only one side has a price, since the lines below dereference both.
  ASSERT_EQ(actual.marketProb.has_value(), expected.marketProb.has_value());
  if (expected.marketProb) {
    // DOUBLE_EQ allows a few units in the last place, as a price may come from text or from the
    // mean of two quotes.
    EXPECT_DOUBLE_EQ(*actual.marketProb, *expected.marketProb);
  }
}

// One item of a reply and whether the importer keeps it.
struct KeepCase {
  const char* name;
  JSONValue item;
  bool kept;
};

class PredictionMarketsTest : public ::testing::Test {
 protected:
  PredictionMarkets::Options options() {
    // The options point at the fixture's clock and sleeper, so they must not outlive the test.
    PredictionMarkets::Options o;
    // One stub stands for all three services; the request path tells them apart.
    o.polymarketAPI = o.manifoldAPI = o.kalshiAPI = server_.baseURL();
    o.clock = &clock_;
    // Retries go to the fake sleeper, which notes the waits so that a test can count them.
    o.http.sleeper = &sleeper_;
    return o;
  }

  void reply(const std::string& path, const JSONValue& body) {
    server_.on("GET", path, {StubReply::json(200, body.text())});
  }

  StubHttpServer server_;
  FakeClock clock_{kNow};
  FakeSleeper sleeper_;
};

// ---- Polymarket ---------------------------------------------------------------------------------

// A qualifying Polymarket market: a yes/no market priced at `price`, ending in 60 days.
JSONValue polyMarket(const std::string& id, const std::string& price = "0.5") {
  // Polymarket sends `outcomes` and `outcomePrices` as JSON arrays written inside strings, so they
  // have to be parsed a second time. The first price belongs to Yes; the second stays 0.5 whatever
  // `price` is, because the importer goes by the first alone.
  return JSONValue::object({{"id", id},
                            {"question", "Will " + id + " happen?"},
                            {"description", "Resolves YES if " + id + " happens."},
                            {"outcomes", R"(["Yes", "No"])"},
                            {"outcomePrices", "[\"" + price + "\", \"0.5\"]"},
                            {"endDate", iso(kNow + 60 * kDay)},
                            {"closed", false}});
}

JSONValue polyEvent(const std::string& slug, JSONValue::Array markets) {
  return JSONValue::object({{"slug", slug}, {"markets", JSONValue(std::move(markets))}});
}

class PolymarketTest : public PredictionMarketsTest {
 protected:
  // Every tag gets the same reply; each market is taken once, under the first tag.
  std::vector<NewQuestion> importEvents(JSONValue::Array events) {
    reply("/events", JSONValue(std::move(events)));
    return PredictionMarkets::polymarket(6, options()).questions;
  }
  std::vector<NewQuestion> importMarket(const JSONValue& market) {
    return importEvents({polyEvent("event", {market})});
  }
};

TEST_F(PolymarketTest, AsksEachTagInOrderAndFillsTheQuestion) {
  const std::vector<NewQuestion> questions = importEvents({polyEvent("fed-decision", {polyMarket("m1", "0.42")})});
  ASSERT_EQ(questions.size(), 1u);
  // The end date has no time of day, so the deadline is midnight: 1,700,000,000 - 80,000 + 60 *
  // 86,400 = 1,705,104,000. The link is built from the slug of the event, not from the market's
  // id.
  expectQuestion(questions[0],
                 {"Will m1 happen?", "Resolves YES if m1 happens.", kNow - std::fmod(kNow, kDay) + 60 * kDay,
                  "geopolitics", "polymarket", "m1", "https://polymarket.com/event/fed-decision", 0.42});

  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/events");
  // All five tags are asked although the first has already supplied the market.
  ASSERT_EQ(requests.size(), 5u);
  const char* tags[] = {"geopolitics", "politics", "economy", "world", "tech"};
  for (size_t i = 0; i < 5; ++i) {
    // The 6 passed to polymarket() ends up as the limit of each request.
    EXPECT_EQ(requests[i].query, std::string("tag_slug=") + tags[i] +
                                     "&active=true&closed=false&order=volume24hr&ascending=false&limit=6");
  }
}

TEST_F(PolymarketTest, TakesTheTwoMarketsOfAnEventNearestEvenOdds) {
  // Distance is |price - 0.5|. In the first case a is at 0, c at 0.05 and b at 0.40, so a and c
  // stay. In the last, a and c fall outside the price bounds and do not compete, leaving d at 0.20
  // and b at 0.30. The result is in order of nearness, and ties need a stable order: 0.40 and 0.60
  // both lie 0.10 away.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> markets;  // id, price
    std::vector<std::string> taken;
  } cases[] = {
      {"nearest first", {{"a", "0.50"}, {"b", "0.90"}, {"c", "0.45"}}, {"a", "c"}},
      {"equal distances keep reply order", {{"low", "0.40"}, {"high", "0.60"}}, {"low", "high"}},
      {"equal distances, reversed", {{"high", "0.60"}, {"low", "0.40"}}, {"high", "low"}},
      {"a lone market", {{"only", "0.10"}}, {"only"}},
      {"unqualified ones do not count", {{"a", "0.99"}, {"b", "0.20"}, {"c", "0.01"}, {"d", "0.70"}}, {"d", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JSONValue::Array markets;
    for (const auto& [id, price] : c.markets) markets.push_back(polyMarket(id, price));
    EXPECT_EQ(ids(importEvents({polyEvent("e", markets)})), c.taken);
  }
}

TEST_F(PolymarketTest, AMarketReturnedForTwoTagsIsAddedOnceUnderTheFirst) {
  server_.onRequest("GET", "/events", [](const StubRequest& request) {
    JSONValue::Array events;
    // rfind(..., 0) == 0 tests for a prefix. The closing & makes the whole tag match and not just
    // its beginning.
    if (request.query.rfind("tag_slug=politics&", 0) == 0) {
      events.push_back(polyEvent("shared", {polyMarket("shared-1")}));
      events.push_back(polyEvent("own", {polyMarket("politics-1")}));
    } else if (request.query.rfind("tag_slug=economy&", 0) == 0) {
      events.push_back(polyEvent("shared", {polyMarket("shared-1")}));
    }
    return StubReply::json(200, JSONValue(events).text());
  });
  const std::vector<NewQuestion> questions = PredictionMarkets::polymarket(6, options()).questions;
  ASSERT_EQ(ids(questions), (std::vector<std::string>{"shared-1", "politics-1"}));
  // Politics is asked before economy, so it is the tag that gives the shared market its category.
  EXPECT_EQ(questions[0].category, "politics");
}

TEST_F(PolymarketTest, KeepsOnlyOpenYesNoMarketsWithinThePriceBounds) {
  const JSONValue m = polyMarket("m");
  // Apart from the first and the last two, each row changes one field of the same qualifying
  // market, so a wrong result can be traced to that field. The price bounds are exclusive: 0.03
  // and 0.97 go, 0.031 stays. NaN has its own row because ordered comparisons with it are false.
  // An end date that has passed drops the market, while a missing or unreadable one keeps it
  // without a deadline.
  const KeepCase cases[] = {
      {"qualifying", polyMarket("m"), true},
      {"closed", with(m, "closed", true), false},
      {"closed as text is ignored", with(m, "closed", "true"), true},
      {"closed absent", without(m, "closed"), true},
      {"id not text", with(m, "id", 7), false},
      {"question absent", without(m, "question"), false},
      {"outcomes No, Yes", with(m, "outcomes", R"(["No", "Yes"])"), false},
      {"outcomes absent", without(m, "outcomes"), false},
      {"outcomes an array, not text", with(m, "outcomes", JSONValue::array({"Yes", "No"})), false},
      {"outcomes text that is not JSON", with(m, "outcomes", "Yes, No"), false},
      {"outcomes not an array", with(m, "outcomes", R"({"Yes": 1})"), false},
      {"outcomes with other elements passed over", with(m, "outcomes", R"(["Yes", 1, null, "No"])"), true},
      {"three outcomes", with(m, "outcomes", R"(["Yes", "No", "Maybe"])"), false},
      {"prices absent", without(m, "outcomePrices"), false},
      {"prices empty", with(m, "outcomePrices", "[]"), false},
      {"price not a number", with(m, "outcomePrices", R"(["soon", "0.5"])"), false},
      {"price as a JSON number", with(m, "outcomePrices", "[0.5, 0.5]"), true},
      {"price as a percentage", with(m, "outcomePrices", R"(["45%"])"), true},
      {"price exactly 0.03", with(m, "outcomePrices", R"(["0.03"])"), false},
      {"price exactly 0.97", with(m, "outcomePrices", R"(["0.97"])"), false},
      {"price just inside", with(m, "outcomePrices", R"(["0.031"])"), true},
      {"price not finite", with(m, "outcomePrices", R"(["nan"])"), false},
      {"end date passed", with(m, "endDate", iso(kNow - kDay)), false},
      {"end date unreadable", with(m, "endDate", "next spring"), true},
      {"end date absent", without(m, "endDate"), true},
      {"an empty object", JSONValue::object({}), false},
      {"not an object", JSONValue("m"), false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importMarket(c.item).size(), c.kept ? 1u : 0u);
  }
  // The percent sign divides by 100: 45% becomes 0.45, not 45, which would be out of bounds.
  EXPECT_EQ(importMarket(with(m, "outcomePrices", R"(["45%"])"))[0].marketProb, 0.45);
  EXPECT_EQ(importMarket(without(m, "endDate"))[0].deadline, std::nullopt);
  EXPECT_EQ(importMarket(with(m, "endDate", "next spring"))[0].deadline, std::nullopt);
}

TEST_F(PolymarketTest, CutsTheCriteriaAndToleratesMissingTexts) {
  JSONValue long_ = polyMarket("long");
  long_.set("description", std::string(2000, 'x'));
  EXPECT_EQ(importMarket(long_)[0].criteria, std::string(1500, 'x'));

  JSONValue bare = polyMarket("bare");
  // A number in place of text is read as no description; the market is still kept.
  bare.set("description", 12);
  JSONValue event = JSONValue::object({{"markets", JSONValue::array({bare})}});  // no slug
  const std::vector<NewQuestion> questions = importEvents({event});
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].criteria, "");
  EXPECT_EQ(questions[0].externalURL, "https://polymarket.com/event/");
}

TEST_F(PolymarketTest, AFailedTagCostsOnlyThatTag) {
  server_.onRequest("GET", "/events", [](const StubRequest& request) {
    // `tag_slug=` is nine characters long, so the tag starts at index 9 and runs to the first &:
    // for tag_slug=tech& that is 13 - 9 = 4 characters.
    const std::string tag = request.query.substr(9, request.query.find('&') - 9);
    if (tag == "geopolitics") return StubReply::json(404, R"({"error": "gone"})");
    // Status 200, so the request itself succeeds and the error comes from parsing the body.
    if (tag == "politics") return StubReply::html(200, "<html>maintenance</html>");
    if (tag == "economy") return StubReply::json(200, R"({"events": []})");  // not an array
    if (tag == "world") return StubReply::drop();
    // The good event stands between unusable ones: a number before it, then an event without
    // markets and one with text for markets. None of them may end the import or count as an error.
    JSONValue::Array events = {JSONValue(7), polyEvent("tech", {polyMarket("tech-1")}),
                               JSONValue::object({{"slug", "no markets"}}),
                               JSONValue::object({{"markets", "not an array"}})};
    return StubReply::json(200, JSONValue(events).text());
  });
  const PredictionMarkets::Imported imported = PredictionMarkets::polymarket(6, options());
  EXPECT_EQ(ids(imported.questions), std::vector<std::string>{"tech-1"});
  EXPECT_EQ(imported.questions[0].category, "tech");
  // The requests that failed say so (a reply of the wrong shape is no failure); the market
  // as a whole was read.
  EXPECT_EQ(imported.requests, 5);
  // Geopolitics, politics and world failed, in that order, which makes errors[1] the HTML reply of
  // politics. Two of the five requests were answered with JSON, enough for failed() to be false.
  ASSERT_EQ(imported.errors.size(), 3u);
  EXPECT_NE(imported.errors[1].find("did not return JSON"), std::string::npos) << imported.errors[1];
  EXPECT_FALSE(imported.failed());
}

// ---- Manifold -----------------------------------------------------------------------------------

JSONValue manifoldMarket(const std::string& id, double probability = 0.5, double bettors = 40) {
  // closeTime is in milliseconds, hence the factor 1000. Forty bettors lie above the minimum of 25
  // checked below.
  return JSONValue::object({{"id", id},
                            {"question", "Will " + id + "?"},
                            {"probability", probability},
                            {"uniqueBettorCount", bettors},
                            {"closeTime", (kNow + 30 * kDay) * 1000},
                            {"url", "https://manifold.markets/someone/" + id}});
}

class ManifoldTest : public PredictionMarketsTest {
 protected:
  std::vector<NewQuestion> importMarkets(JSONValue::Array markets, int perTerm = 4) {
    reply("/v0/search-markets", JSONValue(std::move(markets)));
    return PredictionMarkets::manifold(perTerm, options()).questions;
  }
};

TEST_F(ManifoldTest, SearchesEachTermInOrderAndFillsTheQuestion) {
  const std::vector<NewQuestion> questions = importMarkets({manifoldMarket("m1", 0.3)});
  ASSERT_EQ(questions.size(), 1u);
  // closeTime carries the time of day, so the deadline is exactly 30 days after kNow and not
  // midnight as with Polymarket. The criteria are a fixed sentence, as the market items here have
  // no description.
  expectQuestion(questions[0], {"Will m1?", "Resolves as the linked Manifold market resolves.", kNow + 30 * kDay, "war",
                                "manifold", "m1", "https://manifold.markets/someone/m1", 0.3});

  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/v0/search-markets");
  ASSERT_EQ(requests.size(), 8u);
  const char* terms[] = {"war", "election", "recession", "China", "Russia", "AI", "Fed", "Iran"};
  for (size_t i = 0; i < 8; ++i) {
    // 12 results are asked for where at most 4 per term are kept, which leaves room for markets
    // that are dropped or were already met under an earlier term.
    EXPECT_EQ(requests[i].query,
              std::string("term=") + terms[i] + "&sort=liquidity&filter=open&contractType=BINARY&limit=12");
  }
}

TEST_F(ManifoldTest, KeepsMarketsWithinThePriceBoundsAndWithEnoughBettors) {
  const JSONValue m = manifoldMarket("m");
  // The bettor count is cut to a whole number before it is compared with 25: 24.9 becomes 24 and
  // is dropped. 1e300 fits no standard integer type, and converting it directly would be undefined
  // behaviour, yet the market must be kept; infinity is not a count and drops it. Numbers written
  // as text are read as numbers. As with Polymarket, a missing or unreadable closing time keeps
  // the market.
  const KeepCase cases[] = {
      {"qualifying", manifoldMarket("m"), true},
      {"probability 0.03", with(m, "probability", 0.03), false},
      {"probability 0.97", with(m, "probability", 0.97), false},
      {"probability as text", with(m, "probability", "0.6"), true},
      {"probability absent", without(m, "probability"), false},
      {"probability not a number", with(m, "probability", "likely"), false},
      {"24 bettors", with(m, "uniqueBettorCount", 24), false},
      {"25 bettors", with(m, "uniqueBettorCount", 25), true},
      {"24.9 bettors count as 24", with(m, "uniqueBettorCount", 24.9), false},
      {"bettors as text", with(m, "uniqueBettorCount", "30"), true},
      {"bettors absent", without(m, "uniqueBettorCount"), false},
      {"bettors not finite", with(m, "uniqueBettorCount", "inf"), false},
      {"bettors beyond any integer", with(m, "uniqueBettorCount", 1e300), true},
      {"closed in the past", with(m, "closeTime", (kNow - kDay) * 1000), false},
      {"no close time", without(m, "closeTime"), true},
      {"close time unreadable", with(m, "closeTime", "soon"), true},
      {"id not text", with(m, "id", 5), false},
      {"question absent", without(m, "question"), false},
      {"an empty object", JSONValue::object({}), false},
      {"not an object", JSONValue::array({}), false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importMarkets({c.item}).size(), c.kept ? 1u : 0u);
  }
  EXPECT_EQ(importMarkets({without(m, "closeTime")})[0].deadline, std::nullopt);
  EXPECT_EQ(importMarkets({without(m, "url")})[0].externalURL, "");
}

TEST_F(ManifoldTest, KeepsTheFirstQualifyingMarketsOfEachTermOnce) {
  // Twelve qualifying markets with a dropped one among them.
  JSONValue::Array reply;
  // The thin market has 3 bettors and stands second, between m1 and m2, so the reply has 13 items.
  // The local `reply` hides the fixture's method of that name.
  for (int i = 1; i <= 12; ++i) {
    if (i == 2) reply.push_back(manifoldMarket("thin", 0.5, 3));
    reply.push_back(manifoldMarket("m" + std::to_string(i)));
  }
  // Only the first term gets them: its first four qualifying markets stay.
  server_.onRequest("GET", "/v0/search-markets", [&](const StubRequest& request) {
    const bool war = request.query.rfind("term=war&", 0) == 0;
    return StubReply::json(200, war ? JSONValue(reply).text() : "[]");
  });
  // The thin market takes none of the four places, or m4 would be missing.
  EXPECT_EQ(ids(PredictionMarkets::manifold(4, options()).questions),
            (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // Every term gets them: markets met under an earlier term do not count again.
  const std::vector<NewQuestion> questions = importMarkets(reply, 2);
  // Two new markets per term: war takes m1 and m2, election m3 and m4, and so on until AI, the
  // sixth term, takes m11 and m12. Fed and Iran find nothing new.
  EXPECT_EQ(ids(questions),
            (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11", "m12"}));
  EXPECT_EQ(questions[1].category, "war");
  EXPECT_EQ(questions[2].category, "election");
  EXPECT_EQ(questions[11].category, "AI");
}

TEST_F(ManifoldTest, AFailedTermCostsOnlyThatTerm) {
  server_.onRequest("GET", "/v0/search-markets", [](const StubRequest& request) {
    if (request.query.rfind("term=war&", 0) == 0) return StubReply::json(500, R"({"error": "busy"})");
    if (request.query.rfind("term=election&", 0) == 0) return StubReply::json(200, R"({"markets": []})");
    if (request.query.rfind("term=Iran&", 0) == 0) {
      return StubReply::json(200, JSONValue(JSONValue::Array{manifoldMarket("iran-1")}).text());
    }
    return StubReply::json(200, "[]");
  });
  const PredictionMarkets::Imported imported = PredictionMarkets::manifold(4, options());
  EXPECT_EQ(ids(imported.questions), std::vector<std::string>{"iran-1"});
  EXPECT_EQ(imported.questions[0].category, "Iran");
  // Counted per term: the repeated request does not make it 9.
  EXPECT_EQ(imported.requests, 8);
  // Only war is an error; the object that election got instead of an array yields no markets and
  // no error.
  EXPECT_EQ(imported.errors.size(), 1u);
  EXPECT_FALSE(imported.failed());
  EXPECT_EQ(sleeper_.sleeps().size(), 1u);  // the 500 was asked again once, without waiting
}

// ---- Kalshi -------------------------------------------------------------------------------------

JSONValue kalshiMarket(const std::string& ticker, const std::string& bid = "0.40", const std::string& ask = "0.50",
                       const std::string& last = "0.45") {
  // Prices are texts in dollars. With the defaults the midpoint, (0.40 + 0.50) / 2, equals the
  // last trade of 0.45, so the pricing test passes its own values to tell the two apart.
  return JSONValue::object({{"ticker", ticker},
                            {"title", "Will " + ticker + "?"},
                            {"rules_primary", "If " + ticker + " then Yes."},
                            {"close_time", iso(kNow + 90 * kDay)},
                            {"yes_bid_dollars", bid},
                            {"yes_ask_dollars", ask},
                            {"last_price_dollars", last}});
}

JSONValue kalshiEvent(const std::string& ticker, JSONValue::Array markets, const std::string& category = "Politics") {
  return JSONValue::object(
      {{"event_ticker", ticker}, {"category", category}, {"markets", JSONValue(std::move(markets))}});
}

class KalshiTest : public PredictionMarketsTest {
 protected:
  std::vector<NewQuestion> importEvents(JSONValue::Array events, int limit = 25) {
    // Kalshi wraps the events in an object, where Polymarket sends a bare array.
    reply("/trade-api/v2/events", JSONValue::object({{"events", JSONValue(std::move(events))}}));
    return PredictionMarkets::kalshi(limit, options()).questions;
  }
  std::vector<NewQuestion> importMarket(const JSONValue& market) { return importEvents({kalshiEvent("EV", {market})}); }
};

TEST_F(KalshiTest, AsksOnceAndFillsTheQuestion) {
  const std::vector<NewQuestion> questions = importEvents({kalshiEvent("KXFED-26", {kalshiMarket("KXFED-26-T4")})});
  ASSERT_EQ(questions.size(), 1u);
  // The link uses the ticker of the event, KXFED-26, while the id is the ticker of the market. The
  // close time was cut to midnight by iso(), as in the Polymarket test.
  expectQuestion(questions[0],
                 {"Will KXFED-26-T4?", "If KXFED-26-T4 then Yes.", kNow - std::fmod(kNow, kDay) + 90 * kDay, "Politics",
                  "kalshi", "KXFED-26-T4", "https://kalshi.com/markets/KXFED-26", 0.45});

  const std::vector<StubRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/trade-api/v2/events");
  // The limit of 200 counts events in the request; the 25 passed by importEvents counts questions
  // kept and is applied to the reply.
  EXPECT_EQ(requests[0].query, "limit=200&status=open&with_nested_markets=true");
}

TEST_F(KalshiTest, PricesAtTheMidpointWhenBothSidesAreQuotedElseTheLastTrade) {
  // The midpoint needs both quotes above zero: 0.50 and 0.60 give 0.55, while a bid of 0 falls
  // back to the last trade. A midpoint, once found, is final: 0.02 and 0.04 give 0.03, on the
  // excluded bound, and the market is dropped though its last trade was 0.50. A last price that
  // cannot be read does not matter when both sides are quoted, and a NaN bid counts as no quote.
  struct Case {
    const char* bid;
    const char* ask;
    const char* last;
    std::optional<double> price;  // none: dropped
  } cases[] = {
      {"0", "0.60", "0.40", 0.40},      {"0.50", "0.60", "0.40", 0.55},         {"0.50", "0", "0.30", 0.30},
      {"", "0.60", "0.35", 0.35},       {"0.02", "0.04", "0.50", std::nullopt}, {"0", "0", "0.97", std::nullopt},
      {"0", "0", "0.03", std::nullopt}, {"0", "0", "", std::nullopt},           {"0.5", "0.6", "x", 0.55},
      {"nan", "0.6", "0.2", 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bid) + " / " + c.ask + " / " + c.last);
    JSONValue market = kalshiMarket("T", c.bid, c.ask, c.last);
    for (const auto& [key, value] :
         {std::pair{"yes_bid_dollars", c.bid}, {"yes_ask_dollars", c.ask}, {"last_price_dollars", c.last}}) {
      // Null stands in for a missing field here: the key stays in the object without a usable
      // value.
      if (std::string(value).empty()) market.set(key, nullptr);  // absent
    }
    const std::vector<NewQuestion> questions = importMarket(market);
    ASSERT_EQ(questions.size(), c.price ? 1u : 0u);
    if (c.price) {
      EXPECT_DOUBLE_EQ(*questions[0].marketProb, *c.price);
    }
  }
}

TEST_F(KalshiTest, KeepsEventsOfTheChosenCategoriesWithOneOrTwoMarkets) {
  // An event with three markets is dropped as a whole, unlike on Polymarket, where the two nearest
  // even odds stay. Categories have to match exactly, case included.
  struct Case {
    const char* name;
    JSONValue event;
    size_t kept;
  } cases[] = {
      {"one market", kalshiEvent("E", {kalshiMarket("a")}), 1},
      {"two markets", kalshiEvent("E", {kalshiMarket("a"), kalshiMarket("b")}), 2},
      {"three markets are skipped whole", kalshiEvent("E", {kalshiMarket("a"), kalshiMarket("b"), kalshiMarket("c")}),
       0},
      {"no markets", kalshiEvent("E", {}), 0},
      {"markets not an array", JSONValue::object({{"category", "World"}, {"markets", "a"}}), 0},
      {"another category", kalshiEvent("E", {kalshiMarket("a")}, "Sports"), 0},
      {"a category in another case", kalshiEvent("E", {kalshiMarket("a")}, "politics"), 0},
      {"every category of the set", kalshiEvent("E", {kalshiMarket("a")}, "Science and Technology"), 1},
      {"category not text", JSONValue::object({{"category", 1}, {"markets", JSONValue::array({kalshiMarket("a")})}}),
       0},
      {"not an object", JSONValue("E"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importEvents({c.event}).size(), c.kept);
  }
  // An event without a ticker links to the bare market page.
  JSONValue untitled = JSONValue::object({{"category", "World"}, {"markets", JSONValue::array({kalshiMarket("a")})}});
  EXPECT_EQ(importEvents({untitled})[0].externalURL, "https://kalshi.com/markets/");
}

TEST_F(KalshiTest, KeepsMarketsClosingWithinTwoYears) {
  const JSONValue m = kalshiMarket("T");
  // The first two rows lie on either side of two years. iso() cuts to midnight, so the 731 days
  // are really 731 * 86,400 - 80,000 seconds ahead, which is 730 days and 6,400 seconds: still too
  // late. A close time equal to kNow counts as closed. Unlike the other two importers, this one
  // drops a market whose close time is missing or unreadable.
  const KeepCase cases[] = {
      {"closes in 729 days", with(m, "close_time", iso(kNow + 729 * kDay)), true},
      {"closes in 731 days", with(m, "close_time", iso(kNow + 731 * kDay)), false},
      {"closed yesterday", with(m, "close_time", iso(kNow - kDay)), false},
      {"closes now", with(m, "close_time", "2023-11-14T22:13:20Z"), false},
      {"close time unreadable", with(m, "close_time", "soon"), false},
      {"close time absent", without(m, "close_time"), false},
      {"ticker not text", with(m, "ticker", 3), false},
      {"title absent", without(m, "title"), false},
      {"rules absent", without(m, "rules_primary"), true},
      {"an empty object", JSONValue::object({}), false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(importMarket(c.item).size(), c.kept ? 1u : 0u);
  }
  EXPECT_EQ(importMarket(without(m, "rules_primary"))[0].criteria, "");
}

TEST_F(KalshiTest, StopsAtTheLimit) {
  JSONValue::Array events;
  // Thirty events with one market each, five more than the default limit of importEvents, so the
  // cut falls between events here.
  for (int i = 1; i <= 30; ++i)
    events.push_back(kalshiEvent("E" + std::to_string(i), {kalshiMarket(std::to_string(i))}));
  const std::vector<NewQuestion> questions = importEvents(events);
  ASSERT_EQ(questions.size(), 25u);
  EXPECT_EQ(questions.front().externalID, "1");
  EXPECT_EQ(questions.back().externalID, "25");
  // The limit may fall inside an event of two markets.
  EXPECT_EQ(ids(importEvents({kalshiEvent("E", {kalshiMarket("a"), kalshiMarket("b")})}, 1)),
            std::vector<std::string>{"a"});
}

TEST_F(KalshiTest, AFailedRequestOrAReplyOfTheWrongShapeGivesNothing) {
  // A reply of the wrong shape gives nothing, and is no failure.
  for (const std::string body : {R"({"events": "none"})", "[]", R"({"cursor": ""})"}) {
    SCOPED_TRACE(body);
    server_.on("GET", "/trade-api/v2/events", {StubReply::json(200, body)});
    const PredictionMarkets::Imported imported = PredictionMarkets::kalshi(25, options());
    EXPECT_TRUE(imported.questions.empty());
    EXPECT_FALSE(imported.failed());
  }
  // A failed request gives nothing, and the market could not be read.
  PredictionMarkets::Options nowhere = options();
  // Nothing is expected to listen on this loopback port, so the connection itself fails and the
  // stub is not asked.
  nowhere.kalshiAPI = "http://127.0.0.1:9";
  // `error` is the part of the message that tells the three failures apart: an unreadable body, a
  // bad status and no connection.
  struct Failure {
    std::string body;
    int status;
    PredictionMarkets::Options options;
    std::string error;
  };
  for (const Failure& f : {Failure{"not json", 200, options(), "did not return JSON"},
                           Failure{R"({"error": "forbidden"})", 403, options(), "403"},
                           Failure{"", 200, nowhere, "Network error talking to 127.0.0.1"}}) {
    SCOPED_TRACE(f.error);
    server_.on("GET", "/trade-api/v2/events", {StubReply::json(f.status, f.body)});
    const PredictionMarkets::Imported imported = PredictionMarkets::kalshi(25, f.options);
    EXPECT_TRUE(imported.questions.empty());
    // The one request is the whole import, so its failure makes failed() true; on Polymarket three
    // failures out of five did not.
    EXPECT_TRUE(imported.failed());
    ASSERT_EQ(imported.errors.size(), 1u);
    EXPECT_NE(imported.errors[0].find(f.error), std::string::npos) << imported.errors[0];
  }
}

// ---- Addresses ----------------------------------------------------------------------------------

TEST(PredictionMarketsOptions, TakeTheInterfacesFromTheEnvironmentWhenSet) {
  // fromEnvironment() reads variables of the whole process, so the test states all three, set or
  // unset, and depends on none from outside.
  test::EnvGuard env;
  env.unset("DROVI_POLYMARKET_URL");
  // The trailing slash is taken off, since the request paths start with one.
  env.set("DROVI_MANIFOLD_URL", "http://127.0.0.1:8001/");
  // An empty value counts as not set and gives the default.
  env.set("DROVI_KALSHI_URL", "");
  const PredictionMarkets::Options options = PredictionMarkets::Options::fromEnvironment();
  EXPECT_EQ(options.polymarketAPI, "https://gamma-api.polymarket.com");
  EXPECT_EQ(options.manifoldAPI, "http://127.0.0.1:8001");
  EXPECT_EQ(options.kalshiAPI, "https://api.elections.kalshi.com");
}

}  // namespace
}  // namespace drovi
