// Question intake on an engine over a temporary database: asking one question, the import
// from loopback stubs of the three prediction markets, and proposals by a scripted model.
#include "drovi/panel/question_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/fake_clock.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// In seconds, the unit of TimePoint, so that kNow + 30 * kDay is a moment thirty days later.
constexpr double kDay = 86'400;
// The engine fixture's present: 2023-11-14 22:13:20 UTC.
constexpr TimePoint kNow = 1'700'000'000.0;

// Gives each test an engine with a store, one local server that plays all three markets, and
// helpers that read back what an import left in the database and the log. Tests set the server's
// replies first, then import with the options from markets().
class QuestionIntakeTest : public test::EngineFixture {
 protected:
  // The trigger makes an insert fail inside SQLite itself, so tests can see how a real store error
  // travels: addQuestion lets it out, while the import and the proposals skip that question and go
  // on. It acts on inserts only, and LIKE ignores the case of ASCII letters.
  QuestionIntakeTest() {
    // A question whose text begins with "refused" cannot be stored.
    store().db().execute(
        "CREATE TRIGGER refuse_question BEFORE INSERT ON question WHEN NEW.text LIKE 'refused%' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }

  // One server can stand for three markets because their request paths differ. The options point
  // at the fixture's sleeper, so they must not outlive the fixture.
  PredictionMarkets::Options markets() {
    PredictionMarkets::Options o;
    o.polymarketAPI = o.manifoldAPI = o.kalshiAPI = server_.baseURL();
    o.http.sleeper = &sleeper_;
    return o;
  }

  // The replies of the three markets: every Polymarket tag and Manifold term gets the same
  // reply, so each market is read once.
  void serve(const JSONValue::Array& polymarketEvents, const JSONValue::Array& manifoldMarkets,
             const JSONValue::Array& kalshiEvents) {
    // Calling serve again replaces the earlier replies, which lets a test import twice with
    // changed prices. The first two markets answer with a bare array, whereas Kalshi's events sit
    // inside an object under "events".
    server_.on("GET", "/events", {StubReply::json(200, JSONValue(polymarketEvents).text())});
    server_.on("GET", "/v0/search-markets", {StubReply::json(200, JSONValue(manifoldMarkets).text())});
    server_.on("GET", "/trade-api/v2/events",
               {StubReply::json(200, JSONValue::object({{"events", JSONValue(kalshiEvents)}}).text())});
  }

  std::vector<Question> storedByID() {
    std::vector<Question> all = QuestionStore(store().db(), systemClock()).questions(std::nullopt, "", -1);
    // New rows get rising ids, so sorting by id gives the order of storing, and tests can address
    // questions by position.
    std::sort(all.begin(), all.end(), [](const Question& a, const Question& b) { return a.id < b.id; });
    return all;
  }

  // Whether every stored question has a vector.
  bool allEmbedded() {
    const auto vectors = QuestionStore(store().db(), systemClock()).questionEmbeddings(false);
    // An empty store passes this check too, so callers need to know from elsewhere that questions
    // were stored.
    for (const Question& q : storedByID()) {
      if (vectors.count(q.id) == 0) return false;
    }
    return true;
  }

  // The import's own log lines: its summary and the markets that failed.
  std::vector<std::string> intakeLog() {
    std::vector<std::string> lines;
    for (const std::string& line : logLines()) {
      for (const char* start : {"Prediction markets: ", "Polymarket", "Manifold", "Kalshi"}) {
        // Searching backwards from position 0 can only match at the very start, so a line that
        // merely mentions a market further on is left out.
        if (line.rfind(start, 0) == 0) {
          lines.push_back(line);
          // A line is taken once, at its first matching start.
          break;
        }
      }
    }
    return lines;
  }

  StubHttpServer server_;
  test::FakeSleeper sleeper_;
};

// The outcomes and their prices are strings that contain JSON arrays, not arrays themselves.
// Prices pair with outcomes by position, so a price of "0.42" belongs to "Yes". The second price
// stays at 0.5 whatever the first is, so the expected probability can only come from the "Yes"
// entry.
JSONValue polymarketEvent(const std::string& id, const std::string& price, const std::string& question) {
  return JSONValue::object(
      {{"slug", id + "-event"},
       {"markets", JSONValue::array({JSONValue::object({{"id", id},
                                                        {"question", question},
                                                        {"outcomes", R"(["Yes", "No"])"},
                                                        {"outcomePrices", "[\"" + price + "\", \"0.5\"]"}})})}});
}

// The probability is a plain JSON number here, unlike the quoted price of a Polymarket event.
JSONValue manifoldMarket(const std::string& id, double probability, const std::string& question) {
  return JSONValue::object(
      {{"id", id}, {"question", question}, {"probability", probability}, {"uniqueBettorCount", 100}});
}

// The market closes at noon thirty days after the engine's present, on 2023-12-14. The last price
// in dollars is read directly as the probability, so 0.6 is stored as 0.6.
JSONValue kalshiEvent(const std::string& ticker, double last, const std::string& title) {
  return JSONValue::object(
      {{"event_ticker", ticker + "-EV"},
       {"category", "Economics"},
       {"markets",
        JSONValue::array({JSONValue::object({{"ticker", ticker},
                                             {"title", title},
                                             {"close_time", TimeUtil::isoDay(kNow + 30 * kDay) + "T12:00:00Z"},
                                             {"last_price_dollars", last}})})}});
}

TEST_F(QuestionIntakeTest, AddQuestionStoresTheQuestionAndGivesItsID) {
  NewQuestion asked;
  asked.text = "Will the strait reopen by June?";
  asked.deadline = TimeUtil::parseDate("2024-06-30");
  asked.origin = "user";
  const std::int64_t first = addQuestion(engine(), asked);
  const std::optional<Question> stored = QuestionStore(store().db(), systemClock()).question(first);
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, asked.text);
  EXPECT_EQ(stored->deadline, asked.deadline);
  EXPECT_EQ(stored->origin, "user");
  EXPECT_EQ(stored->status, QuestionStatus::Open);

  // Without an external id the same text is a new question; with one, the held question.
  EXPECT_TRUE(allEmbedded());
  // The text alone does not identify a question: asking it twice makes two rows.
  EXPECT_NE(addQuestion(engine(), asked), first);
  NewQuestion imported = asked;
  imported.origin = "kalshi";
  // The external id is what makes a second call find the row of the first and return its id
  // instead of adding another.
  imported.externalID = "KX-1";
  const std::int64_t held = addQuestion(engine(), imported);
  EXPECT_EQ(addQuestion(engine(), imported), held);
}

// An asked text is stored as asked or refused whole: never cut, never with a character that
// splits or turns the line it is listed on.
TEST_F(QuestionIntakeTest, AnAskedTextTheStoreWouldNotKeepAsAskedIsRefused) {
  // The same message is expected for a text that is too long and for one with a forbidden
  // character.
  const std::string refusal = "A question's text takes any text of at most 4096 bytes without control characters";
  // 4092 letters and one four-byte character make exactly 4096 bytes but only 4093 characters.
  // Since one more byte is refused below, the limit must count bytes.
  const std::string longest = std::string(4096 - 4, 'a') + "\xF0\x9F\x8C\xA7";  // ends with a four-byte character
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  // The length is judged after the repair of ill-formed UTF-8: 4094 letters and a stray byte are
  // 4095 bytes, but a three-byte replacement character in its place makes 4097. The neighbours
  // U+2027, U+202F and U+206A mark the edges of the refused ranges. The C1 case is well-formed
  // UTF-8, so it is refused as a control character and not for its encoding.
  const std::vector<Case> cases = {
      {"4096 bytes", longest, true},
      {"4097 bytes", "b" + longest, false},
      {"120 KB", std::string(120 * 1024, 'a'), false},
      {"ill-formed UTF-8 that its repair makes too long", std::string(4094, 'a') + "\xE9", false},
      {"ill-formed UTF-8 that fits once repaired", "Will the caf\xE9 close?", true},
      {"line separator U+2028", "Will it rain?\u2028Yes", false},
      {"paragraph separator U+2029", "Will it rain?\u2029", false},
      {"embedding U+202A", "\u202AWill it rain?", false},
      {"override U+202E", "Will it \u202Erain?", false},
      {"isolate U+2066", "Will it \u2066rain?", false},
      {"isolate end U+2069", "Will it rain?\u2069", false},
      {"U+2027 before the range", "Will it\u2027rain?", true},
      {"U+202F between the ranges", "Will it\u202Frain?", true},
      {"U+206A after the range", "Will it\u206Arain?", true},
      {"line feed", "Will it rain?\nYes", false},
      {"tab", "Will it\train?", false},
      {"escape", "Will it \x1b[2Jrain?", false},
      {"C1 control", "Will it \xC2\x9Brain?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewQuestion asked;
    asked.text = c.text;
    asked.origin = "user";
    // The cases share one store and the accepted ones stay in it, so a refusal is checked against
    // the count before it, not against an empty store.
    const std::size_t before = storedByID().size();
    if (c.taken) {
      const std::int64_t id = addQuestion(engine(), asked);
      const std::optional<Question> stored = QuestionStore(store().db(), systemClock()).question(id);
      ASSERT_TRUE(stored);
      // Well-formed text must come back byte for byte; only ill-formed text may differ, and then
      // only by its repair.
      EXPECT_EQ(stored->text, text::isValidUTF8(c.text) ? c.text : text::repairUTF8(c.text));
    } else {
      // The catch gives access to the message, which EXPECT_THROW would not. An exception of
      // another type leaves the loop and fails the test.
      try {
        addQuestion(engine(), asked);
        ADD_FAILURE() << "taken";
      } catch (const QuestionTextError& error) {
        EXPECT_EQ(std::string(error.what()), refusal);
      }
      EXPECT_EQ(storedByID().size(), before);
    }
  }
}

// A single asked question has a caller waiting for its id, so the database error reaches that
// caller, unlike in an import, where one refused question must not stop the rest.
TEST_F(QuestionIntakeTest, AddQuestionPassesTheStoreErrorOn) {
  NewQuestion refused;
  refused.text = "refused";
  EXPECT_THROW(addQuestion(engine(), refused), SQLiteError);
  EXPECT_TRUE(storedByID().empty());
}

TEST_F(QuestionIntakeTest, ImportStoresTheThreeMarketsInOrderAndCountsNewQuestions) {
  serve({polymarketEvent("poly-1", "0.42", "Will the ceasefire hold?")},
        {manifoldMarket("mani-1", 0.3, "Will the election be delayed?")},
        {kalshiEvent("KX-1", 0.6, "Will rates be cut?")});
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 3);

  const std::vector<Question> stored = storedByID();
  ASSERT_EQ(stored.size(), 3u);
  // The Polymarket and Manifold replies carry no category, so "geopolitics" and "war" are supplied
  // by the import. "Economics" comes from the Kalshi event itself.
  struct Expected {
    const char* origin;
    const char* externalID;
    const char* category;
    double price;
  } expected[] = {{"polymarket", "poly-1", "geopolitics", 0.42},
                  {"manifold", "mani-1", "war", 0.3},
                  {"kalshi", "KX-1", "Economics", 0.6}};
  // The rows follow the order Polymarket, Manifold, Kalshi even though the importers run at the
  // same time, so storing must not depend on which market answers first.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].origin);
    EXPECT_EQ(stored[i].origin, expected[i].origin);
    EXPECT_EQ(stored[i].externalID, expected[i].externalID);
    EXPECT_EQ(stored[i].category, expected[i].category);
    EXPECT_EQ(stored[i].marketProb, expected[i].price);
    EXPECT_EQ(stored[i].status, QuestionStatus::Open);
    // The market's price is kept apart from the question's own probability, which stays empty
    // after an import.
    EXPECT_EQ(stored[i].prob, std::nullopt);
  }
  // Comparing the whole list also proves that no market logged a failure.
  EXPECT_EQ(intakeLog(), std::vector<std::string>{"Prediction markets: 3 open markets read, 3 new questions"});
  EXPECT_TRUE(allEmbedded());

