// The reference-case store, the daily refresh, the embedding pass and the crowd fill, on an
// engine with a fake clock against loopback stubs of Manifold and Polymarket.
#include "drovi/modules/reference_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace reference_cases_test {

using test::StubReply;
using test::StubRequest;

// Runs the reference cases from fetched market to stored row, vector and crowd price path. Tests
// put cases in through the store or have refreshReferenceCases fetch them from a local server,
// then read the table to see what was kept. A refresh fetches, embeds and fills in prices, and
// later tests run the last two steps on their own. The store, the fake clock and the stub server
// are shared within a test, so recorded requests add up until they are cleared. This day length is
// in seconds, like the time points below.
constexpr double kCaseDay = 86'400;
constexpr TimePoint kOpenedAt = 1'690'000'000.0;
constexpr TimePoint kClosedAt = kOpenedAt + 10 * kCaseDay;

// Builds a valid case that lasted ten days and has no price reference; tests add one when the
// crowd's prices are to be fetched. The group joins source and id, so each market stands alone in
// its group unless a test changes it.
ResolvedQuestion resolved(const std::string& source, const std::string& id, bool outcome = true) {
  ResolvedQuestion q;
  q.source = source;
  q.externalID = id;
  q.text = "Will " + id + " happen?";
  q.outcome = outcome;
  q.openedAt = kOpenedAt;
  q.resolvedAt = kClosedAt;
  q.topic = "war";
  q.group = source + ":" + id;
  return q;
}

class ReferenceCasesTest : public test::EngineFixture {
 protected:
  // The fake sleeper is made before any options are, because markets() hands out a plain pointer
  // to it. It stands in for real waiting in the HTTP client.
  ReferenceCasesTest() { sleeper_ = std::make_unique<test::FakeSleeper>(); }

  // The engine's log, which the tests read back with logLines().
  std::function<void(const std::string&)> log() {
    // The lambda holds a pointer to the fixture, so it must not be kept beyond the test.
    return [this](const std::string& line) { engine().log(line); };
  }

  // Sends all three service addresses to the one local server, so the paths alone tell Manifold
  // and Polymarket requests apart. The options borrow the sleeper, which the fixture owns.
  PredictionMarkets::Options markets() {
    PredictionMarkets::Options o;
    o.polymarketAPI = o.manifoldAPI = o.polymarketPricesAPI = server_.baseURL();
    o.polymarketSite = "https://site.test";
    o.http.sleeper = sleeper_.get();
    return o;
  }

  // One Manifold market and one Polymarket market, each with a ten-day life and a price path.
  void serveMarkets() {
    // Manifold gives times in milliseconds, hence the factor of 1000; the stored case has seconds.
    // This market resolved NO, so it is the one case of the two without a yes.
    server_.on("GET", "/v0/search-markets",
               {StubReply::json(200, JSONValue::array({JSONValue::object({{"id", "m1"},
                                                                          {"question", "Will the truce hold?"},
                                                                          {"resolution", "NO"},
                                                                          {"uniqueBettorCount", 30},
                                                                          {"createdTime", kOpenedAt * 1000},
                                                                          {"resolutionTime", kClosedAt * 1000}})})
                                         .text())});
    // The outcomes, prices and tokens are strings that hold JSON arrays, as Polymarket sends them,
    // and they match by position. The price of 0.999 for Yes makes the outcome yes, and the first
    // token becomes the price reference. The two dates are kOpenedAt and kClosedAt written out.
    const JSONValue market = JSONValue::object({{"id", "p1"},
                                                {"question", "Will the budget pass?"},
                                                {"outcomes", R"(["Yes", "No"])"},
                                                {"outcomePrices", R"(["0.999", "0.001"])"},
                                                {"clobTokenIds", R"(["tok1", "tok2"])"},
                                                {"startDate", "2023-07-22T04:26:40Z"},
                                                {"closedTime", "2023-08-01T04:26:40Z"}});
    // The event's slug gives the case its group, "polymarket:budget", in place of one made from
    // the market's own id.
    server_.on(
        "GET", "/events",
        {StubReply::json(
            200, JSONValue::array({JSONValue::object({{"slug", "budget"}, {"markets", JSONValue::array({market})}})})
                     .text())});
    server_.on("GET", "/prices-history", {StubReply::json(200, pricesFrom(0.6))});
    // The Manifold path comes from bets, with the probability after each one. A single bet at the
    // opening holds for the whole life of the market, so the late price is 0.25 as well.
    server_.on(
        "GET", "/v0/bets",
        {StubReply::json(
            200,
            JSONValue::array({JSONValue::object({{"createdTime", kOpenedAt * 1000}, {"probAfter", 0.25}})}).text())});
  }

