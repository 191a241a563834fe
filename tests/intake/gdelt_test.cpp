// The GDELT gate on a fake clock against a loopback stub (spacing, refusals and their rests,
// the rate-limit page, the day's counters, callers waiting for one slot), and the article
// lists read into signals.
#include "drovi/intake/gdelt.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/platform/time.h"
#include "drovi/seed/seed_data.h"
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

// 2024-03-05 12:00:00 UTC.
constexpr TimePoint kNoon = 1'709'640'000;

// Sends the given status and body under a plain-text type, so a test can serve a page that is not
// JSON with an error status or with 200.
StubReply text(int status, std::string body) {
  StubReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = "text/plain";
  return reply;
}

// What `call` throws: the Resting error, or none.
template <class F>
std::optional<GDELTGate::Resting> restingOf(F&& call) {
  // Catches Resting alone. Any other exception leaves the helper and fails the test, so an empty
  // result means that the call really went through.
  try {
    call();
  } catch (const GDELTGate::Resting& resting) {
    return resting;
  }
  return std::nullopt;
}

// Runs `call` and returns the LLMError it throws (failing the test when it throws none).
template <class F>
std::optional<LLMError> llmErrorOf(F&& call) {
  // The failure below is recorded without stopping the test, so a caller still gets nullopt and
  // has to check it before reading the error.
  try {
    call();
  } catch (const LLMError& error) {
    return error;
  }
  ADD_FAILURE() << "no LLMError";
  return std::nullopt;
}

// A refusal must look the same to callers however it arrived: the rate-limit page comes with
// status 200 and is still reported as 429. A failed ASSERT_TRUE leaves only this helper, and the
// calling test runs on.
void expectSlowDown(const std::optional<LLMError>& error) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::Http);
  EXPECT_EQ(error->host(), "127.0.0.1");
  EXPECT_EQ(error->status(), 429);
  EXPECT_EQ(error->message(), "GDELT asked Drovi to slow down");
}

// Gives each test a gate setting of five minutes, a fake clock and a loopback server. The spacing
// belongs to the process and not to a gate, so the destructor puts back 0, which means the
// six-second minimum; otherwise one test's spacing would reach the next.
class GDELTGateTest : public ::testing::Test {
 protected:
  GDELTGateTest() { GDELTGate::use(5); }
  ~GDELTGateTest() override { GDELTGate::use(0); }

  // The options keep a pointer to the fixture's sleeper, so pauses taken through them cost no real
  // time. They must not outlive the fixture.
  HTTPOptions http() {
    HTTPOptions o;
    o.sleeper = &sleeper_;
    return o;
  }

  // `waitUpTo` is the longest sleep in seconds the caller accepts. When the slot is further away,
  // the gate throws Resting and sends nothing; 0 therefore means now or not at all.
  JSONValue ask(GDELTGate& gate, double waitUpTo = 60) { return gate.json(server_.url("/gdelt"), 40, waitUpTo); }

  // Declared before sleeper_, which takes its address. A sleep on sleeper_ moves this clock
  // forward, so after a wait the gate sees the slot as reached.
  FakeClock clock_{kNoon};
  FakeSleeper sleeper_{&clock_};
  StubHttpServer server_;
};

TEST(GDELTGateSpacing, UseSetsTheProcessWideSpacing) {
  // Minutes become seconds, and zero or a negative number falls back to six seconds: -3 gives 6,
  // while 1 gives 60.
  const std::pair<long long, double> cases[] = {{0, 6}, {-3, 6}, {1, 60}, {5, 300}};
  for (const auto& [minutes, seconds] : cases) {
    GDELTGate::use(minutes);
    EXPECT_EQ(GDELTGate::spacing(), seconds) << minutes;
  }
  // There is no fixture here to restore the process-wide value.
  GDELTGate::use(0);
}

// A fresh gate (as in every new process) may send at once.
TEST_F(GDELTGateTest, AFreshGateSendsAtOnce) {
  GDELTGate gate(clock_, sleeper_, http());
  // The first slot is the present moment, not one spacing later.
  EXPECT_EQ(gate.nextSlot(), kNoon);
  const GDELTGate::Status fresh = gate.current();
  EXPECT_EQ(fresh.day, "2024-03-05");
  EXPECT_EQ(fresh.summary(kNoon), "Not asked yet today");

  server_.on("GET", "/gdelt", {StubReply::json(200, "{\"ok\":true}")});
  EXPECT_EQ(ask(gate, 0), JSONValue::object({{"ok", true}}));
  EXPECT_TRUE(sleeper_.sleeps().empty());
  const GDELTGate::Status status = gate.current();
  EXPECT_EQ(status.answered, 1);
  EXPECT_EQ(status.lastAnswer, kNoon);
  EXPECT_EQ(status.summary(kNoon), "Working");
}