  // Read again: nothing new, and the held questions take the new prices.
  serve({polymarketEvent("poly-1", "0.55", "Will the ceasefire hold?")},
        {manifoldMarket("mani-1", 0.35, "Will the election be delayed?")},
        {kalshiEvent("KX-1", 0.65, "Will rates be cut?")});
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 0);
  const std::vector<Question> again = storedByID();
  // Still three rows: the external ids match, so the second import updates prices and counts
  // nothing as new.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].marketProb, 0.55);
  EXPECT_EQ(again[1].marketProb, 0.35);
  EXPECT_EQ(again[2].marketProb, 0.65);
  // The log still holds the line of the first import, so only the last line is compared.
  EXPECT_EQ(intakeLog().back(), "Prediction markets: 3 open markets read, 0 new questions");
}

TEST_F(QuestionIntakeTest, ImportSkipsQuestionsTheStoreRefusesAndMarketsThatFail) {
  serve({polymarketEvent("poly-1", "0.42", "refused"), polymarketEvent("poly-2", "0.5", "Will the talks resume?")}, {},
        {kalshiEvent("KX-1", 0.6, "Will rates be cut?")});
  // Replaces the empty Manifold reply that serve has just set.
  server_.on("GET", "/v0/search-markets", {StubReply::json(404, R"({"error": "gone"})")});
  // Three markets are read, poly-1, poly-2 and KX-1, but the trigger refuses poly-1. The log
  // therefore says 3 read and 2 new, and the return value counts the new ones.
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 2);
  const std::vector<Question> stored = storedByID();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].externalID, "poly-2");
  EXPECT_EQ(stored[1].externalID, "KX-1");
  const std::vector<std::string> log = intakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Manifold failed: ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("404"), std::string::npos) << log[0];
  EXPECT_EQ(log[1], "Prediction markets: 3 open markets read, 2 new questions");
}

