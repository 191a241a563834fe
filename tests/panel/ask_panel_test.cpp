// The asking step of a panel run: cloud members at once in completion order, local members
// afterwards one at a time, failures as results; and the round-one requests.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/estimation/question_search.h"
#include "drovi/net/http.h"
#include "drovi/panel/panel_run.h"
#include "drovi/panel/prompts.h"
#include "panel/panel_run_fixture.h"

namespace drovi {
namespace {

using test::PanelRunFixture;

// Fulfils its promise when the thread that made it ends. askPanel hands a cloud member's
// result in before that member's thread ends, so a member that waits for this signal from
// another member's thread finishes after that member's result is in: the completion order
// is set by the test, not by timing.
struct ThreadEndSignal {
  explicit ThreadEndSignal(std::promise<void>* promise) : ended(promise) {}
  ThreadEndSignal(const ThreadEndSignal&) = delete;
  ThreadEndSignal& operator=(const ThreadEndSignal&) = delete;
  ~ThreadEndSignal() { ended->set_value(); }
  std::promise<void>* ended;
};
thread_local std::optional<ThreadEndSignal> threadEnd;

std::vector<std::string> memberIDs(const std::vector<MemberResult>& results) {
  std::vector<std::string> ids;
  for (const MemberResult& r : results) ids.push_back(r.provider.id);
  return ids;
}

LLMRequest plainRequest() {
  LLMRequest r;
  r.prompt = "question";
  r.purpose = "forecast";
  return r;
}

class AskPanelTest : public PanelRunFixture {};

TEST_F(AskPanelTest, CloudMembersTogetherInCompletionOrderThenLocalMembersOneByOne) {
  const ProviderConfig slow = cloudMember("slow", "Slow cloud");
  const ProviderConfig fast = cloudMember("fast", "Fast cloud");
  const ProviderConfig ollama = localMember("ollama-box", "Ollama");
  ProviderConfig lan = cloudMember("lan", "LAN server");
  lan.baseURL = "http://192.168.1.20:8080/v1";  // OpenAI-compatible, but on the own network

  // Both cloud calls meet at the latch: a step that asked them one after the other would
  // never get past it.
  std::latch bothInFlight(2);
  std::promise<void> fastEnded;
  std::shared_future<void> fastIn = fastEnded.get_future().share();
  std::atomic<int> cloudDone{0};
  std::atomic<bool> ollamaDone{false};
  script("slow").respond([&](const LLMRequest&, const std::string&) {
    bothInFlight.arrive_and_wait();
    fastIn.wait();
    ++cloudDone;
    return forecastAnswer(0.2);
  });
  script("fast").respond([&](const LLMRequest&, const std::string&) {
    bothInFlight.arrive_and_wait();
    threadEnd.emplace(&fastEnded);
    ++cloudDone;
    return forecastAnswer(0.3);
  });
  script("ollama-box").respond([&](const LLMRequest&, const std::string&) {
    EXPECT_EQ(cloudDone.load(), 2) << "a local call started before the cloud calls returned";
    ollamaDone = true;
    return forecastAnswer(0.4);
  });
  script("lan").respond([&](const LLMRequest&, const std::string&) {
    EXPECT_TRUE(ollamaDone.load()) << "two local calls ran at once";
    return forecastAnswer(0.5);
  });

  // Request order: local members are interleaved with cloud ones.
  const std::vector<MemberRequest> requests = {
      {ollama, plainRequest()}, {slow, plainRequest()}, {lan, plainRequest()}, {fast, plainRequest()}};
  const std::vector<MemberResult> results = askPanel(engine(), requests);

  EXPECT_EQ(memberIDs(results), (std::vector<std::string>{"fast", "slow", "ollama-box", "lan"}));
  for (const MemberResult& r : results) {
    ASSERT_TRUE(std::holds_alternative<LLMResponse>(r.outcome)) << r.provider.id;
  }
  EXPECT_DOUBLE_EQ((*std::get<LLMResponse>(results[0].outcome).json)["probability"].doubleValue().value(), 0.3);
  // Each member was asked for its main model.
  EXPECT_EQ(script("slow").models(), (std::vector<std::string>{"slow-model"}));
  EXPECT_EQ(script("ollama-box").models(), (std::vector<std::string>{"llama-local"}));
}

TEST_F(AskPanelTest, EveryFailedCallIsThatMembersResult) {
  const ProviderConfig http = cloudMember("http", "Broken");
  const ProviderConfig unreached = cloudMember("unreached", "Unreached");
  const ProviderConfig fine = cloudMember("fine", "Fine");
  const ProviderConfig local = localMember("local", "Local");
  script("http").fail(LLMError::http("api.example.com", 500, "boom"));
  script("unreached")
      .fail(std::make_exception_ptr(
          TransportError(TransportError::Kind::cannotConnect, "api.example.com", "Connection refused")));
  script("fine").answer(forecastAnswer(0.6));
  script("local").fail(LLMError::failed("nothing is answering"));

  const std::vector<MemberResult> results = askPanel(
      engine(), {{http, plainRequest()}, {unreached, plainRequest()}, {fine, plainRequest()}, {local, plainRequest()}});
  ASSERT_EQ(results.size(), 4u);
  int failures = 0;
  for (const MemberResult& r : results) {
    if (std::holds_alternative<std::exception_ptr>(r.outcome)) ++failures;
  }
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(results.back().provider.id, "local");
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(results.back().outcome));
  } catch (const LLMError& error) {
    EXPECT_EQ(std::string(error.what()), "nothing is answering");
  }
}