TEST_F(GDELTGateTest, RequestsAreSpacedFromTheEndOfTheLast) {
  GDELTGate gate(clock_, sleeper_, http());
  // While the request is in flight, the next slot is a spacing away from now.
  std::optional<TimePoint> slotInFlight;
  // The handler runs while ask() is still waiting for its reply. nextSlot() therefore has to
  // return without waiting for the request to end, or the two would block each other.
  server_.onRequest("GET", "/gdelt", [&](const StubRequest&) {
    slotInFlight = gate.nextSlot();
    return StubReply::json(200, "[]");
  });
  ask(gate);
  EXPECT_EQ(slotInFlight, kNoon + 300);
  // The fake clock stood still during the request, so the slot counted from its end is the same as
  // the one seen in flight.
  EXPECT_EQ(gate.nextSlot(), kNoon + 300);

  // Within the wait: the caller sleeps until the slot, then sends.
  clock_.set(kNoon + 250);
  // The slot at noon + 300 is 50 seconds away, which is within the 60 allowed.
  ask(gate, 60);
  EXPECT_EQ(sleeper_.sleeps(), std::vector<double>{50});
  EXPECT_EQ(server_.requestCount(), 2u);

  // Beyond the wait: it fails at once and sends nothing.
  const std::optional<GDELTGate::Resting> resting = restingOf([&] { ask(gate, 60); });
  ASSERT_TRUE(resting);
  EXPECT_FALSE(resting->refused());
  EXPECT_EQ(resting->until(), kNoon + 600);
  EXPECT_EQ(std::string(resting->what()), "GDELT's next slot is at " + dates::shortTime(kNoon + 600));
  EXPECT_EQ(server_.requestCount(), 2u);
  // A caller turned away by the gate itself does not enter the counters.
  EXPECT_EQ(gate.current().answered, 2);

  // With the shortest spacing the request after the next waits six seconds.
  GDELTGate::use(0);
  clock_.set(kNoon + 600);
  sleeper_.clear();
  // The clock stands exactly on the slot set under the old spacing, so this request goes out
  // without a sleep. The one after it is spaced by the new six seconds.
  ask(gate, 0);
  ask(gate, 60);
  EXPECT_EQ(sleeper_.sleeps(), std::vector<double>{6});
}