  // One price at the opening, in seconds this time, is enough for a full path: the early and
  // middle prices both come out as this value.
  static std::string pricesFrom(double price) {
    return JSONValue::object({{"history", JSONValue::array({JSONValue::object({{"t", kOpenedAt}, {"p", price}})})}})
        .text();
  }

  // Looks up by external id without the source, so it is meant for ids that just one source uses
  // in the test.
  std::int64_t caseID(const std::string& externalID) {
    return store().db().scalarInt("SELECT id FROM reference_case WHERE external_id = ?", {externalID});
  }
  // Returns the row of every source that has this id, so two markets that share an id give two
  // rows. The embedding is reduced to a flag, since the tests here ask only whether there is one.
  Rows caseRow(const std::string& externalID) {
    return store().db().query(
        "SELECT text, outcome, opened_at, resolved_at, group_key, price_ref, crowd_early, crowd_mid, crowd_late, "
        "crowd_checked, embedding IS NOT NULL AS embedded FROM reference_case WHERE external_id = ?",
        {externalID});
  }
  // Counts the cases that still wait for a vector, which shows whether an embedding pass finished
  // its work.
  std::int64_t unembedded() {
    return store().db().scalarInt("SELECT count(*) FROM reference_case WHERE embedding IS NULL");
  }

  test::StubHttpServer server_;
  std::unique_ptr<test::FakeSleeper> sleeper_;

  // The cases the nearest-case scan visits, each with the vector `keep` saw, in the scan's
  // order; `keep` refuses the cases whose first component is negative.
  std::vector<EmbeddedCase> scannedCases() {
    // The scan hands the vector to the first callback and the case to the second. The vector is
    // therefore copied into a shared buffer and picked up again, which works because a case that
    // is kept is delivered before the next vector is looked at.
    std::vector<EmbeddedCase> cases;
    std::vector<float> seen;
    ReferenceCaseStore(store().db())
        .scanReferenceCases(
            [&](std::span<const float> vector) -> std::optional<double> {
              // Copies the numbers, because a span does not own them and they are needed after
              // this callback returns.
              seen.assign(vector.begin(), vector.end());
              // Tests for emptiness first, since an empty vector has no first component to read.
              // Such a case is kept, with the same score as the others.
              if (!vector.empty() && vector[0] < 0) return std::nullopt;
              return 0.0;
            },
            [&](ReferenceCase&& item, double) {
              cases.push_back({std::move(item), seen});
            });
    return cases;
  }
};

// ---- The store -------------------------------------------------------------------------------

