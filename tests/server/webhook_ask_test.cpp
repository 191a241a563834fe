// The webhook's ask: which ready providers answer, the one request they all get, cloud
// answers in finishing order before local ones in registry order, failures as answers, and
// one "webhook" usage row per answered call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/llm/llm.h"
#include "drovi/server/webhook_ask.h"
#include "panel/panel_run_fixture.h"

namespace drovi {
namespace {

// Fulfils its promise when the thread that made it ends. ask() takes a cloud member's answer
// before that member's thread ends, so a member that waits for this signal from another
// member's thread finishes after that member's answer is in: the test sets the order.
struct AskThreadEnd {
  // The promise stays the caller's and must outlive the thread that holds this object, since the
  // destructor writes to it.
  explicit AskThreadEnd(std::promise<void>* promise) : ended(promise) {}
  // A copy would fulfil the same promise a second time. That throws std::future_error, and a throw
  // out of a destructor ends the program.
  AskThreadEnd(const AskThreadEnd&) = delete;
  AskThreadEnd& operator=(const AskThreadEnd&) = delete;
  ~AskThreadEnd() { ended->set_value(); }
  std::promise<void>* ended;
};
// Empty in each thread until a handler fills it. A thread-local object is destroyed when its own
// thread ends, which is what ties the signal to the end of the thread and not to the return of the
// handler.
thread_local std::optional<AskThreadEnd> askThreadEnd;

// Starts from a valid prompt, so that a case states just the keys it is about. The extra keys are
// set afterwards and would replace the prompt if one of them had that name.
JSONValue askBody(std::initializer_list<std::pair<std::string, JSONValue>> extra) {
  JSONValue body = JSONValue::object({{"prompt", "Will it rain?"}});
  for (const auto& [key, value] : extra) body.set(key, value);
  return body;
}

// Keeps the order of the answers. One without a provider shows up as "?" instead of being dropped,
// so the lengths still tell the truth.
std::vector<std::string> answeringIDs(const JSONValue& reply) {
  std::vector<std::string> ids;
  for (const JSONValue& answer : reply["answers"].arrayValue())
    ids.push_back(answer["provider"].stringValue().value_or("?"));
  return ids;
}

// For comparisons where two cloud members answer at once and either may finish first.
std::vector<std::string> sortedIDs(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Leaves the model, the parsed JSON and the citations unset, so that a test can see what ask()
// puts in their place.
LLMResponse plainAskAnswer(const std::string& text) {
  LLMResponse r;
  r.text = text;
  r.inputTokens = 10;
  r.outputTokens = 5;
  r.costUSD = 0;
  return r;
}

class WebhookAskTest : public test::PanelRunFixture {
 protected:
  // Two ready cloud providers and one that is switched off.
  void twoReadyOneOff() {
    ProviderConfig off = cloudMember("off", "Off");
    off.enabled = false;
    setProviders({cloudMember("alpha", "Alpha"), cloudMember("beta", "Beta"), off});
  }
  // Queues one answer per id. A test that loops relies on each answer being used up within its own
  // round, or the next round would receive it.
  void answerAll(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) script(id).answer(plainAskAnswer("from " + id));
  }
  // Gives the message when ask() throws an LLMError and nothing when it returns. Another type of
  // exception is not caught here and fails the test.
  std::optional<std::string> refusal(const JSONValue& body) {
    try {
      ask(engine(), body);
    } catch (const LLMError& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }
};

TEST_F(WebhookAskTest, APromptIsANonEmptyStringOfAnObject) {
  setProviders({cloudMember("alpha", "Alpha")});
  const std::string required = "\"prompt\" is required";
  // A body that is null, an array or an object without the key gets the same message as an empty
  // or a numeric prompt: the caller is told what is needed, not what was wrong.
  EXPECT_EQ(refusal(JSONValue()), required);
  EXPECT_EQ(refusal(JSONValue::array({"Will it rain?"})), required);
  EXPECT_EQ(refusal(JSONValue::object({{"prompt", ""}})), required);
  EXPECT_EQ(refusal(JSONValue::object({{"prompt", 42}})), required);
  EXPECT_EQ(refusal(JSONValue::object({{"text", "Will it rain?"}})), required);
  EXPECT_TRUE(script("alpha").calls().empty());

  // One space is a prompt, passed on unchanged.
  script("alpha").answer(plainAskAnswer("yes"));
  const JSONValue reply = ask(engine(), JSONValue::object({{"prompt", " "}}));
  EXPECT_EQ(answeringIDs(reply), std::vector<std::string>{"alpha"});
  EXPECT_EQ(script("alpha").calls().at(0).request.prompt, " ");
}

TEST_F(WebhookAskTest, TheModelsKeyChoosesAmongTheReadyProviders) {
  const std::vector<std::string> both = {"alpha", "beta"};
  // The expected ids are written in alphabetical order, because the comparison below sorts the
  // answers first.
  struct Case {
    const char* name;
    std::optional<JSONValue> models;  // none: the key is left out
    std::vector<std::string> asked;   // empty: refused
  };
  // A value that is neither a string nor a list, or a list with nothing in it, means all ready
  // providers. In a list, what is not ready or not a string is dropped: of "off", "beta" and 7,
  // only "beta" is left. A refusal comes when nothing is left. "Alpha" is a provider's name and
  // not its id, and ids are compared with their case.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, both},
      {"all", JSONValue("all"), both},
      {"empty array", JSONValue::array({}), both},
      {"number", JSONValue(3), both},
      {"object", JSONValue::object({{"alpha", true}}), both},
      {"one id", JSONValue("beta"), {"beta"}},
      {"reversed list", JSONValue::array({"beta", "alpha"}), both},
      {"ready, not ready and a number", JSONValue::array({"off", "beta", 7}), {"beta"}},
      {"repeated id", JSONValue::array({"alpha", "alpha"}), {"alpha"}},
      {"not ready alone", JSONValue("off"), {}},
      {"unknown id", JSONValue::array({"nobody"}), {}},
      {"ids in the wrong case", JSONValue("Alpha"), {}},
  };
  twoReadyOneOff();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JSONValue body = c.models ? askBody({{"models", *c.models}}) : askBody({});
    // A refused case ends here, before any answer is queued, because a queued answer would wait
    // for a later case.
    if (c.asked.empty()) {
      EXPECT_EQ(refusal(body), "none of the requested models is ready; see GET /models");
      continue;
    }
    answerAll(c.asked);
    EXPECT_EQ(sortedIDs(answeringIDs(ask(engine(), body))), c.asked);
    // Nothing left over means that each queued answer was fetched. For the repeated id just one
    // answer was queued, so the provider has to be asked once and not twice.
    EXPECT_EQ(script("alpha").remaining() + script("beta").remaining(), 0u);
  }
  EXPECT_TRUE(script("off").calls().empty());
}

TEST_F(WebhookAskTest, NothingReadyAtAllIsRefused) {
  ProviderConfig resting = cloudMember("resting", "Resting");
  setProviders({resting});
  // A rest period far in the future: the provider is not ready and is never asked.
  SettingsStore(store().db()).set("rest.resting", "4000000000");
  // The message is the same as for a "models" key that matches nothing: the caller is not told
  // whether it was the choice or the providers.
  EXPECT_EQ(refusal(askBody({})), "none of the requested models is ready; see GET /models");
  EXPECT_TRUE(script("resting").calls().empty());
}

TEST_F(WebhookAskTest, CloudAnswersInFinishingOrderThenLocalOnesInRegistryOrder) {
  // Built as a cloud member, so its kind says cloud. Only its private network address puts it
  // among the local ones.
  ProviderConfig lan = cloudMember("lan", "LAN server");
  lan.baseURL = "http://192.168.1.20:8080/v1";  // OpenAI-compatible, but on the own network
  // Registry order interleaves local and cloud providers.
  setProviders({localMember("ollama-box", "Ollama"), cloudMember("slow", "Slow"), lan, cloudMember("fast", "Fast")});

  // Both cloud calls meet at the latch: asking them one after the other would never pass it.
  std::latch bothInFlight(2);
  std::promise<void> fastEnded;
  // The handler of "slow" waits on this side while the thread of "fast" fulfils the promise by
  // ending, so neither needs to know the other's thread.
  std::shared_future<void> fastIn = fastEnded.get_future().share();
  // Counted up by each cloud handler just before it returns and read by the local ones. It is
  // atomic because the two cloud handlers run on different threads.
  std::atomic<int> cloudDone{0};
  std::atomic<bool> localBusy{false};
  script("slow").respond([&](const LLMRequest&, const std::string&) {
    bothInFlight.arrive_and_wait();
    // Waits for the end of the other member's thread and not just for its handler. A handler that
    // has returned has not yet proved that ask() took its answer.
    fastIn.wait();
    ++cloudDone;
    return plainAskAnswer("slow");
  });
  script("fast").respond([&](const LLMRequest&, const std::string&) {
    bothInFlight.arrive_and_wait();
    // Must run on the member's own thread, since the object belongs to the thread that fills it.
    // It is built in place because the type cannot be copied.
    askThreadEnd.emplace(&fastEnded);
    ++cloudDone;
    return plainAskAnswer("fast");
  });
  // Builds a handler for one local member. The text is captured by value because this parameter is
  // gone by the time the handler runs; the counters are captured by reference because they live as
  // long as the test.
  const auto local = [&](const char* text) {
    return [&, text](const LLMRequest&, const std::string&) {
      EXPECT_EQ(cloudDone.load(), 2) << "a local call started before the cloud calls returned";
      // exchange() sets the flag and returns what it was, so a second local call that starts while
      // the first is inside sees true and fails here.
      EXPECT_FALSE(localBusy.exchange(true)) << "two local calls ran at once";
      localBusy = false;
      return plainAskAnswer(text);
    };
  };
  script("ollama-box").respond(local("ollama"));
  script("lan").respond(local("lan"));

  const JSONValue reply = ask(engine(), askBody({}));
  // Registered as ollama-box, slow, lan, fast. The cloud pair comes first, with "fast" before
  // "slow" because of the signal, and the local pair follows in its registered order.
  EXPECT_EQ(answeringIDs(reply), (std::vector<std::string>{"fast", "slow", "ollama-box", "lan"}));
  EXPECT_EQ(reply["answers"][0]["text"].stringValue(), "fast");

  // The same when only local providers are ready: registry order.
  setProviders({lan, localMember("ollama-box", "Ollama")});
  answerAll({"lan", "ollama-box"});
  // The local pair is registered the other way round than before and the answers follow, so the
  // order comes from the registry and from no fixed ranking of the two.
  EXPECT_EQ(answeringIDs(ask(engine(), askBody({}))), (std::vector<std::string>{"lan", "ollama-box"}));
}

TEST_F(WebhookAskTest, EveryMemberGetsTheOneRequestTheBodyDescribes) {
  const JSONValue schema = JSONValue::object({{"type", "object"}});
  // The flag says just whether a schema is expected. Its content is compared with the one schema
  // object that the cases send.
  struct Case {
    const char* name;
    JSONValue body;
    std::string system;
    bool schema;
    SearchMode search;
    Effort effort;
  };
  const std::string plainSystem = "You are a careful, concise analyst.";
  // A key of the wrong kind, or with an unknown word, falls back to the default instead of
  // refusing the request. An empty system text is still a string and is therefore kept. Search
  // needs the boolean true, and effort words count in lower case only.
  const std::vector<Case> cases = {
      {"defaults", askBody({}), plainSystem, false, SearchMode::None, Effort::Medium},
      {"everything given", askBody({{"system", "Be brief."}, {"schema", schema}, {"search", true}, {"effort", "high"}}),
       "Be brief.", true, SearchMode::WebAndX, Effort::High},
      {"an empty system stays empty, low effort", askBody({{"system", ""}, {"effort", "low"}}), "", false,
       SearchMode::None, Effort::Low},
      {"wrong kinds and words",
       askBody({{"system", 5}, {"schema", "object"}, {"search", "true"}, {"effort", "extreme"}}), plainSystem, false,
       SearchMode::None, Effort::Medium},
      {"a schema array is ignored, search false", askBody({{"schema", JSONValue::array({schema})}, {"search", false}}),
       plainSystem, false, SearchMode::None, Effort::Medium},
      {"effort in capitals", askBody({{"effort", "High"}}), plainSystem, false, SearchMode::None, Effort::Medium},
  };
  setProviders({cloudMember("alpha", "Alpha"), cloudMember("beta", "Beta")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerAll({"alpha", "beta"});
    ask(engine(), c.body);
    // The calls pile up over the cases, so the last one is the call of this round.
    const LLMRequest a = script("alpha").calls().back().request;
    const LLMRequest b = script("beta").calls().back().request;
    for (const LLMRequest* r : {&a, &b}) {
      EXPECT_EQ(r->system, c.system);
      EXPECT_EQ(r->prompt, "Will it rain?");
      // The name is set even when no schema is sent.
      EXPECT_EQ(r->schemaName, "answer");
      EXPECT_EQ(r->schema.has_value(), c.schema);
      // The check above records a failure without stopping, so the schema is tested for presence
      // again before it is read.
      if (c.schema && r->schema) {
        EXPECT_EQ(*r->schema, schema);
      }
      EXPECT_EQ(r->search, c.search);
      // 604,800 seconds are seven days. The start of the search window is set even where the
      // search mode is None, and it can be compared exactly because the fixture's clock does not
      // move by itself.
      EXPECT_EQ(r->searchFrom, kNow - 604'800);
      EXPECT_EQ(r->effort, c.effort);
      EXPECT_EQ(r->maxTokens, 16'000);
      EXPECT_EQ(r->purpose, "webhook");
    }
  }
}

TEST_F(WebhookAskTest, BulkAsksForTheBulkModelWhereThereIsOne) {
  ProviderConfig cheap = cloudMember("cheap", "Cheap");
  cheap.cheapModel = "cheap-mini";
  ProviderConfig single = cloudMember("single", "Single");  // no bulk model
  setProviders({cheap, single});
  struct Case {
    const char* name;
    std::optional<JSONValue> bulk;
    std::string cheapAsks;
  };
  // Just the boolean true selects the bulk model; the string "true" is treated like a missing key.
  const std::vector<Case> cases = {
      {"bulk true", JSONValue(true), "cheap-mini"},
      {"bulk false", JSONValue(false), "cheap-model"},
      {"bulk as the string true", JSONValue("true"), "cheap-model"},
      {"no bulk key", std::nullopt, "cheap-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerAll({"cheap", "single"});
    ask(engine(), c.bulk ? askBody({{"bulk", *c.bulk}}) : askBody({}));
    EXPECT_EQ(script("cheap").models().back(), c.cheapAsks);
    // Holds for the bulk case as well: a provider without a bulk model is asked for its ordinary
    // one and is not left out.
    EXPECT_EQ(script("single").models().back(), "single-model");
  }
}

TEST_F(WebhookAskTest, AnswersCarryModelTextSourcesAndJSONAndFailuresBecomeAnswers) {
  setProviders({cloudMember("good", "Good"), cloudMember("broken", "Broken"), localMember("local", "Local")});
  LLMResponse structured = plainAskAnswer("{\"p\": 0.4}");
  // The response names its own model, which is what the answer must report. The local member's
  // response names none, and its answer carries the configured "llama-local" instead.
  structured.model = "good-model-2025";
  structured.json = JSONValue::object({{"p", 0.4}});
  structured.citations = {"https://a.example/1", "https://b.example/2"};
  script("good").answer(structured);
  // The exception of one member must not leave ask(), or the answers of the other two would be
  // lost with it.
  script("broken").fail(LLMError::http("api.broken.example", 503, "overloaded"));
  script("local").answer(plainAskAnswer("plain words"));

  const JSONValue reply = ask(engine(), askBody({{"schema", JSONValue::object({{"type", "object"}})}}));
  const JSONValue::Array& answers = reply["answers"].arrayValue();
  ASSERT_EQ(answers.size(), 3u);
  // "good" and "broken" are both cloud members and may finish in either order, so they are looked
  // up by id and not by position.
  const auto answerOf = [&](const std::string& id) {
    for (const JSONValue& a : answers) {
      if (a["provider"].stringValue() == id) return a;
    }
    // Records the failure and returns null, so that the comparison fails as well and the rest of
    // the test still runs.
    ADD_FAILURE() << "no answer of " << id;
    return JSONValue();
  };
  EXPECT_EQ(answerOf("good"),
            JSONValue::object({{"provider", "good"},
                               {"model", "good-model-2025"},
                               {"text", "{\"p\": 0.4}"},
                               {"sources", JSONValue::array({"https://a.example/1", "https://b.example/2"})},
                               {"json", JSONValue::object({{"p", 0.4}})}}));
  // A failed member's answer holds the provider and the error, with no model, text or sources
  // beside them.
  EXPECT_EQ(answerOf("broken"),
            JSONValue::object({{"provider", "broken"}, {"error", "api.broken.example returned HTTP 503: overloaded"}}));
  // No parsed JSON: no "json" key; no citations: an empty list.
  EXPECT_EQ(answerOf("local"), JSONValue::object({{"provider", "local"},
                                                  {"model", "llama-local"},
                                                  {"text", "plain words"},
                                                  {"sources", JSONValue::array({})}}));
  EXPECT_EQ(answers.back()["provider"].stringValue(), "local");

  // One usage row per answered call, under the purpose "webhook"; the failed call left none.
  const Rows usage = usageRows();
  std::vector<std::string> charged;
  for (const Row& row : usage) {
    EXPECT_EQ(row.text("purpose"), "webhook");
    charged.push_back(row.text("provider"));
  }
  EXPECT_EQ(sortedIDs(charged), (std::vector<std::string>{"good", "local"}));
}

TEST_F(WebhookAskTest, AGatewayRefusalIsThatMembersAnswer) {
  // Given a price for input and output, since the budget is meant to stop members that cost money.
  ProviderConfig paid = cloudMember("paid", "Paid");
  paid.priceIn = 1;
  paid.priceOut = 1;
  setProviders({paid, localMember("local", "Local")});
  // This month's spend is past the budget: the paid provider is refused before any call,
  // the local one answers.
  editSettings([](EngineSettings& s) { s.monthlyBudgetUSD = 1; });
  // Books 5 dollars one minute before the fixture's present, which falls in the same month.
  // Against a budget of 1 this gives the "$5.00 of $1.00" in the message.
  addUsage("paid", "paid-model", 0, 0, 5, kNow - 60);
  script("local").answer(plainAskAnswer("fine"));

  const JSONValue reply = ask(engine(), askBody({}));
  // The refused member keeps its place among the cloud answers, ahead of the local one.
  EXPECT_EQ(answeringIDs(reply), (std::vector<std::string>{"paid", "local"}));
  EXPECT_EQ(reply["answers"][0]["error"].stringValue(),
            "Monthly budget reached ($5.00 of $1.00). Raise it in Settings to continue.");
  EXPECT_TRUE(script("paid").calls().empty());
  // One row, the local member's: a call refused before it was made is not charged.
  ASSERT_EQ(usageRows().size(), 1u);
  EXPECT_EQ(usageRows()[0].text("provider"), "local");
}

}  // namespace
}  // namespace drovi
