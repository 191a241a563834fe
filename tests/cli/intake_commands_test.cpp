// End-to-end runs of the question-intake commands on a temporary database: ask,
// import-markets against loopback stubs of the three prediction markets, and propose against
// a loopback stand-in of a local model server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/records/time_util.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;

// Runs the command-line program as a child would see it, then checks three things: the exit
// status, what was printed, and the question rows left in the database. A base fixture supplies
// the first-run database and a reader for its questions, and two derived fixtures add a stub
// server with canned replies. Stub routes must be registered, and any graph events stored, before
// a command runs, because the command picks up addresses from its environment and data from the
// database file. Rows stay in the database between runs of one test, and several tests rely on
// that to check repeated imports and proposals.
constexpr double kDay = 86'400;

// Base fixture for the three commands. The first-run database it selects already holds starter
// questions, so tests count rows through questions(), which leaves those out, and not through the
// store directly.
class IntakeCommands : public test::CliSandbox {
 protected:
  IntakeCommands() { useFirstRunDb(); }

  // Every question in the test database but the starter questions of the first start,
  // oldest first.
  std::vector<Question> questions() {
    Store store(dbPath());
    std::vector<Question> all = QuestionStore(store.db(), systemClock()).questions(std::nullopt, "", -1);
    // Without this filter the size and emptiness checks below would also count rows that no tested
    // command wrote.
    std::erase_if(all, [](const Question& q) { return q.origin == "starter"; });
    // Ids stand in for the order of insertion, so a test can address rows by index and take back()
    // as the row the latest command added.
    std::sort(all.begin(), all.end(), [](const Question& a, const Question& b) { return a.id < b.id; });
    return all;
  }
};

