// End-to-end `cases` of drovi-cli on a temporary database against loopback stubs of Manifold
// (search, bets) and Polymarket (events, price histories): the counts, the crowd's prices,
// the calibration table, the stored rows, and the reference class of one question.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/vector.h"
#include "support/loopback_client.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace cases_command_test {

using test::CliResult;
using test::StubReply;
using test::StubRequest;
using Lines = std::vector<std::string>;

// 2024-03-01 and ten days later, UTC.
constexpr double kMarketOpened = 1'709'251'200.0;
constexpr double kMarketClosed = kMarketOpened + 10 * 86'400;

JSONValue polymarketMarket(const std::string& id, const std::string& question, const std::string& price) {
  return JSONValue::object({{"id", id},
                            {"question", question},
                            {"outcomes", R"(["Yes", "No"])"},
                            {"outcomePrices", "[\"" + price + "\", \"0\"]"},
                            {"clobTokenIds", "[\"tok-" + id + "\", \"other\"]"},
                            {"startDate", "2024-03-01T00:00:00Z"},
                            {"closedTime", "2024-03-11T00:00:00Z"}});
}

class CasesCommand : public test::CliSandbox {
 protected:
  CasesCommand() {
    useFirstRunDb();
    server_.on("GET", "/v0/search-markets",
               {StubReply::json(200, JSONValue::array({JSONValue::object({{"id", "m1"},
                                                                          {"question", "Will the ceasefire hold?"},
                                                                          {"resolution", "YES"},
                                                                          {"uniqueBettorCount", 40},
                                                                          {"createdTime", kMarketOpened * 1000},
                                                                          {"resolutionTime", kMarketClosed * 1000},
                                                                          {"url", "https://manifold.test/m1"}})})
                                         .text())});
    server_.on(
        "GET", "/v0/bets",
        {StubReply::json(
            200, JSONValue::array({JSONValue::object({{"createdTime", kMarketOpened * 1000}, {"probAfter", 0.75}})})
                     .text())});
    server_.on("GET", "/events",
               {StubReply::json(
                   200, JSONValue::array(
                            {JSONValue::object(
                                {{"slug", "budget"},
                                 {"markets", JSONValue::array({polymarketMarket("p1", "Will the budget pass?", "1"),
                                                               polymarketMarket("p2", "Will the vote fail?", "0")})}})})
                            .text())});
    server_.onRequest("GET", "/prices-history", [](const StubRequest& request) {
      const double price = request.query.find("market=tok-p2") != std::string::npos ? 0.35 : 0.75;
      return StubReply::json(
          200,
          JSONValue::object({{"history", JSONValue::array({JSONValue::object({{"t", kMarketOpened}, {"p", price}})})}})
              .text());
    });
  }

  std::map<std::string, std::string> services() const {
    return {{"DROVI_MANIFOLD_URL", server_.baseURL()},
            {"DROVI_POLYMARKET_URL", server_.baseURL()},
            {"DROVI_POLYMARKET_PRICES_URL", server_.baseURL()}};
  }
  CliResult cases(const std::vector<std::string>& operands, std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = services();
    for (auto& [name, value] : extra) env[name] = value;
    return runOnDb(words("cases", operands), env);
  }

  static const Lines& table() {
    static const Lines lines = {"  The crowd midway through each question's life, against what happened:",
                                "    priced 30\u2013 40%:    1 questions,   0% resolved YES",
                                "    priced 70\u2013 80%:    2 questions, 100% resolved YES"};
    return lines;
  }

  test::StubHttpServer server_;
};

TEST_F(CasesCommand, FetchesStoresFillsAndPrintsTheCalibration) {
  const CliResult first = cases({});
  ASSERT_EQ(first.exitStatus, 0) << first.err << first.out;
  Lines expected = {"  3 new; 3 resolved questions in the reference class, 2 of them YES",
                    "  the crowd's prices found for 0 more"};
  expected.insert(expected.end(), table().begin(), table().end());
  EXPECT_EQ(reportLines(first.out), expected);
  const Lines log = logLines(first.out);
  EXPECT_NE(std::find(log.begin(), log.end(), "Reference class: 3 resolved market questions added, 3 in all"),
            log.end())
      << first.out;
  EXPECT_NE(
      std::find(log.begin(), log.end(), "Reference class: the crowd's prices found for 3 more resolved questions"),
      log.end())
      << first.out;

  Store store(dbPath());
  const Rows rows = store.db().query(
      "SELECT source, external_id, outcome, opened_at, resolved_at, group_key, price_ref, crowd_early, crowd_mid, "
      "crowd_late, crowd_checked, url, embedding IS NOT NULL AS embedded FROM reference_case ORDER BY external_id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("source"), "manifold");
  EXPECT_EQ(rows[0].int64("outcome"), 1);
  EXPECT_EQ(rows[0].optReal("opened_at"), kMarketOpened);
  EXPECT_EQ(rows[0].optReal("resolved_at"), kMarketClosed);
  EXPECT_EQ(rows[0].text("group_key"), "manifold:m1");
  EXPECT_EQ(rows[0].optReal("crowd_mid"), 0.75);
  EXPECT_EQ(rows[1].text("group_key"), "polymarket:budget");
  EXPECT_EQ(rows[1].text("price_ref"), "tok-p1");
  EXPECT_EQ(rows[1].text("url"), "https://polymarket.com/event/budget");
  EXPECT_EQ(rows[2].int64("outcome"), 0);
  EXPECT_EQ(rows[2].optReal("crowd_early"), 0.35);
  for (const Row& row : rows) {
    EXPECT_EQ(row.int64("crowd_checked"), 1);
    EXPECT_EQ(row.int64("embedded"), 1);
  }

  // A rerun fetches again (the command forces it) and adds nothing.
  const CliResult again = cases({});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(reportLines(again.out).front(), "  0 new; 3 resolved questions in the reference class, 2 of them YES");
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 10u);
}