TEST_F(ReferenceCasesTest, InsertKeepsOneRowPerMarketAndOnlyFillsAMissingPriceReference) {
  // Has the same source and id as a stored case but another text, outcome and price reference; of
  // these only the reference may reach the row.
  ResolvedQuestion later = resolved("polymarket", "p1", false);
  later.text = "changed";
  later.priceRef = "tok";
  // Three are handed in and two count as new: the repeated Polymarket case is dropped within the
  // same batch.
  EXPECT_EQ(ReferenceCaseStore(store().db())
                .insertReferenceCases(
                    {resolved("polymarket", "p1"), resolved("polymarket", "p1"), resolved("manifold", "p1")}),
            2);
  // Returns 0 because no row was added, although this call does fill in the missing price
  // reference.
  EXPECT_EQ(ReferenceCaseStore(store().db()).insertReferenceCases({later}), 0);
  const Rows rows = caseRow("p1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("text"), "Will p1 happen?");
  EXPECT_EQ(rows[0].int64("outcome"), 1);
  EXPECT_EQ(rows[0].text("price_ref"), "tok");
  EXPECT_EQ(rows[1].text("price_ref"), "");  // the Manifold market of the same id is another case

  // A reference that is already there stays: "another" must not replace "tok".
  ResolvedQuestion other = resolved("polymarket", "p1");
  other.priceRef = "another";
  ReferenceCaseStore(store().db()).insertReferenceCases({other});
  EXPECT_EQ(caseRow("p1")[0].text("price_ref"), "tok");
}

TEST_F(ReferenceCasesTest, AFailedInsertRollsTheBatchBackAndIsThrown) {
  // The trigger lets the first case in and refuses the second, so the failure comes when part of
  // the batch is already written. The count of zero afterwards shows that the good row was taken
  // back too.
  store().db().execute(
      "CREATE TRIGGER refuse_case BEFORE INSERT ON reference_case WHEN NEW.external_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(ReferenceCaseStore(store().db())
                   .insertReferenceCases({resolved("manifold", "good"), resolved("manifold", "bad")}),
               SQLiteError);
  EXPECT_EQ(ReferenceCaseStore(store().db()).referenceCaseCount(), (CaseCount{0, 0}));
}

TEST_F(ReferenceCasesTest, ReadersCountsAndCalibrationBuckets) {
  // Without an opening date there is no life of the market to place early, middle and late prices
  // in.
  ResolvedQuestion undated = resolved("manifold", "undated");
  undated.openedAt.reset();
  ReferenceCaseStore(store().db())
      .insertReferenceCases({resolved("manifold", "a", true), resolved("polymarket", "b", false),
                             resolved("manifold", "c", true), undated});
  // The middle price alone decides the bucket. Here 0.0999 belongs to bucket 0, while the early
  // 0.1 would give 1 and the late 0.2 would give 2.
  ReferenceCaseStore(store().db()).setCrowdPath(caseID("a"), CrowdPath{0.1, 0.0999, 0.2});
  ReferenceCaseStore(store().db()).setCrowdPath(caseID("b"), CrowdPath{0.3, 0.35, 0.4});
  // A price of exactly 1.0 would compute to bucket 10 and has to be counted in the last one, 9.
  ReferenceCaseStore(store().db()).setCrowdPath(caseID("c"), CrowdPath{0.9, 1.0, 1.0});
  // Each bucket holds its number, the cases in it and how many of them resolved yes. Case "b"
  // resolved no, which makes the third value of bucket 3 zero.
  EXPECT_EQ(ReferenceCaseStore(store().db()).crowdCalibration(),
            (std::vector<CalibrationBucket>{{0, 1, 1}, {3, 1, 0}, {9, 1, 1}}));

  // Makes all cases count as unchecked again. The three still have their paths and are listed all
  // the same, so the list goes by this flag and not by missing prices.
  store().db().execute("UPDATE reference_case SET crowd_checked = 0");
  const std::vector<CaseNeedingCrowd> needing = ReferenceCaseStore(store().db()).casesNeedingCrowd(10);
  ASSERT_EQ(needing.size(), 3u);  // the case without an opening date never needs the crowd
  // The Polymarket case comes first although it was stored second; the two Manifold cases follow
  // in the order they were stored.
  EXPECT_EQ(needing[0].externalID, "b");
  EXPECT_EQ(needing[1].externalID, "a");
  EXPECT_EQ(needing[2].externalID, "c");
  EXPECT_EQ(needing[0].opened, kOpenedAt);
  EXPECT_EQ(needing[0].closed, kClosedAt);
  EXPECT_EQ(ReferenceCaseStore(store().db()).casesNeedingCrowd(1).size(), 1u);

  // Ids and vectors are matched by position, so both lists need the same length and order.
  ReferenceCaseStore(store().db()).setCaseEmbeddings({caseID("a")}, {{0.6f, 0.8f}});
  // The second number counts the cases that resolved yes: "a", "c" and "undated" out of four.
  EXPECT_EQ(ReferenceCaseStore(store().db()).referenceCaseCount(), (CaseCount{4, 3}));
  const std::vector<EmbeddedCase> cases = ReferenceCaseStore(store().db()).referenceCases();
  ASSERT_EQ(cases.size(), 1u);  // only the embedded one
  EXPECT_EQ(cases[0].item.externalID, "a");
  EXPECT_EQ(cases[0].item.group, "manifold:a");
  EXPECT_EQ(cases[0].item.crowd, (CrowdPath{0.1, 0.0999, 0.2}));
  EXPECT_EQ(cases[0].item.resolvedAt, kClosedAt);
  EXPECT_EQ(cases[0].vector, (std::vector<float>{0.6f, 0.8f}));
}

TEST_F(ReferenceCasesTest, OwnResolvedQuestionsWithAVectorAreCases) {
  std::vector<std::int64_t> ids;
  // Five questions, of which just the first two meet both conditions: a yes or no outcome and a
  // vector. The other three each miss one of them.
  for (const char* text : {"yes with vector", "no with vector", "void with vector", "yes without vector", "open"}) {
    NewQuestion q;
    q.text = text;
    q.category = "economy";
    q.origin = "user";
    ids.push_back(QuestionStore(store().db(), systemClock()).upsertQuestion(q).id);
  }
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(ids[0], QuestionStatus::Yes));
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(ids[1], QuestionStatus::No));
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(ids[2], QuestionStatus::Void));
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(ids[3], QuestionStatus::Yes));
  // The void and the open question get vectors as well, so when they are missing from the result
  // it is because of their status.
  for (int i : {0, 1, 2, 4})
    QuestionStore(store().db(), systemClock()).setQuestionEmbedding(ids[i], std::vector<float>{1, 0});
  // Clears the vector explicitly, so that this resolved question has none whatever the earlier
  // steps stored.
  store().db().execute("UPDATE question SET embedding = NULL WHERE id = ?", {ids[3]});

  const std::vector<EmbeddedCase> cases = ReferenceCaseStore(store().db()).ownResolvedCases();
  ASSERT_EQ(cases.size(), 2u);
  // Finds the two cases by id, so the test does not depend on the order in which they are
  // returned.
  const ReferenceCase& yes = cases[0].item.id == ids[0] ? cases[0].item : cases[1].item;
  const ReferenceCase& no = cases[0].item.id == ids[0] ? cases[1].item : cases[0].item;
  EXPECT_EQ(yes.source, "drovi");
  EXPECT_EQ(yes.externalID, std::to_string(ids[0]));
  EXPECT_EQ(yes.group, "drovi:" + std::to_string(ids[0]));
  EXPECT_EQ(yes.topic, "economy");
  EXPECT_TRUE(yes.outcome);
  EXPECT_TRUE(yes.resolvedAt.has_value());
  // The engine's own questions become cases without a crowd path.
  EXPECT_EQ(yes.crowd, std::nullopt);
  EXPECT_EQ(no.id, ids[1]);
  EXPECT_FALSE(no.outcome);
}