TEST_F(IntakeCommands, AskAddsAQuestionWithItsDeadline) {
  const CliResult result = runOnDb({"ask", "Will the strait reopen to tankers?", "2027-06-30"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<Question> stored = questions();
  ASSERT_EQ(stored.size(), 1u);
  // The id is read back from the row instead of being assumed, since the database also holds
  // starter questions. The comparison covers the whole report, so an extra report line would fail
  // it too.
  EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  Question " + std::to_string(stored[0].id) + " added"});
  EXPECT_EQ(stored[0].text, "Will the strait reopen to tankers?");
  EXPECT_EQ(stored[0].deadline, TimeUtil::parseIsoDay("2027-06-30"));
  EXPECT_EQ(stored[0].origin, "user");
  EXPECT_EQ(stored[0].criteria, "");
  EXPECT_EQ(stored[0].category, "");
  EXPECT_EQ(stored[0].externalID, "");
  EXPECT_EQ(stored[0].marketProb, std::nullopt);
  EXPECT_EQ(stored[0].status, QuestionStatus::Open);
}

// The padded text must come back with its spaces: text is neither trimmed nor collapsed on the way
// in. A missing date is stored as no deadline, and a full timestamp is accepted as well as a plain
// day.
TEST_F(IntakeCommands, AskTakesTheTextAsTypedWithADateOfEitherForm) {
  struct Case {
    std::vector<std::string> operands;
    std::string text;
    std::optional<TimePoint> deadline;
  } cases[] = {
      {{"Will it rain?"}, "Will it rain?", std::nullopt},
      {{"  spaced  ", "2026-01-02T10:00:00Z"}, "  spaced  ", TimeUtil::parseDate("2026-01-02T10:00:00Z")},
  };
  // The cases share one database, so rows add up: one after the first case, two after the second.
  // Comparing with the running count shows that each run added exactly one row.
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CliResult result = runOnDb(words("ask", c.operands));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<Question> stored = questions();
    ASSERT_EQ(stored.size(), ++count);
    EXPECT_EQ(stored.back().text, c.text);
    EXPECT_EQ(stored.back().deadline, c.deadline);
  }
}

TEST_F(IntakeCommands, AskRefusesAnEmptyTextOrADateItCannotReadAndStoresNothing) {
  const std::string usage = "usage: drovi-cli ask TEXT [YYYY-MM-DD]\n";
  // A text that would not be stored as typed: it would turn or split the line `questions`
  // lists it on, or be cut.
  const std::string notAsTyped = "A question's text takes any text of at most 4096 bytes without control characters\n";
  // The first three cases count as no text at all, including one of just a space and a tab. The
  // next three have a good text but a bad date: an impossible month and day, words, and an empty
  // operand, which is not treated as if the date had been left out. The last four break the text
  // rule: a direction override, a line separator, a newline, and 122,880 bytes against the limit
  // of 4096.
  struct Case {
    std::vector<std::string> operands;
    std::string message;
  } cases[] = {
      {{}, "ask needs the question text\n"},
      {{""}, "ask needs the question text\n"},
      {{" \t "}, "ask needs the question text\n"},
      {{"Will it rain?", "2027-13-45"}, "ask cannot read the date \"2027-13-45\"; give it as YYYY-MM-DD\n"},
      {{"Will it rain?", "next June"}, "ask cannot read the date \"next June\"; give it as YYYY-MM-DD\n"},
      {{"Will it rain?", ""}, "ask cannot read the date \"\"; give it as YYYY-MM-DD\n"},
      {{"Will it \u202Erain?", "2027-06-30"}, notAsTyped},
      {{"Will it rain?\u2028Yes"}, notAsTyped},
      {{"Will it\nrain?"}, notAsTyped},
      {{std::string(120 * 1024, 'a')}, notAsTyped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult result = runOnDb(words("ask", c.operands));
    EXPECT_EQ(result.exitStatus, 1);
    // Standard error must hold the reason followed directly by the usage line and nothing else;
    // both strings carry their own newline.
    EXPECT_EQ(result.err, c.message + usage);
    EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
    // Checked after every case on the same database, so the first case that stores a row is the
    // one that fails.
    EXPECT_TRUE(questions().empty());
  }
}

// Text from the command line that is not UTF-8 is stored repaired, so that every client of
// the database can read the row.
TEST_F(IntakeCommands, AskStoresTextThatIsNotUTF8Repaired) {
  // Two kinds of broken UTF-8. \xE9 opens a three-byte sequence but a space follows, and
  // \xF0\x9F\x92 is a four-byte sequence cut off after three bytes. Each becomes one U+FFFD, so
  // the cut sequence yields a single replacement character, not three.
  const CliResult result = runOnDb({"ask", "Will the caf\xE9 close? \xF0\x9F\x92", "2027-06-30"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Read as SQLite holds it, not through the store's own reader (which repairs what it reads).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // The cast to BLOB hands back the stored bytes as they are, without treating them as text.
  // Leaving out the starter rows makes the first row returned the one that was just asked.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT CAST(text AS BLOB) FROM question WHERE origin != 'starter'", -1, &statement,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // The bytes are copied into a string here because the blob pointer belongs to the statement and
  // is no longer valid once it is finalized.
  const std::string raw(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(raw, "Will the caf\uFFFD close? \uFFFD");
}

// Loopback stand-ins of the three markets, with a few markets each that the rules keep or drop.
class ImportMarketsCommand : public IntakeCommands {
 protected:
  // One stub server plays all three markets, which works because their request paths differ. The
  // Kalshi address gets a trailing slash while its route is still registered as
  // /trade-api/v2/events, so a base address ending in a slash is covered too.
  test::CliOptions marketOptions() const {
    test::CliOptions o = options();
    o.env["DROVI_POLYMARKET_URL"] = server_.baseURL();
    o.env["DROVI_MANIFOLD_URL"] = server_.baseURL();
    o.env["DROVI_KALSHI_URL"] = server_.baseURL() + "/";
    return o;
  }

  CliResult importMarkets() const { return test::runCli({"import-markets", "--db", dbPath()}, marketOptions()); }

  // `shift` moves every price, as a later reading of the same markets would.
  void serve(double shift) {
    // Manifold and Kalshi closing times are counted from the current time, so those markets are
    // still open whenever the test runs.
    const TimePoint now = systemClock().now();
    // Polymarket prices travel as text. std::to_string writes six decimals, so 0.45 with a shift
    // of 0.02 becomes "0.470000", which is exact enough for the 1e-9 tolerance used later.
    const auto price = [&](double p) { return std::to_string(p + shift); };
    // The outcomes and their prices are strings that themselves contain JSON arrays, not arrays.
    // The price for "No" is fixed at 0, so a reader that took the wrong entry would store 0
    // instead of p.
    const auto poly = [&](const std::string& id, double p) {
      return JSONValue::object({{"id", id},
                                {"question", "Will " + id + " happen?"},
                                {"outcomes", R"(["Yes", "No"])"},
                                {"outcomePrices", "[\"" + price(p) + "\", \"0\"]"},
                                {"endDate", "2099-12-31T00:00:00Z"}});
    };
    // Of one event, the two markets nearest even odds.
    const JSONValue polymarket = JSONValue::array({JSONValue::object(
        {{"slug", "strait"},
         {"markets", JSONValue::array({poly("poly-a", 0.50), poly("poly-b", 0.90), poly("poly-c", 0.45)})}})});
    // The closing time is in milliseconds: seconds now plus 40 days, times 1000, with the fraction
    // cut off. Among the three markets below, 24 bettors is one too few, 25 is just enough, and
    // 0.97 is dropped for its price despite 400 bettors.
    const auto mani = [&](const std::string& id, double p, int bettors) {
      return JSONValue::object({{"id", id},
                                {"question", "Will " + id + " pass?"},
                                {"probability", p + shift},
                                {"uniqueBettorCount", bettors},
                                {"closeTime", std::floor((now + 40 * kDay) * 1000)},
                                {"url", "https://manifold.markets/u/" + id}});
    };
    // More than 24 bettors and a price inside the window.
    const JSONValue manifold =
        JSONValue::array({mani("mani-thin", 0.5, 24), mani("mani-ok", 0.3, 25), mani("mani-sure", 0.97, 400)});
    // The shift moves the bid and the ask but not the last trade. KXFED-CUT has a last price of
    // 0.1, far from its quotes of 0.5 and 0.6, so a price taken from the wrong field would be
    // obvious.
    const auto kal = [&](const std::string& ticker, double bid, double ask, double last) {
      return JSONValue::object({{"ticker", ticker},
                                {"title", "Will " + ticker + " settle yes?"},
                                {"rules_primary", "Per the exchange."},
                                {"close_time", TimeUtil::isoDay(now + 60 * kDay) + "T15:00:00Z"},
                                {"yes_bid_dollars", bid + shift},
                                {"yes_ask_dollars", ask + shift},
                                {"last_price_dollars", last}});
    };
    // An event of three markets is skipped whole; the price is the midpoint when quoted.
    const JSONValue kalshi = JSONValue::object(
        {{"events",
          JSONValue::array({JSONValue::object({{"event_ticker", "KXTRIO"},
                                               {"category", "Politics"},
                                               {"markets", JSONValue::array({kal("KXTRIO-A", 0.4, 0.5, 0.4),
                                                                             kal("KXTRIO-B", 0.4, 0.5, 0.4),
                                                                             kal("KXTRIO-C", 0.4, 0.5, 0.4)})}}),
                            JSONValue::object({{"event_ticker", "KXFED"},
                                               {"category", "Economics"},
                                               {"markets", JSONValue::array({kal("KXFED-CUT", 0.5, 0.6, 0.1)})}})})}});
    // Registering a route again replaces its reply. That lets serve() be called a second time with
    // new prices, and lets a test swap a single market's reply for a failure.
    server_.on("GET", "/events", {StubReply::json(200, polymarket.text())});
    server_.on("GET", "/v0/search-markets", {StubReply::json(200, manifold.text())});
    server_.on("GET", "/trade-api/v2/events", {StubReply::json(200, kalshi.text())});
  }

  StubHttpServer server_;
};

TEST_F(ImportMarketsCommand, StoresTheMarketsTheRulesKeepWithTheirPrices) {
  serve(0);
  const CliResult result = importMarkets();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  // The summary is a progress line with a middle dot, which is why reportLines() finds nothing.
  // The four markets are two from Polymarket and one each from Manifold and Kalshi.
  EXPECT_NE(result.out.find("  \u00b7 Prediction markets: 4 open markets read, 4 new questions\n"), std::string::npos)
      << result.out;

  // Listed in the order the rows are stored, since the loops compare by index. "geopolitics" and
  // "war" occur in none of the stub replies, so the command supplies them, while "Economics" comes
  // from the Kalshi event. Polymarket and Kalshi links are built from the event, so poly-a and
  // poly-c share one. The Kalshi price is the midpoint, (0.5 + 0.6) / 2 = 0.55.
  struct Expected {
    const char* origin;
    const char* externalID;
    const char* category;
    const char* url;
    double price;
  } expected[] = {
      {"polymarket", "poly-a", "geopolitics", "https://polymarket.com/event/strait", 0.50},
      {"polymarket", "poly-c", "geopolitics", "https://polymarket.com/event/strait", 0.45},
      {"manifold", "mani-ok", "war", "https://manifold.markets/u/mani-ok", 0.30},
      {"kalshi", "KXFED-CUT", "Economics", "https://kalshi.com/markets/KXFED", 0.55},
  };
  const std::vector<Question> stored = questions();
  // An assertion that stops the test, because the loop below indexes expected[] by the number of
  // stored rows.
  ASSERT_EQ(stored.size(), std::size(expected));
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(expected[i].externalID);
    EXPECT_EQ(stored[i].origin, expected[i].origin);
    EXPECT_EQ(stored[i].externalID, expected[i].externalID);
    EXPECT_EQ(stored[i].category, expected[i].category);
    EXPECT_EQ(stored[i].externalURL, expected[i].url);
    ASSERT_TRUE(stored[i].marketProb);
    EXPECT_NEAR(*stored[i].marketProb, expected[i].price, 1e-9);
  }
  // The Manifold stub sends no rules, so a standard sentence fills the criteria; the Kalshi text
  // is the event market's own rules_primary.
  EXPECT_EQ(stored[2].criteria, "Resolves as the linked Manifold market resolves.");
  EXPECT_EQ(stored[3].criteria, "Per the exchange.");
  EXPECT_EQ(stored[0].deadline, TimeUtil::parseIsoDay("2099-12-31"));

  // A second import finds the same markets: nothing new, the prices refreshed.
  serve(0.02);
  const CliResult again = importMarkets();
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_NE(again.out.find("  \u00b7 Prediction markets: 4 open markets read, 0 new questions\n"), std::string::npos)
      << again.out;
  const std::vector<Question> refreshed = questions();
  ASSERT_EQ(refreshed.size(), std::size(expected));
  for (size_t i = 0; i < refreshed.size(); ++i) {
    SCOPED_TRACE(expected[i].externalID);
    // For KXFED-CUT the new midpoint is (0.52 + 0.62) / 2 = 0.57, which is 0.55 + 0.02. Its last
    // price did not move, so the refresh also has to come from the quotes.
    EXPECT_NEAR(*refreshed[i].marketProb, expected[i].price + 0.02, 1e-9);
    // Unchanged ids show that the rows were updated in place, not deleted and stored anew.
    EXPECT_EQ(refreshed[i].id, stored[i].id);
  }
}

TEST_F(ImportMarketsCommand, MarketsThatCannotBeReadSaySoAndFailWhenNoneCanBe) {
  // One market answers nothing usable, one only an error: each says so, and the one that
  // answered is imported.
  serve(0);
  // The status is 200, so this failure has to be noticed from the body; the Kalshi reply below
  // fails by its status instead.
  server_.on("GET", "/v0/search-markets", {StubReply::html(200, "<html>down</html>")});
  server_.on("GET", "/trade-api/v2/events", {StubReply::json(403, "{}")});
  const CliResult some = importMarkets();
  ASSERT_EQ(some.exitStatus, 0) << some.err;
  const std::vector<std::string> logged = logLines(some.out);
  // Matches the start of a log line: rfind with position 0 can succeed only at the very beginning.
  const auto has = [&logged](const std::string& start) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("Manifold failed: ")) << some.out;
  EXPECT_NE(some.out.find("127.0.0.1 did not return JSON: <html>down</html>"), std::string::npos) << some.out;
  EXPECT_TRUE(has("Kalshi failed: 127.0.0.1 returned HTTP 403")) << some.out;
  // A market that was read leaves no line of its own; it shows only in the totals of the summary.
  EXPECT_FALSE(has("Polymarket")) << some.out;
  EXPECT_TRUE(has("Prediction markets: 2 open markets read, 2 new questions")) << some.out;
  EXPECT_EQ(questions().size(), 2u);

  // None answers: a failure, not "0 open markets read"; nothing more is stored.
  server_.on("GET", "/events", {StubReply::json(404, "{}")});
  // The Manifold and Kalshi failures set above are still in place, so breaking /events leaves no
  // market that answers.
  const CliResult none = importMarkets();
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.err, "Failed: no prediction market could be read\n");
  const std::vector<std::string> failed = logLines(none.out);
  // Exactly three lines means that no summary line follows the failures.
  ASSERT_EQ(failed.size(), 3u) << none.out;
  EXPECT_EQ(failed[0].rfind("Polymarket failed: ", 0), 0u);
  EXPECT_EQ(failed[1].rfind("Manifold failed: ", 0), 0u);
  EXPECT_EQ(failed[2].rfind("Kalshi failed: ", 0), 0u);
  // Still the two Polymarket rows from the first import: a failed run removes nothing.
  EXPECT_EQ(questions().size(), 2u);

  // A dead address: nothing listens there.
  test::CliOptions dead = marketOptions();
  for (const char* variable : {"DROVI_POLYMARKET_URL", "DROVI_MANIFOLD_URL", "DROVI_KALSHI_URL"}) {
    dead.env[variable] = "http://127.0.0.1:9";
  }
  // Started directly because importMarkets() always uses the addresses of the stub server.
  const CliResult unreachable = test::runCli({"import-markets", "--db", dbPath()}, dead);
  EXPECT_EQ(unreachable.exitStatus, 1);
  EXPECT_EQ(unreachable.err, "Failed: no prediction market could be read\n");
  const std::vector<std::string> lines = logLines(unreachable.out);
  // Each market still gets its own failure line even though the address is shared. The search is
  // not tied to the start of the line, because the market's name comes first.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(" failed: Network error talking to 127.0.0.1") != std::string::npos;
                          }),
            3)
      << unreachable.out;
  // The three share one address: the command asks it once and says so once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("127.0.0.1 cannot be reached ("); }),
            1)
      << unreachable.out;
}

