// The readers of resolved markets and crowd paths against loopback stubs: which markets become
// records, the requests they send, and how a failed request differs from a missing path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/markets/prediction_markets.h"
#include "drovi/net/http.h"
#include "drovi/records/time_util.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace resolved_markets_test {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// Moments in these tests are this opening time plus a number of days, in seconds. One day on is
// 1'700'086'400, the figure that appears in milliseconds in the bet query checked further down.
constexpr TimePoint kOpened = 1'700'000'000.0;
constexpr double kOneDay = 86'400;

// The fixture sends the readers to one stub server and hands their HTTP layer a fake sleeper for
// its waits. The helper methods register a reply first and then run the reader, because the
// request goes out during the call.
class ResolvedMarketsTest : public ::testing::Test {
 protected:
  // All three services share one base URL, so the stubs are told apart by path alone: "/v0/..."
  // for Manifold, "/events" and "/prices-history" for Polymarket. The options hold a pointer to
  // the fixture's sleeper and must not outlive the fixture.
  PredictionMarkets::Options options() {
    PredictionMarkets::Options o;
    o.polymarketAPI = o.manifoldAPI = o.polymarketPricesAPI = server_.baseURL();
    // The site address differs from the server's, so the URL checks show that page links are built
    // from this option and not from the API address.
    o.polymarketSite = "https://site.test";
    o.http.sleeper = &sleeper_;
    return o;
  }
  // One registered reply answers the request of each term, so two terms give the same markets
  // twice. Only the questions are returned: a failed request looks here like an empty result, and
  // tests that care about errors call resolvedManifold themselves.
  std::vector<ResolvedQuestion> manifold(const JSONValue& reply, const std::vector<std::string>& terms = {"war"}) {
    server_.on("GET", "/v0/search-markets", {StubReply::json(200, reply.text())});
    return PredictionMarkets::resolvedManifold(terms, 40, options()).questions;
  }
  // The single tag "politics" serves twice: it is sent as the query's tag_slug and comes back as
  // the topic of each record.
  std::vector<ResolvedQuestion> polymarket(const JSONValue& reply) {
    server_.on("GET", "/events", {StubReply::json(200, reply.text())});
    return PredictionMarkets::resolvedPolymarket({"politics"}, 40, options()).questions;
  }
  StubHttpServer server_;
  FakeSleeper sleeper_;
};

// A market that qualifies with nothing to spare: 20 bettors are kept while 19 are refused. The
// creation time ends in 500 ms, so that turning it into seconds must keep the fraction:
// 1'600'000'000'500 becomes 1'600'000'000.5.
JSONValue manifoldMarket(const std::string& id) {
  return JSONValue::object({{"id", id},
                            {"question", "Will " + id + " happen?"},
                            {"resolution", "YES"},
                            {"uniqueBettorCount", 20},
                            {"createdTime", 1'600'000'000'500.0},
                            {"resolutionTime", 1'650'000'000'000.0},
                            {"url", "https://manifold.test/" + id}});
}

// The object is taken by value, so the caller's market stays as it was and one good market can
// serve as the base of many rows. Returning the copy lets calls be nested to change several keys.
JSONValue changed(JSONValue object, const std::string& key, JSONValue value) {
  object.set(key, std::move(value));
  return object;
}

// Builds an object in which the key is absent, which is a different case from a key holding null.
// The argument must be an object, since the member pointer is dereferenced without a check.
JSONValue dropped(const JSONValue& object, const std::string& key) {
  JSONValue::Object members = *object.objectValue();
  members.erase(key);
  return JSONValue(std::move(members));
}