TEST_F(ReferenceCasesTest, TheScanVisitsTheListsCasesInTheirOrder) {
  ReferenceCaseStore cases(store().db());
  cases.insertReferenceCases({resolved("manifold", "a"), resolved("manifold", "b"), resolved("polymarket", "c"),
                              resolved("manifold", "text"), resolved("manifold", "unembedded")});
  // The vectors follow the order of the ids, not of the rows: "c" gets two components, "a" a
  // negative one, "b" an empty vector and "text" a single 1.
  cases.setCaseEmbeddings({caseID("c"), caseID("a"), caseID("b"), caseID("text")}, {{0.1f, 0.2f}, {-1.0f}, {}, {1}});
  // Replaces the vector with a text value, which SQLite stores as it is. Neither the list nor the
  // scan may take it for a vector.
  store().db().execute("UPDATE reference_case SET embedding = 'not a blob' WHERE external_id = 'text'");
  std::vector<std::int64_t> questions;
  for (const char* text : {"first", "second"}) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    questions.push_back(QuestionStore(store().db(), systemClock()).upsertQuestion(q).id);
    EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(questions.back(), QuestionStatus::No));
  }
  // One of the two vectors is positive and one negative, so the refusal is tried on the engine's
  // own questions too.
  QuestionStore(store().db(), systemClock()).setQuestionEmbedding(questions[0], std::vector<float>{0.5f});
  QuestionStore(store().db(), systemClock()).setQuestionEmbedding(questions[1], std::vector<float>{-0.5f});

  // The lists: every case whose vector is a blob, an empty one included.
  std::vector<EmbeddedCase> listed = cases.referenceCases();
  ASSERT_EQ(listed.size(), 3u);
  const std::vector<EmbeddedCase> own = cases.ownResolvedCases();
  ASSERT_EQ(own.size(), 2u);
  // Puts the engine's own questions after the market cases, the order in which the scan is
  // expected to visit them.
  listed.insert(listed.end(), own.begin(), own.end());
  // The scan: the same cases in the same order, less those `keep` refused.
  std::vector<std::pair<std::int64_t, std::vector<float>>> expected, scanned;
  for (const EmbeddedCase& c : listed) {
    // Repeats the condition of the scan's callback. Of the five listed cases, "b" with its empty
    // vector, "c" and the first question remain.
    if (c.vector.empty() || c.vector[0] >= 0) expected.emplace_back(c.item.id, c.vector);
  }
  // Compares ids together with vectors, so a case paired with the vector of its neighbour would be
  // found.
  for (const EmbeddedCase& c : scannedCases()) scanned.emplace_back(c.item.id, c.vector);
  EXPECT_EQ(scanned, expected);
  EXPECT_EQ(scanned.size(), 3u);  // case "a" and the second question refused

  // A table that cannot be read gives no cases of its own and leaves the other's.
  store().db().executeScript("DROP TABLE reference_case;");
  // The read error is not thrown; the list is just empty. The scan afterwards gives one case, the
  // question with 0.5, since the one with -0.5 is still refused.
  EXPECT_TRUE(cases.referenceCases().empty());
  EXPECT_EQ(cases.ownResolvedCases().size(), 2u);
  EXPECT_EQ(scannedCases().size(), 1u);
}