// A local model server on loopback that lists one model and answers every chat with the
// same structured answer.
class ProposeCommand : public IntakeCommands {
 protected:
  ProposeCommand() {
    server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models": [{"name": "llama3.1:8b"}]})")});
    // The model's answer is itself JSON, sent as text inside the chat reply. It offers four
    // questions: two in order, one with an unreadable deadline and one that is too short to keep.
    const std::string answer =
        JSONValue::object({{"questions", JSONValue::array({
                                             question("Will the border crossing reopen by June?", "2027-06-30"),
                                             question("Will the talks resume before the summit?", "not a date"),
                                             question("Too short?", "2027-01-01"),
                                             question("Will the central bank cut rates twice?", "2027-03-31"),
                                         })}})
            .text();
    server_.on("POST", "/api/chat", {test::ollamaChatReply(answer, 900, 300)});
  }

  static JSONValue question(const std::string& text, const std::string& deadline) {
    return JSONValue::object(
        {{"text", text}, {"criteria", "As reported by the wires."}, {"deadline", deadline}, {"category", "conflict"}});
  }

  // Points the program at the stub server. Operands go before --db, so an empty list runs the
  // command with no count at all.
  CliResult propose(std::vector<std::string> operands) const {
    test::CliOptions o = options();
    o.env["DROVI_OLLAMA_URL"] = server_.baseURL();
    std::vector<std::string> args = {"propose"};
    args.insert(args.end(), operands.begin(), operands.end());
    args.insert(args.end(), {"--db", dbPath()});
    return test::runCli(args, o);
  }

  // Gives the graph the two current events that the command needs before it will ask a model. The
  // store is local to this function, so its connection is closed before the command opens the same
  // file.
  void addCurrentEvents() {
    Store store(dbPath());
    NodeStore(store.db(), systemClock())
        .upsert(NodeKind::Event, "current", "Border clash", "Artillery exchanged overnight.", "conflict", std::nullopt,
                std::nullopt, std::nullopt, 0.8);
    NodeStore(store.db(), systemClock())
        .upsert(NodeKind::Event, "current", "Talks stall", "Delegations left Geneva early.", "politics", std::nullopt,
                std::nullopt, std::nullopt, 0.6);
  }

  // The prompts of the chats the server received.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const test::StubRequest& request : server_.requestsTo("POST", "/api/chat")) {
      // The second message of the chat holds the prompt. A body without that text yields an empty
      // string, so the result still has one entry per chat and its size can be used as the number
      // of chats.
      out.push_back(JSONValue::parse(request.body)["messages"][1]["content"].stringValue().value_or(""));
    }
    return out;
  }

  StubHttpServer server_;
};