TEST_F(GDELTGateTest, RefusalsRestLongerInARowUntilAnAnswer) {
  GDELTGate::use(0);  // six seconds, shorter than every rest
  GDELTGate gate(clock_, sleeper_, http());
  // The handler reads this flag by reference at each request, so the test can switch the service
  // between refusing and answering.
  bool refuse = true;
  server_.onRequest("GET", "/gdelt", [&](const StubRequest&) {
    return refuse ? text(429, "Too Many Requests") : StubReply::json(200, "{}");
  });
  // The rest for each refusal in a row, in seconds. The sixth entry repeats the fifth to show that
  // the rest stops growing at half an hour.
  const double ladder[] = {30, 120, 300, 900, 1800, 1800};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("refusal " + std::to_string(i + 1));
    const TimePoint now = clock_.now();
    // Passes with a wait of 0 because each round starts exactly when the previous rest ends: the
    // end of a rest already counts as open.
    expectSlowDown(llmErrorOf([&] { ask(gate, 0); }));
    const GDELTGate::Status status = gate.current();
    EXPECT_EQ(status.refused, i + 1);
    EXPECT_EQ(status.refusalsInARow, i + 1);
    EXPECT_EQ(status.lastRefusal, now);
    EXPECT_EQ(status.lastProblem, "HTTP 429: Too Many Requests");
    EXPECT_EQ(status.resting, now + ladder[i]);
    EXPECT_EQ(gate.nextSlot(), now + ladder[i]);
    // A caller that will not wait out the rest fails at once, without a request.
    const size_t sent = server_.requestCount();
    // One second short of the rest, the largest whole-second wait that must still be turned away.
    const std::optional<GDELTGate::Resting> resting = restingOf([&] { ask(gate, ladder[i] - 1); });
    ASSERT_TRUE(resting);
    EXPECT_TRUE(resting->refused());
    EXPECT_EQ(resting->until(), now + ladder[i]);
    EXPECT_EQ(std::string(resting->what()),
              "GDELT asked Drovi to slow down; resting until " + dates::shortTime(now + ladder[i]));
    EXPECT_EQ(server_.requestCount(), sent);
    // Moves to the end of the rest without an answer in between, so the streak goes on. The first
    // refusal at noon rests until noon + 30, and the second, sent then, rests until noon + 150.
    clock_.set(now + ladder[i]);
  }

  // A caller whose wait covers the rest sleeps through it; one answer clears streak and rest.
  refuse = false;
  // The loop left the clock at the end of the last rest. Going back 100 seconds makes the
  // remaining rest equal to the wait below, so the limit itself is shown to be included.
  clock_.advance(-100);
  sleeper_.clear();
  ask(gate, 100);
  EXPECT_EQ(sleeper_.sleeps(), std::vector<double>{100});
  GDELTGate::Status status = gate.current();
  EXPECT_EQ(status.answered, 1);
  EXPECT_EQ(status.refusalsInARow, 0);
  EXPECT_EQ(status.resting, std::nullopt);
  // The day's total stays after an answer; only the streak and the rest are cleared.
  EXPECT_EQ(status.refused, 6);

  // The next refusal starts the ladder again.
  refuse = true;
  // Well past the six-second spacing after the last answer, so the wait of 0 still gets a slot.
  clock_.advance(300);
  const TimePoint now = clock_.now();
  expectSlowDown(llmErrorOf([&] { ask(gate, 0); }));
  // Back to the first step of 30 seconds, although the refusal before the answer had earned 1800.
  EXPECT_EQ(gate.current().resting, now + 30);
}