TEST_F(QuestionIntakeTest, SomeRequestsOfAMarketFailing) {
  serve({polymarketEvent("poly-1", "0.42", "Will the ceasefire hold?")}, {}, {});
  // A handler takes the place of the fixed reply so that the answer can depend on the query.
  server_.onRequest("GET", "/events", [](const StubRequest& request) {
    // The "&" ends the tag, so a longer tag that begins with "politics" would not match. The test
    // relies on tag_slug being the first parameter of the query.
    if (request.query.rfind("tag_slug=politics&", 0) == 0) return StubReply::json(404, R"({"error": "gone"})");
    return StubReply::json(200,
                           JSONValue::array({polymarketEvent("poly-1", "0.42", "Will the ceasefire hold?")}).text());
  });
  // One of five requests fails and the other four return the same market, which counts once. A
  // partial failure is logged but does not discard what the other requests brought.
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 1);
  const std::vector<std::string> log = intakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Polymarket: 1 of 5 requests failed: ", 0), 0u) << log[0];
  EXPECT_EQ(log[1], "Prediction markets: 1 open markets read, 1 new questions");
}

TEST_F(QuestionIntakeTest, AnImportWhereEveryMarketFailsIsAFailureAndStoresNothing) {
  server_.on("GET", "/events", {StubReply::json(404, "{}")});
  // A reply with status 200 that is not JSON counts as a failure just like an error status.
  server_.on("GET", "/v0/search-markets", {StubReply::html(200, "<html>down</html>")});
  server_.on("GET", "/trade-api/v2/events", {StubReply::json(403, "{}")});
  try {
    importMarketQuestions(engine(), markets());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no prediction market could be read");
  }
  const std::vector<std::string> log = intakeLog();
  // Exactly three lines, one for each market, mean that no summary is logged when the import fails
  // as a whole.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("Polymarket failed: ", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("Manifold failed: ", 0), 0u) << log[1];
  // The log names the host and quotes the body, which tells a maintainer what arrived in place of
  // JSON.
  EXPECT_NE(log[1].find("127.0.0.1 did not return JSON: <html>down</html>"), std::string::npos) << log[1];
  EXPECT_EQ(log[2].rfind("Kalshi failed: ", 0), 0u) << log[2];
  EXPECT_TRUE(storedByID().empty());
}