TEST_F(ProposeCommand, StoresTheModelsQuestionsFromCurrentEvents) {
  // An empty graph stops before the model is asked.
  const CliResult empty = propose({"3"});
  EXPECT_EQ(empty.exitStatus, 1);
  EXPECT_EQ(empty.err, "Failed: There are no current events in the graph yet. Fetch and read signals first.\n");
  // The refusal comes before any chat, so an empty graph costs no model call.
  EXPECT_TRUE(prompts().empty());

  addCurrentEvents();
  const CliResult result = propose({"3"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  3 questions added"}) << result.out;
  EXPECT_NE(result.out.find("  \u00b7 Asking Ollama (on this computer) (llama3.1:8b) to write 3 questions\n"),
            std::string::npos)
      << result.out;

  const std::vector<Question> stored = questions();
  // Three of the four offered questions remain. The last one stored is the model's fourth, so the
  // short one was dropped before the requested count of 3 was applied; cutting the list after
  // three would have lost the fourth instead.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].text, "Will the border crossing reopen by June?");
  EXPECT_EQ(stored[0].deadline, TimeUtil::parseIsoDay("2027-06-30"));
  EXPECT_EQ(stored[0].criteria, "As reported by the wires.");
  EXPECT_EQ(stored[0].category, "conflict");
  EXPECT_EQ(stored[0].origin, "generated");
  // "not a date" costs the question its deadline but not its place.
  EXPECT_EQ(stored[1].deadline, std::nullopt);
  EXPECT_EQ(stored[2].text, "Will the central bank cut rates twice?");

  const std::vector<std::string> asked = prompts();
  // One chat serves the whole request, however many questions are wanted.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("- Border clash: Artillery exchanged overnight.\n- Talks stall:"), std::string::npos)
      << asked[0];
  EXPECT_NE(asked[0].find("Write 3 new questions raised by these developments."), std::string::npos);
}

TEST_F(ProposeCommand, WithoutACountOrWithOneThatIsNoNumberItAsksForEight) {
  // The model's questions are stored again on every run: only the prompt's list guards.
  addCurrentEvents();
  // "12" is the one valid count here, and an operand after it is ignored. "3.5" falls back to 8
  // and is not read as 3.
  for (const std::vector<std::string>& operands :
       {std::vector<std::string>{}, {"12"}, {"x"}, {"3.5"}, {"12", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(operands));
    // Drops the chats of the previous run, so that prompts() shows this run's chat alone.
    server_.clearRequests();
    const CliResult result = propose(operands);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> asked = prompts();
    ASSERT_EQ(asked.size(), 1u);
    // The check for an empty list comes first because operands[0] must not be read when there is
    // none.
    const std::string count = !operands.empty() && operands[0] == "12" ? "12" : "8";
    EXPECT_NE(asked[0].find("Write " + count + " new questions"), std::string::npos) << asked[0];
  }
  // Requests are cleared at the start of a run, not at its end, so the last run's prompt is still
  // there. By then the earlier runs have stored questions for it to list.
  const std::vector<std::string> lastAsked = prompts();
  const size_t tracked = lastAsked[0].find("QUESTIONS ALREADY BEING TRACKED (do not repeat these)\n");
  ASSERT_NE(tracked, std::string::npos);
  // The search starts at the heading, so the question has to stand after it and not somewhere
  // earlier in the prompt.
  EXPECT_NE(lastAsked[0].find("- Will the central bank cut rates twice?\n", tracked), std::string::npos);
}

// A count of 0 or below asks nothing.
TEST_F(ProposeCommand, ACountOfZeroOrBelowAsksNothing) {
  // Events are present, so the lack of a chat below is due to the count and not to an empty graph.
  addCurrentEvents();
  for (const std::string count : {"0", "-3"}) {
    SCOPED_TRACE(count);
    const CliResult result = propose({count});
    // Asking for nothing is a success that reports 0 added, unlike the empty graph, which exits
    // with 1.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  0 questions added"});
  }
  // Nothing is cleared between the two runs, so one check after the loop covers both.
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(questions().empty());
}

TEST_F(ProposeCommand, FailsWithoutAReadyModel) {
  // With events stored, the command gets past the empty-graph refusal, and the failure tested here
  // is the missing model.
  addCurrentEvents();
  const CliResult result = runOnDb({"propose"});  // the sandbox's local model address refuses
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: No model is available. Start Ollama or add an API key in Settings.\n");
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
}

}  // namespace
}  // namespace drovi
