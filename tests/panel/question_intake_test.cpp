// Question intake on an engine over a temporary database: asking one question, and the import
// from loopback stubs of the three prediction markets.
#include "drovi/panel/question_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

constexpr double kDay = 86'400;
// The engine fixture's present: 2023-11-14 22:13:20 UTC.
constexpr TimePoint kNow = 1'700'000'000.0;

class QuestionIntakeTest : public test::EngineFixture {
 protected:
  QuestionIntakeTest() {
    // A question whose text is "refused" cannot be stored.
    store().db().execute(
        "CREATE TRIGGER refuse_question BEFORE INSERT ON question WHEN NEW.text = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }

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
    server_.on("GET", "/events", {StubReply::json(200, JSONValue(polymarketEvents).text())});
    server_.on("GET", "/v0/search-markets", {StubReply::json(200, JSONValue(manifoldMarkets).text())});
    server_.on("GET", "/trade-api/v2/events",
               {StubReply::json(200, JSONValue::object({{"events", JSONValue(kalshiEvents)}}).text())});
  }

  std::vector<Question> storedByID() {
    std::vector<Question> all = store().questions(std::nullopt, "", -1);
    std::sort(all.begin(), all.end(), [](const Question& a, const Question& b) { return a.id < b.id; });
    return all;
  }

  std::vector<std::string> intakeLog() {
    std::vector<std::string> lines;
    for (const std::string& line : logLines()) {
      if (line.rfind("Prediction markets: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  StubHttpServer server_;
  test::FakeSleeper sleeper_;
};

JSONValue polymarketEvent(const std::string& id, const std::string& price, const std::string& question) {
  return JSONValue::object(
      {{"slug", id + "-event"},
       {"markets", JSONValue::array({JSONValue::object({{"id", id},
                                                        {"question", question},
                                                        {"outcomes", R"(["Yes", "No"])"},
                                                        {"outcomePrices", "[\"" + price + "\", \"0.5\"]"}})})}});
}

JSONValue manifoldMarket(const std::string& id, double probability, const std::string& question) {
  return JSONValue::object(
      {{"id", id}, {"question", question}, {"probability", probability}, {"uniqueBettorCount", 100}});
}

JSONValue kalshiEvent(const std::string& ticker, double last, const std::string& title) {
  return JSONValue::object(
      {{"event_ticker", ticker + "-EV"},
       {"category", "Economics"},
       {"markets", JSONValue::array({JSONValue::object(
                       {{"ticker", ticker},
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
  const std::optional<Question> stored = store().question(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, asked.text);
  EXPECT_EQ(stored->deadline, asked.deadline);
  EXPECT_EQ(stored->origin, "user");
  EXPECT_EQ(stored->status, QuestionStatus::Open);

  // Without an external id the same text is a new question; with one, the held question.
  EXPECT_NE(addQuestion(engine(), asked), first);
  NewQuestion imported = asked;
  imported.origin = "kalshi";
  imported.externalID = "KX-1";
  const std::int64_t held = addQuestion(engine(), imported);
  EXPECT_EQ(addQuestion(engine(), imported), held);
}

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
  struct Expected {
    const char* origin;
    const char* externalID;
    const char* category;
    double price;
  } expected[] = {{"polymarket", "poly-1", "geopolitics", 0.42},
                  {"manifold", "mani-1", "war", 0.3},
                  {"kalshi", "KX-1", "Economics", 0.6}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].origin);
    EXPECT_EQ(stored[i].origin, expected[i].origin);
    EXPECT_EQ(stored[i].externalID, expected[i].externalID);
    EXPECT_EQ(stored[i].category, expected[i].category);
    EXPECT_EQ(stored[i].marketProb, expected[i].price);
    EXPECT_EQ(stored[i].status, QuestionStatus::Open);
    EXPECT_EQ(stored[i].prob, std::nullopt);
  }
  EXPECT_EQ(intakeLog(), std::vector<std::string>{"Prediction markets: 3 open markets read, 3 new questions"});

  // Read again: nothing new, and the held questions take the new prices.
  serve({polymarketEvent("poly-1", "0.55", "Will the ceasefire hold?")},
        {manifoldMarket("mani-1", 0.35, "Will the election be delayed?")},
        {kalshiEvent("KX-1", 0.65, "Will rates be cut?")});
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 0);
  const std::vector<Question> again = storedByID();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].marketProb, 0.55);
  EXPECT_EQ(again[1].marketProb, 0.35);
  EXPECT_EQ(again[2].marketProb, 0.65);
  EXPECT_EQ(intakeLog().back(), "Prediction markets: 3 open markets read, 0 new questions");
}

TEST_F(QuestionIntakeTest, ImportSkipsQuestionsTheStoreRefusesAndMarketsThatFail) {
  serve({polymarketEvent("poly-1", "0.42", "refused"), polymarketEvent("poly-2", "0.5", "Will the talks resume?")},
        {}, {kalshiEvent("KX-1", 0.6, "Will rates be cut?")});
  server_.on("GET", "/v0/search-markets", {StubReply::json(404, R"({"error": "gone"})")});
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 2);
  const std::vector<Question> stored = storedByID();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].externalID, "poly-2");
  EXPECT_EQ(stored[1].externalID, "KX-1");
  EXPECT_EQ(intakeLog(), std::vector<std::string>{"Prediction markets: 3 open markets read, 2 new questions"});
}

TEST_F(QuestionIntakeTest, AnImportThatReadsNothingSaysSo) {
  serve({}, {}, {});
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
  EXPECT_EQ(importMarketQuestions(engine(), markets()), 0);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_TRUE(together);
}

}  // namespace
}  // namespace drovi