// ---- The refresh -----------------------------------------------------------------------------

TEST_F(ReferenceCasesTest, RefreshFetchesOnceADayYetEmbedsAndFillsEveryTime) {
  serveMarkets();
  // The three numbers are the cases added, the services asked and the services that failed.
  EXPECT_EQ(refreshReferenceCases(engine(), false, markets()), (CasesRefresh{2, 2, 0}));
  // Each search term is a request of its own, and so is each tag below. All of them get the same
  // answer, so 38 requests lead to two cases.
  EXPECT_EQ(server_.requestsTo("GET", "/v0/search-markets").size(), 33u);
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 5u);
  // The day is stored as a setting, and it is what keeps a second refresh on the same day from
  // fetching.
  EXPECT_EQ(SettingsStore(store().db()).get("cases.fetched"), TimeUtil::isoDay(kNow));
  // Every term gave the same market and every tag the same event: one row each.
  EXPECT_EQ(ReferenceCaseStore(store().db()).referenceCaseCount(), (CaseCount{2, 1}));

  // Follows one market through all the steps: group and token from the fetch, the price path from
  // the fill and the vector from the embedding pass.
  const Rows p1 = caseRow("p1");
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].text("group_key"), "polymarket:budget");
  EXPECT_EQ(p1[0].text("price_ref"), "tok1");
  EXPECT_EQ(p1[0].optReal("opened_at"), kOpenedAt);
  EXPECT_EQ(p1[0].optReal("crowd_mid"), 0.6);
  EXPECT_EQ(p1[0].int64("crowd_checked"), 1);
  EXPECT_EQ(p1[0].int64("embedded"), 1);
  EXPECT_EQ(caseRow("m1")[0].optReal("crowd_late"), 0.25);
  const std::vector<std::string> log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Reference class: 2 resolved market questions added, 2 in all"),
            log.end());
  EXPECT_NE(
      std::find(log.begin(), log.end(), "Reference class: the crowd's prices found for 2 more resolved questions"),
      log.end());

  // The same day: no fetch, but a case stored meanwhile is embedded and given its path.
  server_.clearRequests();
  // This case enters without going through a fetch, so its vector and path can come only from the
  // steps that run every time.
  ReferenceCaseStore(store().db()).insertReferenceCases({resolved("polymarket", "p2")});
  store().db().execute("UPDATE reference_case SET price_ref = 'tok9' WHERE external_id = 'p2'");
  // The number of services is 0 here, because none was asked, which is not the same as asking and
  // finding nothing new.
  EXPECT_EQ(refreshReferenceCases(engine(), false, markets()), (CasesRefresh{0, 0, 0}));
  EXPECT_EQ(server_.requestsTo("GET", "/v0/search-markets").size(), 0u);
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 0u);
  EXPECT_EQ(caseRow("p2")[0].int64("embedded"), 1);
  EXPECT_EQ(caseRow("p2")[0].optReal("crowd_early"), 0.6);

  // Forced, it fetches again and adds nothing new.
  EXPECT_EQ(refreshReferenceCases(engine(), true, markets()), (CasesRefresh{0, 2, 0}));
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 5u);
}