TEST_F(QuestionIntakeTest, AnImportThatReadsNothingSaysSo) {
  serve({}, {}, {});
  // Empty replies are successful reads, so the result is 0 and a summary line, not the exception
  // thrown when every market fails.
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 0);
  EXPECT_EQ(intakeLog(), std::vector<std::string>{"Prediction markets: 0 open markets read, 0 new questions"});
  EXPECT_TRUE(storedByID().empty());
}

TEST_F(QuestionIntakeTest, ImportComparesDeadlinesWithTheEnginesClock) {
  // The Kalshi market closes 30 days after the engine's (fake) present, long before today.
  serve({}, {}, {kalshiEvent("KX-1", 0.6, "Will rates be cut?")});
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 1);
}

TEST_F(QuestionIntakeTest, TheThreeImportersRunAtTheSameTime) {
  // The first request of each market waits until all three have arrived; importers run one
  // after another would never get there (the wait gives up after a safety limit instead).
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  bool together = false;
  std::map<std::string, int> seen;  // requests per path
  // Only the first request on each path waits. The third path to arrive sets the flag and wakes
  // the other two; wait_for releases the mutex meanwhile, without which no other handler could get
  // in. Later requests on a path pass straight through.
  const auto meetOnFirst = [&](const StubRequest& request) {
    std::unique_lock<std::mutex> guard(lock);
    if (seen[request.path]++ == 0) {
      if (++waiting == 3) together = true;
      arrived.notify_all();
      arrived.wait_for(guard, std::chrono::seconds(60), [&] { return together; });
    }
    return StubReply::json(200, "[]");
  };
  for (const char* path : {"/events", "/v0/search-markets", "/trade-api/v2/events"}) {
    server_.onRequest("GET", path, meetOnFirst);
  }
  // The bare empty array adds no questions, so the import ends normally with 0 and the flag alone
  // decides the test.
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 0);
  // The handlers write the flag from the server's side, so it is read under the same mutex.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_TRUE(together);
}