TEST_F(GDELTGateTest, TheRateLimitPageIsARefusalWithinItsFirst200Bytes) {
  // "limit requests" has 14 characters, so 186 dots before it make it end at byte 200. One more
  // dot pushes its last letter outside the part that is searched.
  const std::string filler186(186, '.');
  struct Case {
    const char* name;
    std::string body;
    bool refusal;
  } cases[] = {
      {"the page", "Please limit requests to one every 5 seconds.", true},
      {"in capitals, inside markup", "<html><body><p>LIMIT REQUESTS, please</p></body></html>", true},
      {"ending at byte 200", filler186 + "limit requests", true},
      {"ending at byte 201", filler186 + ".limit requests", false},
      {"other text", "<html><body>Server busy</body></html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own gate: the clock stays at noon, so a shared gate would still be
    // closed after the first request, and its counters would add up.
    GDELTGate gate(clock_, sleeper_, http());
    server_.on("GET", "/gdelt", {text(200, c.body)});
    std::optional<LLMError> error;
    std::string notJSON;
    // The two outcomes have different types: a refusal is an LLMError, while other text that is
    // not JSON is an OutsideDocumentError. Anything else escapes and fails the test.
    try {
      ask(gate, 0);
      ADD_FAILURE() << "no error";
    } catch (const LLMError& e) {
      error = e;
    } catch (const OutsideDocumentError& e) {
      notJSON = e.what();
    }
    const GDELTGate::Status status = gate.current();
    // The later of spacing and rest decides. Here the five-minute spacing outlasts the 30-second
    // rest, so both kinds of case give the same slot.
    EXPECT_EQ(gate.nextSlot(), kNoon + 300);
    if (c.refusal) {
      expectSlowDown(error);
      EXPECT_EQ(status.resting, kNoon + 30);
      EXPECT_EQ(status.refused, 1);
      // One request goes into one counter: a refusal is not also a failure.
      EXPECT_EQ(status.failed, 0);
      EXPECT_EQ(status.lastProblem, "rate limit page");
    } else {
      // The service's page, not a model's answer.
      EXPECT_FALSE(error);
      // The error quotes up to 120 characters of the page and the status line up to 80. The
      // 201-byte body is cut in both; the short page appears whole.
      EXPECT_EQ(notJSON, "GDELT did not return JSON: " + c.body.substr(0, 120));
      EXPECT_EQ(status.refused, 0);
      EXPECT_EQ(status.failed, 1);
      EXPECT_EQ(status.lastProblem, "not JSON: " + c.body.substr(0, 80));
      EXPECT_EQ(status.resting, std::nullopt);
    }
  }
}

TEST_F(GDELTGateTest, OtherFailuresPassThroughAndAreCounted) {
  GDELTGate gate(clock_, sleeper_, http());
  server_.on("GET", "/gdelt", {text(500, "Internal trouble")});
  const std::optional<LLMError> error = llmErrorOf([&] { ask(gate, 0); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::Http);
  EXPECT_EQ(error->status(), 500);
  // A retry inside the HTTP helper would send requests that the gate had not spaced.
  EXPECT_EQ(server_.requestCount(), 1u) << "no retries";
  GDELTGate::Status status = gate.current();
  EXPECT_EQ(status.failed, 1);
  EXPECT_EQ(status.lastProblem, error->what());
  // A failed request uses up its slot like an answered one.
  EXPECT_EQ(gate.nextSlot(), kNoon + 300);

  // A broken connection is a transport error, counted the same way; the gate opens again.
  clock_.advance(300);
  server_.on("GET", "/gdelt", {StubReply::drop()});
  try {
    ask(gate, 0);
    ADD_FAILURE() << "a dropped connection was accepted";
  } catch (const TransportError& transport) {
    status = gate.current();
    EXPECT_EQ(status.failed, 2);
    EXPECT_EQ(status.lastProblem, transport.what());
  }
  EXPECT_EQ(gate.nextSlot(), kNoon + 600);
  // Failures alone do not change the summary: with requests made today and no refusals in a row,
  // it still reads as working.
  EXPECT_EQ(status.summary(clock_.now()), "Working");
}

TEST_F(GDELTGateTest, TheDayRollsAtMidnightUTCButARestCarriesOver) {
  GDELTGate::use(0);
  const TimePoint lateEvening = kNoon + 12 * 3600 - 60;  // 23:59:00
  clock_.set(lateEvening);
  GDELTGate gate(clock_, sleeper_, http());
  // The replies are served in this order, first an answer and then a refusal.
  server_.on("GET", "/gdelt", {StubReply::json(200, "{}"), text(429, "Slow down")});
  ask(gate, 0);
  // Past the six-second spacing, so the request is sent. Its refusal at 23:59:50 starts a
  // 30-second rest that ends at 00:00:20, in the next day.
  clock_.set(lateEvening + 50);  // 23:59:50
  expectSlowDown(llmErrorOf([&] { ask(gate, 0); }));
  GDELTGate::Status before = gate.current();
  EXPECT_EQ(before.answered, 1);
  EXPECT_EQ(before.refused, 1);
  EXPECT_EQ(before.day, "2024-03-05");

  clock_.set(lateEvening + 70);  // 00:00:10, ten seconds before the rest ends
  // Reading the status is enough to roll the day; no request is needed. Counters and the last
  // problem start afresh, while the rest, the streak and the two times carry over.
  const GDELTGate::Status after = gate.current();
  EXPECT_EQ(after.day, "2024-03-06");
  EXPECT_EQ(after.answered, 0);
  EXPECT_EQ(after.refused, 0);
  EXPECT_EQ(after.failed, 0);
  EXPECT_EQ(after.lastProblem, "");
  EXPECT_EQ(after.resting, lateEvening + 80);
  EXPECT_EQ(after.refusalsInARow, 1);
  EXPECT_EQ(after.lastAnswer, lateEvening);
  EXPECT_EQ(after.lastRefusal, lateEvening + 50);
  EXPECT_EQ(after.summary(clock_.now()),
            "Resting until " + dates::shortTime(lateEvening + 80) + " after 1 refusal in a row");
}

TEST(GDELTGateStatus, SummaryTexts) {
  const auto status = [](int answered, int refused, int failed, int inARow, std::optional<TimePoint> resting) {
    GDELTGate::Status s;
    s.answered = answered;
    s.refused = refused;
    s.failed = failed;
    s.refusalsInARow = inARow;
    s.resting = resting;
    return s;
  };
  // The checks have an order. A rest still ahead wins, then a day without requests, then a streak
  // of refusals. So a streak of 2 whose rest ended a second ago reads as not asked yet when the
  // day's counters are 0, and a rest that ends exactly now is already over.
  const struct {
    GDELTGate::Status status;
    std::string expected;
  } cases[] = {
      {status(0, 1, 0, 1, kNoon + 30), "Resting until " + dates::shortTime(kNoon + 30) + " after 1 refusal in a row"},
      {status(0, 2, 0, 2, kNoon + 120),
       "Resting until " + dates::shortTime(kNoon + 120) + " after 2 refusals in a row"},
      {status(0, 0, 0, 3, kNoon + 300),
       "Resting until " + dates::shortTime(kNoon + 300) + " after 3 refusals in a row"},
      {status(0, 0, 0, 0, std::nullopt), "Not asked yet today"},
      {status(0, 0, 0, 2, kNoon - 1), "Not asked yet today"},
      {status(4, 1, 0, 1, kNoon), "Refused last time; will try again"},
      {status(4, 0, 2, 0, std::nullopt), "Working"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.summary(kNoon), c.expected);
}

// Holds every caller that sleeps until released; later sleeps pass at once.
class HoldingSleeper final : public Sleeper {
 public:
  // Ignores the duration and leaves the clock alone; the test moves the clock itself before it
  // releases the callers.
  void sleep(double) override {
    std::unique_lock lock(mutex_);
    if (!holding_) return;
    ++waiting_;
    // The one condition variable serves both the sleepers and the test thread waiting for them, so
    // every waiter is woken and checks its own condition.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }
  // The count only grows, so this also returns when the callers went to sleep before it was
  // called.
  void waitForSleepers(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = true;
  int waiting_ = 0;
};

// Two callers asleep for the same slot wake together; only one of them may send.
TEST_F(GDELTGateTest, TwoCallersWaitingForOneSlotNeverSendTogether) {
  HoldingSleeper holding;
  GDELTGate gate(clock_, holding, http());
  server_.on("GET", "/gdelt", {StubReply::json(200, "{}")});
  // A fresh gate sends without sleeping. A sleep here would never end, since nothing has released
  // the sleeper yet.
  ask(gate, 0);  // the slot after this one is at noon + 300
  clock_.set(kNoon + 250);

  std::mutex mutex;
  int answered = 0;
  std::vector<GDELTGate::Resting> refused;
  const auto caller = [&] {
    try {
      // Called without the mutex. Holding it here would keep the second caller from going to
      // sleep, and waitForSleepers(2) would never return.
      ask(gate, 60);
      std::lock_guard lock(mutex);
      ++answered;
    } catch (const GDELTGate::Resting& resting) {
      std::lock_guard lock(mutex);
      refused.push_back(resting);
    }
  };
  std::thread first(caller), second(caller);
  // The clock may move only after both callers are asleep. If it moved earlier, a caller could
  // find the slot open and never sleep, and this wait would hang.
  holding.waitForSleepers(2);
  clock_.set(kNoon + 300);
  holding.release();
  first.join();
  second.join();

  // The opening request plus one of the two callers.
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(answered, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].refused());
  // The other caller found the request in flight or the next slot beyond its wait.
  EXPECT_GT(refused[0].until(), kNoon + 310);
  EXPECT_EQ(gate.current().answered, 2);
}

// ---- Articles --------------------------------------------------------------------------------

class GDELTFetchTest : public GDELTGateTest {
 protected:
  // The trailing slash must be dropped when the address is built, or the stub would not see the
  // path it expects.
  GDELTFetchTest() { env_.set("DROVI_GDELT_URL", server_.baseURL() + "/"); }
  test::EnvGuard env_;
};

TEST_F(GDELTFetchTest, ArticlesBecomeSignalsInTheServicesOrder) {
  GDELTGate gate(clock_, sleeper_, http());
  // Three entries give no signal: the one without an address, the one whose title is a number and
  // the plain string. A title holding nothing but markup is still a title, and its signal has an
  // empty one.
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, R"({"articles": [
    {"url": "https://example.com/a", "title": "Fish &amp; chips", "domain": "example.com",
     "sourcecountry": "France", "seendate": "20240305T101500Z"},
    {"url": "https://example.net/b", "title": "No domain", "sourcecountry": "Chile", "seendate": "2024-03-05"},
    {"url": "https://example.org/c", "title": "Empty country", "domain": "example.org", "sourcecountry": "",
     "seendate": 20240305},
    {"title": "No address", "domain": "example.org"},
    {"url": "https://example.org/d", "title": 42},
    "not an article",
    {"url": "https://example.org/e", "title": "<b></b>", "domain": 7}
  ]})")});
  const std::vector<NewSignal> signals =
      GDELT::fetch("GDELT: Unrest", "(protest OR riot) sourcelang:english", 40, gate);

  const std::vector<StubRequest> requests = server_.requestsTo("GET", "/api/v2/doc/doc");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query,
            "query=%28protest%20OR%20riot%29%20sourcelang%3Aenglish&mode=artlist&format=json&maxrecords=40"
            "&timespan=24h&sort=hybridrel");

  // The source is the domain with the country in brackets. A missing or non-text domain becomes
  // "GDELT", and an empty country leaves no brackets. Only the compact date form is read:
  // 20240305T101500Z is 10:15 UTC, 6300 seconds before noon.
  const struct {
    const char* url;
    const char* sourceName;
    const char* title;
    std::optional<TimePoint> publishedAt;
  } expected[] = {
      {"https://example.com/a", "example.com (France)", "Fish & chips", 1'709'633'700},
      {"https://example.net/b", "GDELT (Chile)", "No domain", std::nullopt},
      {"https://example.org/c", "example.org", "Empty country", std::nullopt},
      {"https://example.org/e", "GDELT", "", std::nullopt},
  };
  ASSERT_EQ(signals.size(), std::size(expected));
  for (size_t i = 0; i < signals.size(); ++i) {
    SCOPED_TRACE(expected[i].url);
    EXPECT_EQ(signals[i].sourceKind, "gdelt");
    EXPECT_EQ(signals[i].sourceName, expected[i].sourceName);
    EXPECT_EQ(signals[i].url, expected[i].url);
    EXPECT_EQ(signals[i].title, expected[i].title);
    EXPECT_EQ(signals[i].body, "Found by GDELT query: GDELT: Unrest");
    EXPECT_EQ(signals[i].publishedAt, expected[i].publishedAt);
  }
}

TEST_F(GDELTFetchTest, AnswersWithoutAnArticleListGiveNoSignals) {
  GDELTGate::use(0);
  GDELTGate gate(clock_, sleeper_, http());
  int asked = 0;
  for (const char* answer : {"{}", R"({"articles": {}})", R"({"articles": null})", "[1, 2]", "\"text\"", "7"}) {
    SCOPED_TRACE(answer);
    // From the second answer on, the fetch first has to wait for its slot; the fake sleeper moves
    // the clock, so no real time passes.
    server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, answer)});
    EXPECT_TRUE(GDELT::fetch("GDELT: Unrest", "coup", 40, gate).empty());
    // Valid JSON of the wrong shape still counts as an answer, not as a failure.
    EXPECT_EQ(gate.current().answered, ++asked);
  }
}