// Both services failing is said in the log, leaves the day unmarked and the crowd fill for later
// (the price histories are asked of the same services); one failing in part is said too.
TEST_F(ReferenceCasesTest, ADayOnWhichBothServicesFailSaysSoAndStaysUnmarked) {
  // The two services fail in different ways: one answers with an error status, the other with
  // status 200 and a page that is not JSON. Both must count as failures.
  server_.on("GET", "/v0/search-markets", {StubReply::json(404, "{}")});
  server_.on("GET", "/events", {StubReply::html(200, "<html><body>Maintenance</body></html>")});
  // Price histories would be answered, so when no such request arrives it is because the fill was
  // skipped and not because the server refused.
  server_.on("GET", "/prices-history", {StubReply::json(200, R"({"history":[]})")});
  ResolvedQuestion waiting = resolved("polymarket", "waiting");
  waiting.priceRef = "tok-waiting";
  ReferenceCaseStore(store().db()).insertReferenceCases({waiting});
  EXPECT_EQ(refreshReferenceCases(engine(), false, markets()), (CasesRefresh{0, 2, 2, {"Manifold", "Polymarket"}}));
  // With no day stored, the next refresh is free to fetch again even on the same day.
  EXPECT_EQ(SettingsStore(store().db()).get("cases.fetched"), std::nullopt);
  const std::vector<std::string> log = logLines();
  // One line for each service, however many of its requests failed, and nothing about cases added
  // or prices found.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("Manifold failed: ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("Polymarket failed: ")) << log[1];
  EXPECT_TRUE(server_.requestsTo("GET", "/prices-history").empty());
  EXPECT_EQ(caseRow("waiting")[0].int64("crowd_checked"), 0);
  // So the next pass asks again.
  refreshReferenceCases(engine(), false, markets());
  // Five requests from each of the two passes, since the record was not cleared between them.
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 10u);

  // Polymarket read, Manifold not: the day is marked, the fill runs, the failure is told.
  serveMarkets();
  // Comes after serveMarkets because that call has just set a good answer for this path, and the
  // later one has to take effect.
  server_.on("GET", "/v0/search-markets", {StubReply::json(404, "{}")});
  // One service that answers is enough to mark the day, so Manifold is not asked again by an
  // unforced refresh until the next day.
  const CasesRefresh half = refreshReferenceCases(engine(), false, markets());
  EXPECT_EQ(half.sources, 2);
  EXPECT_EQ(half.failedSources, 1);
  EXPECT_FALSE(half.everySourceFailed());
  EXPECT_EQ(SettingsStore(store().db()).get("cases.fetched"), TimeUtil::isoDay(kNow));
  EXPECT_FALSE(server_.requestsTo("GET", "/prices-history").empty());
}