// Each row differs from the good market in one respect, so a wrong result points to a single rule.
// The resolution must match in upper case and the id must be text, yet the bettor count may arrive
// as text.
TEST_F(ResolvedMarketsTest, ManifoldKeepsCleanlyResolvedMarketsWithTwentyBettors) {
  struct Row {
    const char* name;
    JSONValue market;
    bool kept;
  };
  const JSONValue good = manifoldMarket("m");
  const std::vector<Row> rows = {
      {"the qualifying market", good, true},
      {"resolved NO", changed(good, "resolution", "NO"), true},
      {"cancelled", changed(good, "resolution", "CANCEL"), false},
      {"lower-case yes", changed(good, "resolution", "yes"), false},
      {"19 bettors", changed(good, "uniqueBettorCount", 19), false},
      {"a count as text", changed(good, "uniqueBettorCount", "25"), true},
      {"no bettor count", dropped(good, "uniqueBettorCount"), false},
      {"a number as id", changed(good, "id", 7), false},
      {"no question", dropped(good, "question"), false},
      {"an empty object", JSONValue::object({}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One term and one market per reply mean that the size is either 1 or 0. The stub is
    // registered again in each pass, so the row's own reply has to replace the one before it.
    EXPECT_EQ(manifold(JSONValue::array({row.market})).size(), row.kept ? 1u : 0u);
  }
}

// Records come out by term and then by position in the reply: 0 and 1 are "m" and "n" for "prime
// minister", 2 and 3 the same markets for "war". That order is what the indices below rest on.
TEST_F(ResolvedMarketsTest, ManifoldRecordAndQuery) {
  const std::vector<ResolvedQuestion> found =
      manifold(JSONValue::array({changed(manifoldMarket("m"), "resolution", "NO"),
                                 dropped(dropped(manifoldMarket("n"), "createdTime"), "url")}),
               {"prime minister", "war"});
  // Both terms get the same reply: no market is dropped as a repeat.
  ASSERT_EQ(found.size(), 4u);
  const ResolvedQuestion& m = found[0];
  EXPECT_EQ(m.source, "manifold");
  EXPECT_EQ(m.externalID, "m");
  EXPECT_EQ(m.text, "Will m happen?");
  // The market was changed to "NO" for this test, which must be read as a false outcome and not as
  // a market to skip.
  EXPECT_FALSE(m.outcome);
  EXPECT_EQ(m.openedAt, 1'600'000'000.5);
  EXPECT_EQ(m.resolvedAt, 1'650'000'000.0);
  EXPECT_EQ(m.topic, "prime minister");
  EXPECT_EQ(m.url, "https://manifold.test/m");
  EXPECT_EQ(m.group, "manifold:m");
  EXPECT_EQ(m.priceRef, "");
  // The second market lacks its creation time and its link. Neither is required: the time becomes
  // absent, the link empty, and the record is still made.
  EXPECT_EQ(found[1].openedAt, std::nullopt);
  EXPECT_EQ(found[1].url, "");
  EXPECT_EQ(found[3].topic, "war");

  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/v0/search-markets");
  ASSERT_EQ(requests.size(), 2u);
  // The space in the term must be sent as %20, and the limit is the 40 given by the helper.
  EXPECT_EQ(requests[0].query, "term=prime%20minister&sort=liquidity&filter=resolved&contractType=BINARY&limit=40");
}

// Manifold's times are milliseconds; one that is no date the calendar holds once read as
// seconds (1e300 s, or a time already in milliseconds or nanoseconds sent as milliseconds)
// is absent, and the market stays.
TEST_F(ResolvedMarketsTest, ManifoldTimesOutOfRangeAreAbsent) {
  struct Row {
    double milliseconds;
    std::optional<TimePoint> read;
  };
  // The readable range is judged after dividing by 1000. 1e17 ms is 1e14 s and is kept, while
  // 1.7e18 ms is 1.7e15 s and is refused. The negative rows show that the limit holds before 1970
  // too.
  const std::vector<Row> rows = {
      {1e303, std::nullopt}, {-1e303, std::nullopt}, {1.7e18, std::nullopt}, {1.7e21, std::nullopt},
      {1e17, 1e14},          {-1e17, -1e14},         {1.7e12, 1.7e9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.milliseconds);
    // Both times get the row's value, so one market covers the opening and the resolution time,
    // and the record has to survive losing both.
    const JSONValue market =
        changed(changed(manifoldMarket("m"), "createdTime", row.milliseconds), "resolutionTime", row.milliseconds);
    const std::vector<ResolvedQuestion> found = manifold(JSONValue::array({market}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].openedAt, row.read);
    EXPECT_EQ(found[0].resolvedAt, row.read);
  }
}

TEST_F(ResolvedMarketsTest, AFailedTermIsSkippedAndTheTermsAreThirtyThree) {
  // Replies are used up in order. The first term takes both 500s, one for its request and one for
  // the retry, which leaves the 200 for "coup". With a single 500 the retry would succeed and no
  // error would be recorded.
  server_.on("GET", "/v0/search-markets",
             {StubReply::json(500, "{}"), StubReply::json(500, "{}"),
              StubReply::json(200, JSONValue::array({manifoldMarket("m")}).text())});
  // The first term fails after its one retry, and is counted with its error; the second is read.
  const PredictionMarkets::ResolvedImport read = PredictionMarkets::resolvedManifold({"war", "coup"}, 40, options());
  ASSERT_EQ(read.questions.size(), 1u);
  EXPECT_EQ(read.questions[0].topic, "coup");
  // This counts one request per term and not the attempts: three replies were served, but the
  // retry is not counted.
  EXPECT_EQ(read.requests, 2);
  ASSERT_EQ(read.errors.size(), 1u);
  // One term out of two was read, so the import as a whole does not count as failed, although its
  // error is kept and reported in the problem line.
  EXPECT_FALSE(read.failed());
  EXPECT_EQ(PredictionMarkets::problemLine("Manifold", read),
            "Manifold: 1 of 2 requests failed: " + read.errors.front());

  // The list is pinned by its length and by a few positions, so adding, removing or moving a term
  // can break these checks. The order matters to callers because records follow the order of the
  // terms.
  const std::vector<std::string>& terms = PredictionMarkets::referenceTerms();
  ASSERT_EQ(terms.size(), 33u);
  EXPECT_EQ(terms[0], "war");
  EXPECT_EQ(terms[7], "Iran");
  EXPECT_EQ(terms[8], "ceasefire");
  EXPECT_EQ(terms[32], "impeach");
}

// Outcomes, prices and token ids are strings that themselves hold JSON arrays, so the reader has
// to parse them a second time. The given price is the first one, that of "Yes"; the other stays
// "0" in each market, which leaves the first to decide the outcome.
JSONValue polyMarket(const std::string& id, const std::string& price) {
  return JSONValue::object({{"id", id},
                            {"question", "Will " + id + " pass?"},
                            {"outcomes", R"(["Yes", "No"])"},
                            {"outcomePrices", "[\"" + price + "\", \"0\"]"},
                            {"clobTokenIds", R"(["tok-yes", "tok-no"])"},
                            {"startDate", "2024-01-01T00:00:00Z"},
                            {"closedTime", "2024-03-01T00:00:00Z"},
                            {"endDate", "2024-04-01T00:00:00Z"}});
}

// The slug belongs to the event and not to the market, and both the page link and the group are
// derived from it.
JSONValue polyEventOf(const JSONValue& market) {
  return JSONValue::object({{"slug", "budget-vote"}, {"markets", JSONValue::array({market})}});
}

// The limits are exclusive: exactly 0.99 and exactly 0.01 are skipped, while 0.995 settles as yes
// and 0.005 as no. The outcomes must be "Yes" then "No" in that order, since the price is read by
// position.
TEST_F(ResolvedMarketsTest, PolymarketKeepsOnlyCleanlySettledYesNoMarkets) {
  struct Row {
    const char* name;
    JSONValue market;
    std::optional<bool> outcome;  // none: skipped
  };
  const JSONValue good = polyMarket("p", "0.995");
  const std::vector<Row> rows = {
      {"0.995", good, true},
      {"0.005", polyMarket("p", "0.005"), false},
      {"0.99", polyMarket("p", "0.99"), std::nullopt},
      {"0.01", polyMarket("p", "0.01"), std::nullopt},
      {"0.5", polyMarket("p", "0.5"), std::nullopt},
      {"a number, not text", changed(good, "outcomePrices", "[0.999]"), true},
      {"reversed outcomes", changed(good, "outcomes", R"(["No", "Yes"])"), std::nullopt},
      {"three outcomes", changed(good, "outcomes", R"(["Yes", "No", "Maybe"])"), std::nullopt},
      {"outcomes not JSON", changed(good, "outcomes", "Yes, No"), std::nullopt},
      {"outcomes missing", dropped(good, "outcomes"), std::nullopt},
      {"prices not JSON", changed(good, "outcomePrices", "[0.999"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ResolvedQuestion> found = polymarket(JSONValue::array({polyEventOf(row.market)}));
    // The condition asks whether an outcome is expected, not whether it is true. A row expecting
    // false still needs one record, and only a row without a value needs none.
    ASSERT_EQ(found.size(), row.outcome ? 1u : 0u);
    if (row.outcome) {
      EXPECT_EQ(found[0].outcome, *row.outcome);
    }
  }
}

TEST_F(ResolvedMarketsTest, PolymarketRecordDatesSlugAndPriceReference) {
  const JSONValue good = polyMarket("p", "0.995");
  // Three elements exercise the fallbacks: a full event, an event without a slug holding two
  // markets, and a string that is skipped without spoiling the rest. Records 1 and 2 are the two
  // markets of the second event, in order.
  const std::vector<ResolvedQuestion> found = polymarket(JSONValue::array({
      polyEventOf(good),
      JSONValue::object({{"markets", JSONValue::array({dropped(changed(good, "closedTime", 5), "clobTokenIds"),
                                                       changed(changed(good, "id", "q"), "closedTime", "soon")})}}),
      "not an event",
  }));
  ASSERT_EQ(found.size(), 3u);
  const ResolvedQuestion& p = found[0];
  EXPECT_EQ(p.source, "polymarket");
  EXPECT_EQ(p.externalID, "p");
  EXPECT_EQ(p.text, "Will p pass?");
  EXPECT_TRUE(p.outcome);
  EXPECT_EQ(p.openedAt, TimeUtil::parseDate("2024-01-01T00:00:00Z"));
  EXPECT_EQ(p.resolvedAt, TimeUtil::parseDate("2024-03-01T00:00:00Z"));
  EXPECT_EQ(p.topic, "politics");
  EXPECT_EQ(p.url, "https://site.test/event/budget-vote");
  EXPECT_EQ(p.group, "polymarket:budget-vote");
  // The reference is the first token of the list, the one that stands at the same position as
  // "Yes".
  EXPECT_EQ(p.priceRef, "tok-yes");
  // No slug: the page ends in "/event/", the group is the market's own; a "closedTime" that
  // is no text falls back to "endDate"; no token list gives no reference.
  EXPECT_EQ(found[1].url, "https://site.test/event/");
  EXPECT_EQ(found[1].group, "polymarket:p");
  EXPECT_EQ(found[1].resolvedAt, TimeUtil::parseDate("2024-04-01T00:00:00Z"));
  EXPECT_EQ(found[1].priceRef, "");
  // A "closedTime" text that does not parse gives no date, without a second try.
  EXPECT_EQ(found[2].group, "polymarket:q");
  EXPECT_EQ(found[2].resolvedAt, std::nullopt);

  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/events");
  // One tag makes one request, and both the closed filter and the sort order are part of the
  // query, not applied to the reply afterwards.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "tag_slug=politics&closed=true&order=volume&ascending=false&limit=40");
}

// ---- Crowd paths ----------------------------------------------------------------------------

JSONValue history(std::initializer_list<std::pair<double, double>> points) {
  // Each pair is a time in seconds and a price, written in the order given. An empty list would
  // give an empty "history" array, not a reply without the key.
  JSONValue list = JSONValue::array({});
  for (const auto& [t, p] : points) list.push(JSONValue::object({{"t", t}, {"p", p}}));
  return JSONValue::object({{"history", list}});
}

TEST_F(ResolvedMarketsTest, PolymarketPathFromThePriceHistory) {
  // A life of ten days: early at one day, mid at five, late at nine.
  const TimePoint closed = kOpened + 10 * kOneDay;
  // Each moment takes the last point at or before it. Day 1 has a point exactly on it and gives
  // 0.3, day 5 falls back to day 4 for 0.5, and day 9 to day 8 for 0.9. The 1.0 at day 9.5 comes
  // too late to count.
  server_.on("GET", "/prices-history",
             {StubReply::json(200, history({{kOpened, 0.2},
                                            {kOpened + kOneDay, 0.3},
                                            {kOpened + 4 * kOneDay, 0.5},
                                            {kOpened + 8 * kOneDay, 0.9},
                                            {kOpened + 9.5 * kOneDay, 1.0}})
                                       .text())});
  const PredictionMarkets::CrowdLookup lookup =
      PredictionMarkets::crowdPath("polymarket", "p", "12&x=1 y", kOpened, closed, options());
  ASSERT_TRUE(lookup.path.has_value());
  EXPECT_EQ(*lookup.path, (CrowdPath{0.3, 0.5, 0.9}));
  EXPECT_FALSE(lookup.failed);
  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/prices-history");
  ASSERT_EQ(requests.size(), 1u);
  // The reference from a reply is one query value, whatever it holds.
  EXPECT_EQ(requests[0].query, "market=12%26x%3D1%20y&interval=max&fidelity=720");
}

// No row yields a path, so the flag alone separates the cases. It is set when the service could
// not answer (503, 429, a refused connection) and stays clear when there was an answer without
// usable history, a 404 included.
TEST_F(ResolvedMarketsTest, AFailedRequestIsToldFromAMissingPath) {
  const TimePoint closed = kOpened + 10 * kOneDay;
  struct Row {
    const char* name;
    StubReply reply;
    bool failed;
  };
  const std::vector<Row> rows = {
      {"503, retried and still failing", StubReply::json(503, "{}"), true},
      {"429", StubReply::json(429, "{}"), true},
      {"404", StubReply::json(404, "{}"), false},
      {"not JSON", StubReply::html(200, "<html>"), false},
      {"a history starting after the early moment",
       StubReply::json(200, history({{kOpened + 2 * kOneDay, 0.4}}).text()), false},
      // Points whose times are no dates are not points: none lies before the early moment.
      {"a history of times that are no dates",
       StubReply::json(200, history({{-1e300, 0.4}, {-1.7e15, 0.5}, {kOpened + 2 * kOneDay, 0.6}}).text()), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The single reply is served again to a retry, so the 503 row stays failing however often it
    // is asked.
    server_.on("GET", "/prices-history", {row.reply});
    const PredictionMarkets::CrowdLookup lookup =
        PredictionMarkets::crowdPath("polymarket", "p", "tok", kOpened, closed, options());
    EXPECT_EQ(lookup.path, std::nullopt);
    EXPECT_EQ(lookup.failed, row.failed);
  }

  // A connection that is refused never yields a status, so it takes a different way through the
  // client than the rows above. Only the price address is changed, in a copy of the options.
  PredictionMarkets::Options unreachable = options();
  unreachable.polymarketPricesAPI = "http://127.0.0.1:9";
  const PredictionMarkets::CrowdLookup refused =
      PredictionMarkets::crowdPath("polymarket", "p", "tok", kOpened, closed, unreachable);
  EXPECT_EQ(refused.path, std::nullopt);
  EXPECT_TRUE(refused.failed);
}

// Each call breaks one precondition while the stub stands ready with a usable history. The request
// count at the end therefore shows that the call stopped before the network, which an absent path
// alone would not. Two days are too short a life to have moments; the nine-day calls fail for
// their reference or their source.
TEST_F(ResolvedMarketsTest, NoRequestWithoutMomentsReferenceOrKnownSource) {
  server_.on("GET", "/prices-history", {StubReply::json(200, history({{kOpened, 0.5}}).text())});
  EXPECT_EQ(PredictionMarkets::crowdPath("polymarket", "p", "tok", kOpened, kOpened + 2 * kOneDay, options()).path,
            std::nullopt);
  EXPECT_EQ(PredictionMarkets::crowdPath("polymarket", "p", "", kOpened, kOpened + 9 * kOneDay, options()).path,
            std::nullopt);
  EXPECT_EQ(PredictionMarkets::crowdPath("kalshi", "p", "tok", kOpened, kOpened + 9 * kOneDay, options()).path,
            std::nullopt);
  // A stored end that is no date (an old row's 1e300) gives no moments either.
  EXPECT_EQ(PredictionMarkets::crowdPath("polymarket", "p", "tok", kOpened, 1e300, options()).path, std::nullopt);
  EXPECT_EQ(PredictionMarkets::crowdPath("manifold", "m", "", kOpened, 1e300, options()).path, std::nullopt);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ResolvedMarketsTest, ManifoldPathFromTheLastBetBeforeEachMoment) {
  const TimePoint closed = kOpened + 5 * kOneDay;  // moments at 1, 2.5 and 4.5 days
  // The handler works out its answer from the request, because the three lookups share one path
  // and differ only in beforeTime. The offset 11 is the length of "beforeTime=", and the number
  // parser stops at whatever follows the digits.
  server_.onRequest("GET", "/v0/bets", [](const StubRequest& request) {
    // The bet's probability names the moment asked, so the path shows the order.
    const std::string before = request.query.substr(request.query.find("beforeTime=") + 11);
    const double ms = std::stod(before);
    // The limits at days 2 and 4 separate the three moments: day 1 gets 0.1, day 2.5 gets 0.4 and
    // day 4.5 gets 0.8. Moments asked or stored in the wrong order would show in the path.
    const double p = ms < (kOpened + 2 * kOneDay) * 1000 ? 0.1 : ms < (kOpened + 4 * kOneDay) * 1000 ? 0.4 : 0.8;
    return StubReply::json(
        200, JSONValue::array({JSONValue::object({{"createdTime", ms - 1000}, {"probAfter", p}})}).text());
  });
  const PredictionMarkets::CrowdLookup lookup =
      PredictionMarkets::crowdPath("manifold", "abc", "", kOpened, closed, options());
  ASSERT_TRUE(lookup.path.has_value());
  EXPECT_EQ(*lookup.path, (CrowdPath{0.1, 0.4, 0.8}));
  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/v0/bets");
  ASSERT_EQ(requests.size(), 3u);
  // The early moment is one day after opening, (1'700'000'000 + 86'400) * 1000, and must be
  // written as a plain integer without an exponent or a decimal point.
  EXPECT_EQ(requests[0].query, "contractId=abc&limit=1&beforeTime=1700086400000");

  // No bet before the early moment: no path. A failing request ends the lookup at once.
  server_.clearRequests();
  server_.on("GET", "/v0/bets", {StubReply::json(200, "[]"), StubReply::json(200, "[]")});
  // An empty list is a valid answer with no bet in it, so the lookup ends without a path.
  EXPECT_EQ(PredictionMarkets::crowdPath("manifold", "abc", "", kOpened, closed, options()).path, std::nullopt);
  server_.clearRequests();
  server_.on("GET", "/v0/bets", {StubReply::json(502, "{}")});
  const PredictionMarkets::CrowdLookup failed =
      PredictionMarkets::crowdPath("manifold", "abc", "", kOpened, closed, options());
  EXPECT_TRUE(failed.failed);
  // The recorded requests were cleared just before, so the two are this lookup's own. Going on to
  // the other moments after the failure would have raised the count.
  EXPECT_EQ(server_.requestsTo("GET", "/v0/bets").size(), 2u);  // one request and its retry
}

}  // namespace resolved_markets_test
}  // namespace drovi