// Stores 300 Polymarket cases awaiting their crowd path: the whole share of the refresh's own
// crowd fill, which takes Polymarket cases first.
void addPolymarketBacklog(const std::string& dbPath, const std::string& prefix) {
  Store store(dbPath);
  std::vector<ResolvedQuestion> many;
  for (int i = 0; i < 300; ++i) {
    ResolvedQuestion q;
    q.source = "polymarket";
    q.externalID = prefix + std::to_string(i);
    q.text = "Backlog market " + std::to_string(i);
    q.openedAt = kMarketOpened;
    q.resolvedAt = kMarketClosed;
    q.group = "polymarket:" + q.externalID;
    q.priceRef = "backlog-token";
    many.push_back(q);
  }
  ASSERT_EQ(ReferenceCaseStore(store.db()).insertReferenceCases(many), 300);
}

TEST_F(CasesCommand, TheCommandsOwnCrowdFillKeepsToItsBudget) {
  server_.on("GET", "/events", {StubReply::json(200, "[]")});
  // The refresh's fill is spent on the backlog, so the Manifold market is left to the
  // command's own fill, which has no time at all.
  addPolymarketBacklog(dbPath(), "first");
  const CliResult none = cases({}, {{"DROVI_CROWD_SECONDS", "0"}});
  ASSERT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(reportLines(none.out)[1], "  the crowd's prices found for 0 more");
  EXPECT_TRUE(server_.requestsTo("GET", "/v0/bets").empty());

  // An unreadable budget is 600 seconds: the command's fill reaches the Manifold market.
  addPolymarketBacklog(dbPath(), "second");
  const CliResult rest = cases({}, {{"DROVI_CROWD_SECONDS", "a word"}});
  ASSERT_EQ(rest.exitStatus, 0) << rest.err;
  EXPECT_EQ(reportLines(rest.out)[1], "  the crowd's prices found for 1 more");
  EXPECT_EQ(server_.requestsTo("GET", "/v0/bets").size(), 3u);
}

TEST_F(CasesCommand, PrintsTheReferenceClassOfAQuestionAndTheDossierShowsIt) {
  const std::int64_t id = addQuestion("Will the budget pass?");
  const CliResult r = cases({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  const Lines lines = reportLines(r.out);
  const auto heading =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("REFERENCE CLASS: "); });
  ASSERT_NE(heading, lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "- [1.00] YES; Mar 2024; Polymarket; crowd 75% \u2192 75% \u2192 75%: Will the budget pass?"),
            lines.end())
      << r.out;

  const CliResult dossier = runOnDb({"dossier", std::to_string(id)});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;
  EXPECT_NE(dossier.out.find("REFERENCE CLASS: SIMILAR QUESTIONS ALREADY RESOLVED"), std::string::npos) << dossier.out;
}