// ---- The crowd fill ----------------------------------------------------------------------------

TEST_F(ReferenceCasesTest, APassingFailureLeavesTheCaseForLaterARealMissMarksIt) {
  ResolvedQuestion busy = resolved("polymarket", "busy"), gone = resolved("polymarket", "gone");
  busy.priceRef = "busy-token";
  gone.priceRef = "gone-token";
  // The third case has no price reference, so there is no history that could be asked for; it is
  // marked as checked without a path.
  ReferenceCaseStore(store().db()).insertReferenceCases({busy, gone, resolved("polymarket", "no-token")});
  // Status 503 means the service may answer later, so that case stays unchecked. Status 404 means
  // there is no such history, and asking again would be of no use.
  server_.onRequest("GET", "/prices-history", [](const StubRequest& request) {
    if (request.query.find("market=busy-token") != std::string::npos) return StubReply::json(503, "{}");
    return StubReply::json(404, "{}");
  });
  // The two numbers are the largest count of cases and the budget in seconds. The result counts
  // the paths found, not the cases looked at, so it is 0 although two were marked.
  EXPECT_EQ(fillCrowdPrices(engine().store(), engine().clock(), 10, 60, log(), markets()), 0);
  EXPECT_EQ(caseRow("busy")[0].int64("crowd_checked"), 0);
  EXPECT_EQ(caseRow("gone")[0].int64("crowd_checked"), 1);
  EXPECT_EQ(caseRow("gone")[0].optReal("crowd_mid"), std::nullopt);
  EXPECT_EQ(caseRow("no-token")[0].int64("crowd_checked"), 1);

  // The next run finds the busy case's path; the marked ones are not asked again.
  server_.clearRequests();
  server_.on("GET", "/prices-history", {StubReply::json(200, pricesFrom(0.7))});
  EXPECT_EQ(fillCrowdPrices(engine().store(), engine().clock(), 10, 60, log(), markets()), 1);
  // The single request is for the busy case; the two others were marked by the first run and are
  // no longer listed.
  EXPECT_EQ(server_.requestsTo("GET", "/prices-history").size(), 1u);
  EXPECT_EQ(caseRow("busy")[0].optReal("crowd_mid"), 0.7);
  EXPECT_EQ(caseRow("busy")[0].int64("crowd_checked"), 1);
}