// ---- Proposals ----------------------------------------------------------------------------------

class ProposeQuestionsTest : public QuestionIntakeTest {
 protected:
  // Only the local server's provider is switched on, with a model, or nothing at all.
  void providers(bool ollamaReady) {
    // Starts from the default list so that the other providers are present but switched off. The
    // model is set in both cases, which leaves the enabled flag as the only difference between
    // providers(true) and providers(false).
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& c : list) {
      c.enabled = ollamaReady && c.id == "ollama";
      if (c.id == "ollama") c.model = c.cheapModel = "llama3.1:8b";
    }
    test::saveProviders(engine().registry(), list);
  }

  // The subkind decides whether an event can be proposed from: "current" ones reach the prompt,
  // "historical" ones do not.
  void addEvent(const std::string& title, const std::string& summary, double salience,
                const std::string& subkind = "current") {
    NodeStore(store().db(), systemClock())
        .upsert(NodeKind::Event, subkind, title, summary, "conflict", std::nullopt, std::nullopt, std::nullopt,
                salience);
  }

  // Fills the parsed value and the raw text from the same string, so the two agree whichever one
  // the code under test reads.
  static LLMResponse answerWith(const std::string& json) {
    LLMResponse response;
    response.json = JSONValue::parse(json);
    response.text = json;
    return response;
  }

  // Gives the LLMError that the proposal throws, or nothing when it succeeds, so tests assert on
  // the optional before using it.
  std::optional<LLMError> proposeError(std::int64_t count) {
    return llmErrorOf([&] { proposeQuestions(engine(), count); });
  }
};