TEST(GDELTQueries, TheFiveDefaultQueriesAreTheSeedsGDELTSources) {
  const std::vector<GDELTQuery>& queries = GDELT::defaultQueries();
  const char* names[] = {"Conflict and force", "Economic statecraft", "Unrest", "Money and credit",
                         "Power and succession"};
  ASSERT_EQ(queries.size(), std::size(names));
  std::vector<SeedSource> seeded;
  // Keeps the order of the seed list, since the loop below compares it with the queries position
  // by position.
  for (const SeedSource& source : seedSources()) {
    if (source.kind == "gdelt") seeded.push_back(source);
  }
  ASSERT_EQ(seeded.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i].name, names[i]);
    EXPECT_EQ(seeded[i].name, "GDELT: " + queries[i].name);
    EXPECT_EQ(seeded[i].url, "gdelt:" + queries[i].query);
    EXPECT_FALSE(seeded[i].enabled);
    // The brackets keep the OR terms together, so the language filter applies to the whole group.
    EXPECT_TRUE(queries[i].query.starts_with("(")) << queries[i].query;
    EXPECT_TRUE(queries[i].query.ends_with(") sourcelang:english")) << queries[i].query;
  }
  EXPECT_EQ(queries[2].query, "(protest OR riot OR \"general strike\" OR coup) sourcelang:english");
}

TEST(GDELTAddress, ComesFromTheEnvironment) {
  test::EnvGuard env;
  env.unset("DROVI_GDELT_URL");
  EXPECT_EQ(GDELT::baseURL(), "https://api.gdeltproject.org");
  // An empty value counts as unset and gives the default address.
  env.set("DROVI_GDELT_URL", "");
  EXPECT_EQ(GDELT::baseURL(), "https://api.gdeltproject.org");
  // Every slash at the end goes, not just one, while the path before it stays.
  env.set("DROVI_GDELT_URL", "http://127.0.0.1:9/base//");
  EXPECT_EQ(GDELT::baseURL(), "http://127.0.0.1:9/base");
}

}  // namespace
}  // namespace drovi