TEST_F(ReferenceCasesTest, TheBudgetIsLookedAtBeforeEachCaseOnTheEnginesClock) {
  std::vector<ResolvedQuestion> cases;
  for (const char* id : {"a", "b", "c"}) {
    cases.push_back(resolved("polymarket", id));
    cases.back().priceRef = std::string("t-") + id;
  }
  ReferenceCaseStore(store().db()).insertReferenceCases(cases);
  server_.on("GET", "/prices-history", {StubReply::json(200, pricesFrom(0.5))});

  // A budget of 0 is used up before the first case, so no request is sent and no case is marked.
  EXPECT_EQ(fillCrowdPrices(engine().store(), engine().clock(), 10, 0, log(), markets()), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(ReferenceCaseStore(store().db()).casesNeedingCrowd(10).size(), 3u);

  // Each request takes 30 s: the second case starts at 30 s, inside 45; the third at 60 does not.
  server_.onRequest("GET", "/prices-history", [this](const StubRequest&) {
    // Moves the engine's clock from inside the reply, so time passes just while a request is being
    // served and the result does not depend on the speed of the machine.
    clock_.advance(30);
    return StubReply::json(200, pricesFrom(0.5));
  });
  EXPECT_EQ(fillCrowdPrices(engine().store(), engine().clock(), 10, 45, log(), markets()), 2);
  EXPECT_EQ(ReferenceCaseStore(store().db()).casesNeedingCrowd(10).size(), 1u);
  // A limit of 0 cases gives nothing, even though one case is still waiting and there is time
  // left.
  EXPECT_EQ(fillCrowdPrices(engine().store(), engine().clock(), 0, 45, log(), markets()), 0);
}

// ---- Embedding ----------------------------------------------------------------------------------

TEST_F(ReferenceCasesTest, EmbeddingGivesEveryCaseAVectorAndEndsAtAWriteThatFails) {
  std::vector<ResolvedQuestion> many;
  // All 450 must have vectors after a single call, so the pass has to go on until no case is left.
  for (int i = 0; i < 450; ++i) many.push_back(resolved("manifold", "m" + std::to_string(i)));
  ReferenceCaseStore(store().db()).insertReferenceCases(many);
  embedReferenceCases(engine());
  EXPECT_EQ(unembedded(), 0);
  const std::vector<EmbeddedCase> cases = ReferenceCaseStore(store().db()).referenceCases();
  ASSERT_EQ(cases.size(), 450u);
  // With no embedding server set, the vector is the hashed one of 512 components made from the
  // case's text.
  EXPECT_EQ(cases[0].vector, Embedder::hashed(cases[0].item.text, 512));

  // A database that refuses the vectors: the pass ends instead of reading the same rows again.
  ReferenceCaseStore(store().db()).insertReferenceCases({resolved("manifold", "refused")});
  // Refuses just updates of the embedding column, so cases can still be read and inserted. The
  // refused case remains the next one without a vector, and a pass that did not stop at the
  // failure would pick it up for ever.
  store().db().execute(
      "CREATE TRIGGER refuse_vector BEFORE UPDATE OF embedding ON reference_case "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  embedReferenceCases(engine());
  // Reaching this check at all shows that the pass ended; the case is still there for a later one.
  EXPECT_EQ(unembedded(), 1);
}

TEST_F(ReferenceCasesTest, AFailingEmbeddingServerLeavesTheCasesForTheNextPass) {
  ReferenceCaseStore(store().db()).insertReferenceCases({resolved("manifold", "a")});
  // The discard port of the loopback address: the server refuses every connection.
  engine().embedder().setServer(Embedder::LocalServer{"http://127.0.0.1:9", "embed-model", false});
  embedReferenceCases(engine());
  // The case stays without a vector: hashed vectors do not take over while a server is set, so the
  // two kinds are not mixed.
  EXPECT_EQ(unembedded(), 1);
  // Without a server the embedder makes its own vectors again, and the same case now gets one.
  engine().embedder().setServer(std::nullopt);
  embedReferenceCases(engine());
  EXPECT_EQ(unembedded(), 0);
}

TEST(CrowdSecondsTest, ReadsADecimalNumberElse600) {
  test::EnvGuard env;
  struct Row {
    const char* value;
    double seconds;
  };
  // Zero is a valid value and does not fall back to 600. The whole text must be a number: "5s" is
  // not read as 5, and an empty value counts as no number.
  for (const Row& row : std::vector<Row>{{"60", 60}, {"0", 0}, {"2.5", 2.5}, {"word", 600}, {"", 600}, {"5s", 600}}) {
    SCOPED_TRACE(row.value);
    env.set("DROVI_CROWD_SECONDS", row.value);
    EXPECT_EQ(crowdSecondsFromEnvironment(), row.seconds);
  }
  // A variable that is not set gives the same 600 as one that cannot be read.
  env.unset("DROVI_CROWD_SECONDS");
  EXPECT_EQ(crowdSecondsFromEnvironment(), 600);
}

}  // namespace reference_cases_test
}  // namespace drovi