TEST_F(ProposeQuestionsTest, StoresTheUsableQuestionsOfTheAnswer) {
  providers(true);
  // The less salient event is added first, so the order expected in the prompt cannot be mere
  // insertion order. The historical event has the highest salience of all and must still be
  // missing.
  addEvent("Talks stall in Geneva", "Both delegations left early.", 0.4);
  addEvent("Border clash", "Artillery exchanged overnight.", 0.9);
  addEvent("An old war", "Long past.", 1.0, "historical");
  NewQuestion held;
  held.text = "Will the ceasefire hold until May?";
  held.origin = "user";
  addQuestion(engine(), held);

  // Of the seven entries three are stored: the border question, the text of thirteen characters
  // and the repeat. The text of twelve characters is too short, 42 is not a string, the plain
  // string is not an object, and the trigger refuses the last.
  script_.answer(answerWith(R"({"questions": [
      {"text": "Will the border reopen by June?", "criteria": "Official crossing reopens.",
       "deadline": "2024-06-30", "category": "conflict"},
      {"text": "123456789012", "criteria": "", "deadline": "2024-06-30", "category": "conflict"},
      {"text": "1234567890123", "criteria": 5, "deadline": "when it happens", "category": null},
      {"text": "Will the ceasefire hold until May?", "criteria": "", "deadline": "", "category": "conflict"},
      {"text": 42},
      "Will a plain string count?",
      {"text": "refused by the store"}
  ]})"));
  EXPECT_EQ(proposeQuestions(engine(), 3), 3);

  const std::vector<Question> stored = storedByID();
  // The question held beforehand and the three new ones make four, with the held one at index 0.
  ASSERT_EQ(stored.size(), 4u);
  const Question& first = stored[1];
  EXPECT_EQ(first.text, "Will the border reopen by June?");
  EXPECT_EQ(first.criteria, "Official crossing reopens.");
  // An answer's deadline is read as an ISO day. Text that is no date, such as "when it happens",
  // leaves the deadline empty without costing the question its place.
  EXPECT_EQ(first.deadline, TimeUtil::parseIsoDay("2024-06-30"));
  EXPECT_EQ(first.category, "conflict");
  EXPECT_EQ(first.origin, "generated");
  EXPECT_EQ(first.externalID, "");
  EXPECT_EQ(first.externalURL, "");
  EXPECT_EQ(first.marketProb, std::nullopt);
  // Thirteen characters are enough; fields of other kinds and unreadable dates are left empty.
  EXPECT_EQ(stored[2].text, "1234567890123");
  EXPECT_EQ(stored[2].criteria, "");
  EXPECT_EQ(stored[2].deadline, std::nullopt);
  EXPECT_EQ(stored[2].category, "");
  // A repeat of a held question is stored again.
  EXPECT_EQ(stored[3].text, held.text);
  EXPECT_TRUE(allEmbedded());

  // The model of the reasoning task was asked, with the current events (most salient first)
  // and the questions held.
  const auto calls = script_.calls();
  // One call must serve the whole proposal; the fatal check also guards the access to calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, "llama3.1:8b");
  EXPECT_EQ(calls[0].request.purpose, "questions");
  const std::string& prompt = calls[0].request.prompt;
  EXPECT_NE(prompt.find("RECENT DEVELOPMENTS\n- Border clash: Artillery exchanged overnight.\n"
                        "- Talks stall in Geneva: Both delegations left early.\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("An old war"), std::string::npos);
  EXPECT_NE(prompt.find("(do not repeat these)\n- Will the ceasefire hold until May?\n"), std::string::npos);
  EXPECT_NE(prompt.find("Write 3 new questions"), std::string::npos);
  const std::vector<std::string> log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Asking Ollama (on this computer) (llama3.1:8b) to write 3 questions"),
            log.end());
}

TEST_F(ProposeQuestionsTest, AnAnswerWithoutAQuestionListAddsNothing) {
  providers(true);
  addEvent("Border clash", "Artillery exchanged overnight.", 0.9);
  // Each answer is valid JSON with a different flaw: a list that is a string, a missing key, an
  // array at the top, and an empty list. None of them is an error; each simply yields 0.
  for (const char* json : {R"({"questions": "none"})", R"({"items": []})", "[]", R"({"questions": []})"}) {
    SCOPED_TRACE(json);
    script_.answer(answerWith(json));
    EXPECT_EQ(proposeQuestions(engine(), 8), 0);
  }
  script_.answer(LLMResponse{});  // no structured answer at all
  EXPECT_EQ(proposeQuestions(engine(), 8), 0);
  EXPECT_TRUE(storedByID().empty());
}

TEST_F(ProposeQuestionsTest, FailsWithoutAModelOrCurrentEventsBeforeAskingAnything) {
  // An event is present here, so the missing model is the only possible cause of the failure.
  providers(false);
  addEvent("Border clash", "Artillery exchanged overnight.", 0.9);
  auto error = proposeError(8);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_EQ(std::string(error->what()), "No model is available. Start Ollama or add an API key in Settings.");

  // A provider, but only historical events.
  store().db().execute("UPDATE node SET subkind = 'historical' WHERE subkind = 'current'");
  providers(true);
  error = proposeError(8);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_EQ(std::string(error->what()), "There are no current events in the graph yet. Fetch and read signals first.");
  // Covers both attempts: each condition is checked before a model is called.
  EXPECT_TRUE(script_.calls().empty());
}

TEST_F(ProposeQuestionsTest, AFailedCallReachesTheCaller) {
  providers(true);
  addEvent("Border clash", "Artillery exchanged overnight.", 0.9);
  script_.fail(LLMError::failed("The local model is busy."));
  const auto error = proposeError(8);
  ASSERT_TRUE(error);
  // The provider's message arrives unchanged, neither wrapped nor turned into a result of 0 as an
  // unusable answer would be.
  EXPECT_EQ(std::string(error->what()), "The local model is busy.");
  EXPECT_TRUE(storedByID().empty());
}

}  // namespace
}  // namespace drovi