// An error that is no failure of a member's model (a fault of the program) is not read as one
// member's bad luck: it ends the asking.
TEST_F(AskPanelTest, AnErrorThatIsNoFailedCallIsThrown) {
  const ProviderConfig odd = cloudMember("odd", "Odd");
  const ProviderConfig fine = cloudMember("fine", "Fine");
  script("odd").fail(std::make_exception_ptr(std::logic_error("not a model error")));
  script("fine").answer(forecastAnswer(0.6));
  EXPECT_THROW(askPanel(engine(), {{odd, plainRequest()}, {fine, plainRequest()}}), std::logic_error);
}

TEST_F(AskPanelTest, NoRequestsNoResults) { EXPECT_TRUE(askPanel(engine(), {}).empty()); }

TEST_F(AskPanelTest, RoundOneRequestsCarryTheSeatsSliceEffortAndSearchVariant) {
  Question q;
  q.id = 3;
  q.text = "Will the strait close before July?";
  q.origin = "user";
  q.marketProb = 0.42;
  const std::string filler = " with enough words to pass the sixty character floor of a slice\n";
  const std::string dossier = "KEY FACTS, CHECKED BY SEARCH\n- shared fact" + filler + "\n" +
                              "HISTORICAL ANALOGUES\n- the 1984 tanker war" + filler + "\n" +
                              "RECENT DEVELOPMENTS (newest first)\n- navy drills this week" + filler;
  EngineSettings settings;
  settings.forecastEffort = Effort::Medium;
  settings.showMarketToModels = true;
  const ProviderConfig historian = memberOfKind("claude-h", ProviderKind::claude);
  const ProviderConfig analyst = memberOfKind("claude-a", ProviderKind::claude);
  const ProviderConfig grok = memberOfKind("grok-m", ProviderKind::grok);
  const ProviderConfig plain = cloudMember("plain", "Plain");
  const std::vector<ProviderConfig> members = {historian, analyst, grok, plain};
  const std::vector<Seat> seats = {Seat::Historian, Seat::Analyst, Seat::Markets, Seat::Psychologist};

  const auto requests = roundOneRequests(q, dossier, members, seats, true, settings, clock_);
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].provider, members[i]);
    EXPECT_EQ(requests[i].request.effort, Effort::Medium);
    EXPECT_EQ(requests[i].request.purpose, "forecast");
  }
  // The historian sees its slice and never the search variant, even on a searching kind.
  const LLMRequest& h = requests[0].request;
  EXPECT_NE(h.prompt.find("tanker war"), std::string::npos);
  EXPECT_EQ(h.prompt.find("navy drills"), std::string::npos);
  EXPECT_EQ(h.search, SearchMode::None);
  EXPECT_EQ(h.prompt.find("BEFORE YOU ANSWER"), std::string::npos);
  // The analyst's slice leaves the analogues out; its kind searches the web.
  const LLMRequest& a = requests[1].request;
  EXPECT_EQ(a.prompt.find("tanker war"), std::string::npos);
  EXPECT_NE(a.prompt.find("navy drills"), std::string::npos);
  EXPECT_EQ(a.search, SearchMode::Web);
  EXPECT_EQ(a.searchFrom, kNow - 30 * 86'400.0);
  EXPECT_NE(a.prompt.find("\n\nBEFORE YOU ANSWER\nSearch for the latest"), std::string::npos);
  // Grok searches X too.
  EXPECT_EQ(requests[2].request.search, SearchMode::WebAndX);
  // An OpenAI-compatible member cannot search: the plain request.
  const LLMRequest& p = requests[3].request;
  EXPECT_EQ(p.search, SearchMode::None);
  EXPECT_EQ(p.prompt.find("BEFORE YOU ANSWER"), std::string::npos);

  // Without the search flag nobody gets the variant.
  for (const auto& r : roundOneRequests(q, dossier, members, seats, false, settings, clock_)) {
    EXPECT_EQ(r.request.search, SearchMode::None);
  }
}

TEST_F(AskPanelTest, SearchesForFollowsTheMemberSearchSetting) {
  Question metaculus;
  metaculus.origin = "metaculus";
  Question noted;
  noted.origin = "user";
  noted.fastNote = "moved on news";
  Question quiet;
  quiet.origin = "user";
  const auto with = [&](const std::string& mode) {
    engine().registry().updateSettings([&](EngineSettings& s) { s.memberSearch = mode; });
    return std::vector<bool>{searchesFor(engine(), metaculus), searchesFor(engine(), noted),
                             searchesFor(engine(), quiet)};
  };
  EXPECT_EQ(with("tournament"), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(with("all"), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(with("off"), (std::vector<bool>{false, false, false}));
}

}  // namespace
}  // namespace drovi