// A case stored before times were checked, its resolution time one no calendar holds: the
// reference class shows it with an unknown date, in `cases` as in the dossier.
TEST_F(CasesCommand, AStoredCaseWithATimeOutOfRangeReadsDateUnknown) {
  const std::int64_t id = addQuestion("Will the budget pass?");
  ASSERT_EQ(cases({}).exitStatus, 0);
  Store(dbPath()).db().execute("UPDATE reference_case SET resolved_at = 1e300 WHERE external_id = 'p1'");
  const std::string line =
      "- [1.00] YES; date unknown; Polymarket; crowd 75% \u2192 75% \u2192 75%: Will the budget pass?";

  const CliResult r = cases({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  const Lines lines = reportLines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << r.out;

  const CliResult dossier = runOnDb({"dossier", std::to_string(id)});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;
  EXPECT_NE(dossier.out.find(line + "\n"), std::string::npos) << dossier.out;
}

// Markets that answer a web page instead of JSON are failures, not markets with nothing
// resolved: each says so, and when neither could be read the command still prints the stored
// counts, calibration and the question's reference class, without asking for the crowd's
// prices, then names both markets and ends with status 1.
TEST_F(CasesCommand, MarketsAnsweringAPageSayItAndBothFailingPrintTheStoredSectionsAndEndWithOne) {
  const std::int64_t id = addQuestion("Will the budget pass?");
  ASSERT_EQ(cases({}).exitStatus, 0);  // three cases stored, with the crowd's prices
  server_.clearRequests();
  const StubReply page = StubReply::html(200, "<!doctype html><html><body>Maintenance</body></html>");
  server_.on("GET", "/v0/search-markets", {page});
  server_.on("GET", "/events", {page});
  {
    Store store(dbPath());
    ResolvedQuestion waiting;
    waiting.source = "polymarket";
    waiting.externalID = "waiting";
    waiting.text = "Will the port reopen?";
    waiting.openedAt = kMarketOpened;
    waiting.resolvedAt = kMarketClosed;
    waiting.group = "polymarket:waiting";
    waiting.priceRef = "tok-waiting";
    ASSERT_EQ(ReferenceCaseStore(store.db()).insertReferenceCases({waiting}), 1);
  }
  const CliResult none = cases({std::to_string(id)});
  EXPECT_EQ(none.exitStatus, 1) << none.out;
  EXPECT_EQ(none.err,
            "Failed: Manifold and Polymarket could not be read; the counts, calibration and reference class above "
            "are the stored ones\n");
  const Lines lines = reportLines(none.out);
  Lines start = {"  0 new; 4 resolved questions in the reference class, 2 of them YES"};
  start.insert(start.end(), table().begin(), table().end());
  ASSERT_GE(lines.size(), start.size()) << none.out;
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("REFERENCE CLASS: "); }),
      lines.end())
      << none.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "- [1.00] YES; Mar 2024; Polymarket; crowd 75% \u2192 75% \u2192 75%: Will the budget pass?"),
            lines.end())
      << none.out;
  const Lines log = logLines(none.out);
  const auto logged = [&log](const std::string& start) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(logged("Manifold failed: "), 1) << none.out;
  EXPECT_EQ(logged("Polymarket failed: "), 1) << none.out;
  EXPECT_EQ(server_.requestsTo("GET", "/v0/search-markets").size(), 33u);
  EXPECT_EQ(server_.requestsTo("GET", "/events").size(), 5u);
  EXPECT_TRUE(server_.requestsTo("GET", "/prices-history").empty());
  EXPECT_TRUE(server_.requestsTo("GET", "/v0/bets").empty());
  EXPECT_EQ(Store(dbPath()).db().scalarInt("SELECT crowd_checked FROM reference_case WHERE external_id = 'waiting'"),
            0);

  // One market read: the other's failure is said, and the command does its work.
  server_.on("GET", "/events", {StubReply::json(200, "[]")});
  const CliResult half = cases({});
  EXPECT_EQ(half.exitStatus, 0) << half.err;
  EXPECT_EQ(half.err, "");
  const Lines halfLog = logLines(half.out);
  EXPECT_EQ(std::count_if(halfLog.begin(), halfLog.end(),
                          [](const std::string& l) { return l.starts_with("Manifold failed: "); }),
            1)
      << half.out;
  EXPECT_FALSE(server_.requestsTo("GET", "/prices-history").empty());
  EXPECT_EQ(Store(dbPath()).db().scalarInt("SELECT crowd_checked FROM reference_case WHERE external_id = 'waiting'"),
            1);
}

// A Manifold that refuses the connection is asked once in the command, for its 33 searches and
// the crowd's bets alike, and said so once.
TEST_F(CasesCommand, ARefusingMarketIsAskedOnceAndSaidSo) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort());
  const CliResult result = cases({}, {{"DROVI_MANIFOLD_URL", refusing}});
  const Lines log = logLines(result.out);
  const auto logged = [&log](const std::string& start) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(logged("127.0.0.1 cannot be reached ("), 1) << result.out;
  EXPECT_EQ(logged("Manifold failed: Network error talking to 127.0.0.1"), 1) << result.out;
  EXPECT_FALSE(server_.requestsTo("GET", "/events").empty());
}

// The operand is read only after the refresh and the calibration: a whole number that names
// no question says so on standard error, and an operand that is no number adds nothing; the
// command does its work and ends with status 0 either way, without a reference section.
TEST_F(CasesCommand, AnUnknownOrUnreadableQuestionEndsAfterTheCalibration) {
  const struct {
    std::string operand;
    std::string err;
  } rows[] = {
      {"999", "there is no question 999\n"},
      {"q7", ""},  // the "q" of other commands is not read here
      {"abc", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operand);
    const CliResult r = cases({row.operand});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, row.err);
    const Lines lines = reportLines(r.out);
    ASSERT_EQ(lines.size(), 2u + table().size()) << r.out;
    EXPECT_TRUE(lines[0].ends_with(" resolved questions in the reference class, 2 of them YES")) << lines[0];
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), table());
  }
}

}  // namespace cases_command_test
}  // namespace drovi
