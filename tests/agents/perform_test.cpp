// Work performed by a model, on an engine with scripted models: the request each kind sends
// (system text, prompt, schema, search, window, effort, tokens, purpose), the answer it gives
// back, the status from the database without a call, the harvest's live scan, and the kinds a
// model never does.
#include "drovi/agents/perform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/spheres.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

constexpr const char* kSearchSentence = "Use your search tools; do not rely on memory for anything recent.";
constexpr const char* kNoSearchSentence =
    "You have no search tools, so say plainly where your knowledge may be out of date.";
constexpr const char* kClosing = "Explain what is driving this, what Drovi's material misses, and what to watch next.";

std::string researchSystemText(const std::string& sentence) {
  return "You research forecasting questions for an application called Drovi, whose forecasts are later scored "
         "against outcomes. " +
         sentence +
         " Report only what your sources support, give their addresses, and keep documented fact apart from claims "
         "and beliefs. Give base rates with the reference class each belongs to. Do not give a probability; that is "
         "the panel's job.";
}

class Performing : public test::EngineFixture {
 protected:
  Performing() {
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) env_.unset(name);
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_OLLAMA_URL", "http://127.0.0.1:9");
    env_.set("XAI_API_KEY", "k");
  }

  static LLMResponse jsonAnswer(const JSONValue& json) {
    LLMResponse r;
    r.json = json;
    r.text = json.text();
    return r;
  }
  static LLMResponse textAnswer(const std::string& text) {
    LLMResponse r;
    r.text = text;
    return r;
  }

  const ProviderConfig grok_ = builtIn("grok");
  const ProviderConfig openai_ = builtIn("openai");
  const std::string today_ = "2023-11-14";
};

TEST_F(Performing, ResearchSchemaAsksForTheSixKeys) {
  const JSONValue expected = JSONValue::parse(R"({
    "type": "object", "additionalProperties": false,
    "required": ["base_rates", "drivers", "facts", "signals", "sources", "summary"],
    "properties": {
      "summary": {"type": "string", "description": "What is known, in a short paragraph."},
      "facts": {"type": "array", "items": {"type": "string"}, "description": "Hard, dated facts the sources confirm, such as current official rates and the latest decisions. No forecasts or opinions."},
      "base_rates": {"type": "array", "items": {"type": "string"}, "description": "How often things of this kind have happened, each with its reference class."},
      "signals": {"type": "array", "description": "Recent developments that bear on it.", "items": {
        "type": "object", "additionalProperties": false, "required": ["published", "summary", "title", "url"],
        "properties": {"title": {"type": "string"}, "summary": {"type": "string"}, "url": {"type": "string"},
                       "published": {"type": "string", "description": "YYYY-MM-DD, or an empty string"}}}},
      "drivers": {"type": "array", "items": {"type": "string"}, "description": "What would push the outcome either way."},
      "sources": {"type": "array", "items": {"type": "string"}, "description": "Addresses of the sources used."}
    }})");
  EXPECT_EQ(researchSchema(), expected);
  EXPECT_EQ(&researchSchema(), &researchSchema()) << "built once";
  EXPECT_EQ(verifySchema(), JSONValue::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["evidence", "verdict"],
    "properties": {
      "evidence": {"type": "array", "items": {"type": "object", "additionalProperties": false,
        "required": ["summary", "url"], "properties": {"summary": {"type": "string"}, "url": {"type": "string"}}}},
      "verdict": {"type": "string", "enum": ["supported", "disputed", "unclear"]}}})"));
}

TEST_F(Performing, PromptsOfResearchDeepDivesChecksAndNotes) {
  const std::string header = "Today is " + today_ + ".\n\n";
  struct Case {
    const char* name;
    ActionKind kind;
    JSONValue payload;
    std::optional<std::int64_t> question;
    std::string prompt;
  } cases[] = {
      {"research: an empty horizon still gets its heading", ActionKind::Research,
       JSONValue::object({{"question", "Q?"}, {"horizon", ""}, {"context", "C"}}), std::nullopt,
       header + "QUESTION\nQ?\n\nHORIZON\n\n\nCONTEXT\nC\n"},
      {"research: the node stands in for a missing question", ActionKind::Research,
       JSONValue::object({{"node", "Node text"}}), std::nullopt, header + "QUESTION\nNode text\n"},
      {"research: and for a question that is no text", ActionKind::Research,
       JSONValue::object({{"question", 12}, {"node", "N"}, {"horizon", 3}}), std::nullopt, header + "QUESTION\nN\n"},
      {"research: an empty question is a question", ActionKind::Research, JSONValue::object({{"question", ""}}),
       std::nullopt, header + "QUESTION\n\n"},
      {"deep dive without a question id", ActionKind::DeepDive,
       JSONValue::object({{"question", "Q?"}, {"reason", "it moved"}}), std::nullopt,
       header + "QUESTION\nQ?\n\nWHY NOW\nit moved\n\n" + kClosing},
      {"deep dive for a question that does not exist", ActionKind::DeepDive, JSONValue::object({{"question", "Q?"}}),
       424242, header + "QUESTION\nQ?\n\n" + kClosing},
      {"verify: an empty address is left out", ActionKind::Verify,
       JSONValue::object({{"claim", "The sky is green."}, {"url", ""}}), std::nullopt,
       header + "CLAIM\nThe sky is green.\n"},
      {"verify: where it was made", ActionKind::Verify,
       JSONValue::object({{"claim", "X"}, {"url", "https://a.example/p"}}), std::nullopt,
       header + "CLAIM\nX\n\nWHERE IT WAS MADE\nhttps://a.example/p\n"},
      {"note: the text is the whole prompt", ActionKind::Note, JSONValue::object({{"text", "hi\nthere"}}), std::nullopt,
       "hi\nthere"},
      {"note: no text", ActionKind::Note, JSONValue::array({}), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.answer(jsonAnswer(JSONValue::object({})));
    perform(engine(), c.kind, grok_, c.payload, c.question);
    const std::vector<test::ScriptedClient::Call> calls = script_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().request.prompt, c.prompt);
    EXPECT_EQ(calls.back().model, grok_.model);
  }
}

TEST_F(Performing, RequestsFollowTheProvidersSearch) {
  struct Case {
    const char* name;
    ActionKind kind;
    const ProviderConfig* provider;
    JSONValue payload;
    std::string system;
    std::string schemaName;
    std::optional<JSONValue> schema;
    SearchMode search;
    std::optional<TimePoint> searchFrom;
    std::int64_t maxTokens;
    std::string purpose;
  } cases[] = {
      {"research, searching", ActionKind::Research, &grok_, JSONValue::object({{"question", "Q"}}),
       researchSystemText(kSearchSentence), "research", researchSchema(), SearchMode::WebAndX, kNow - 2'592'000, 16000,
       "research"},
      {"research, not searching: still the window", ActionKind::Research, &openai_,
       JSONValue::object({{"question", "Q"}}), researchSystemText(kNoSearchSentence), "research", researchSchema(),
       SearchMode::None, kNow - 2'592'000, 16000, "research"},
      {"deep dive", ActionKind::DeepDive, &grok_, JSONValue::object({{"question", "Q"}}),
       researchSystemText(kSearchSentence), "research", researchSchema(), SearchMode::WebAndX, kNow - 2'592'000, 16000,
       "deep_dive"},
      {"verify, searching", ActionKind::Verify, &grok_, JSONValue::object({{"claim", "C"}}),
       std::string("You check claims for an application called Drovi. ") + kSearchSentence +
           " Answer \"supported\" only when reliable sources bear the claim out, \"disputed\" when they contradict "
           "it, and \"unclear\" otherwise. A claim that many people repeat is not thereby supported.",
       "verify", verifySchema(), SearchMode::Web, std::nullopt, 8000, "verify"},
      {"verify, not searching", ActionKind::Verify, &openai_, JSONValue::object({{"claim", "C"}}),
       std::string("You check claims for an application called Drovi. ") + kNoSearchSentence +
           " Answer \"supported\" only when reliable sources bear the claim out, \"disputed\" when they contradict "
           "it, and \"unclear\" otherwise. A claim that many people repeat is not thereby supported.",
       "verify", verifySchema(), SearchMode::None, std::nullopt, 8000, "verify"},
      {"note", ActionKind::Note, &grok_, JSONValue::object({{"text", "hi"}}),
       "You are a careful, concise analyst working with a forecasting application called Drovi.", "answer",
       std::nullopt, SearchMode::None, std::nullopt, 8000, "note"},
  };
  env_.set("XAI_API_KEY", "k");
  env_.set("OPENAI_API_KEY", "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.answer(jsonAnswer(JSONValue::object({})));
    perform(engine(), c.kind, *c.provider, c.payload, std::nullopt);
    const LLMRequest request = script_.calls().back().request;
    EXPECT_EQ(request.system, c.system);
    EXPECT_EQ(request.schemaName, c.schemaName);
    EXPECT_EQ(request.schema, c.schema);
    EXPECT_EQ(request.search, c.search);
    EXPECT_EQ(request.searchFrom, c.searchFrom);
    EXPECT_EQ(request.effort, Effort::Medium);
    EXPECT_EQ(request.maxTokens, c.maxTokens);
    EXPECT_EQ(request.purpose, c.purpose);
  }
  // Every answered call wrote its usage row under the kind's purpose.
  std::vector<std::string> purposes;
  for (const Row& row : usageRows()) purposes.push_back(row.text("purpose"));
  EXPECT_EQ(purposes, (std::vector<std::string>{"research", "research", "deep_dive", "verify", "verify", "note"}));
}

TEST_F(Performing, AnswersCarryWhatTheWorkWasAbout) {
  struct Case {
    const char* name;
    ActionKind kind;
    JSONValue payload;
    LLMResponse response;
    JSONValue expected;
  } cases[] = {
      {"research: the model's object, question and action set over its own", ActionKind::Research,
       JSONValue::object({{"question", "Q?"}}),
       jsonAnswer(JSONValue::object({{"summary", "S"}, {"question", "other"}, {"action", "x"}})),
       JSONValue::object({{"summary", "S"}, {"question", "Q?"}, {"action", "research"}})},
      {"deep dive: an answer that is no object", ActionKind::DeepDive, JSONValue::object({{"question", "Q?"}}),
       jsonAnswer(JSONValue::array({1, 2})), JSONValue::object({{"question", "Q?"}, {"action", "deep_dive"}})},
      {"research: no JSON at all", ActionKind::Research, JSONValue::object({{"node", "N"}}), textAnswer("prose"),
       JSONValue::object({{"question", "N"}, {"action", "research"}})},
      {"verify", ActionKind::Verify, JSONValue::object({{"claim", "C"}}),
       jsonAnswer(JSONValue::object({{"verdict", "disputed"}, {"evidence", JSONValue::array({})}})),
       JSONValue::object({{"verdict", "disputed"}, {"evidence", JSONValue::array({})}, {"claim", "C"}})},
      {"verify: prose", ActionKind::Verify, JSONValue::object({{"claim", ""}}), textAnswer("hmm"),
       JSONValue::object({{"claim", ""}})},
      {"note", ActionKind::Note, JSONValue::object({{"text", "hi"}}), textAnswer("Hello"),
       JSONValue::object({{"text", "Hello"}})},
  };
  for (const Case& c : cases) {
    script_.answer(c.response);
    EXPECT_EQ(perform(engine(), c.kind, grok_, c.payload, std::nullopt), c.expected) << c.name;
  }
}

TEST_F(Performing, MissingInputAndFleetOnlyKindsFailBeforeAnyCall) {
  const struct {
    ActionKind kind;
    JSONValue payload;
    std::string message;
  } cases[] = {
      {ActionKind::Research, JSONValue::object({{"question", 5}}), "research needs a question"},
      {ActionKind::DeepDive, JSONValue("Q?"), "research needs a question"},
      {ActionKind::Verify, JSONValue::object({{"text", "x"}}), "verify needs a claim"},
      {ActionKind::Schedule, JSONValue::object({}), "Only Sentrel runs the harvest schedule."},
      {ActionKind::Forecast, JSONValue::object({{"question", "Q"}}),
       "Forecasts with a model Drovi calls itself go through the panel, not an action."},
      {ActionKind::CheckSources, JSONValue::object({}),
       "Source checks of the canon go to Sentrel, which can search for them."},
  };
  for (const auto& c : cases) {
    const std::optional<LLMError> error = llmErrorOf([&] { perform(engine(), c.kind, grok_, c.payload, 1); });
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->kind(), LLMError::Kind::Failed);
    EXPECT_EQ(std::string(error->what()), c.message);
  }
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_TRUE(usageRows().empty());
}

TEST_F(Performing, StatusComesFromTheDatabaseWithoutACall) {
  const TimePoint day = 1'699'920'000;  // 2023-11-14 00:00 UTC
  store().db().execute(
      "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status) VALUES "
      "('harvest', 'Sentrel: Energy and commodities', 'h://1', 'a', '', ?, 1), "
      "('news', 'Feed', 'h://2', 'b', '', ?, 0)",
      {day + 60, day});
  const GraphStats stats = StatsStore(store().db()).stats();
  const JSONValue answer = perform(engine(), ActionKind::Status, grok_, JSONValue(), std::nullopt);
  EXPECT_TRUE(script_.calls().empty());
  const JSONValue::Array& spheres = answer["spheres"].arrayValue();
  ASSERT_EQ(spheres.size(), 12u);
  for (size_t i = 0; i < spheres.size(); ++i) {
    const std::string id = Spheres::all()[i].id;
    EXPECT_EQ(spheres[i]["sphere"].stringValue(), id);
    if (id == "energy") {
      EXPECT_EQ(spheres[i]["last_finding"].stringValue(), "2023-11-14");
    } else {
      EXPECT_TRUE(spheres[i]["last_finding"].isNull()) << id;
    }
  }
  EXPECT_EQ(answer["unread_signals"].intValue(), stats.newSignals);
  EXPECT_EQ(answer["open_questions"].intValue(), stats.openQuestions);
}

TEST_F(Performing, HarvestIsALiveScanOfTheSphereOrTheText) {
  env_.set("XAI_API_KEY", "k");
  const JSONValue stories = JSONValue::object(
      {{"stories", JSONValue::array({JSONValue::object({{"title", "Pipeline cut"}, {"summary", "S"}})})}});
  const Sphere& energy = Spheres::all()[6];
  ASSERT_EQ(energy.id, "energy");
  struct Case {
    const char* name;
    JSONValue payload;
    std::string focus;
    JSONValue expected;
  } cases[] = {
      {"a sphere id scans its title and focus", JSONValue::object({{"sphere", "energy"}, {"focus", "gas"}}),
       energy.title + ": " + energy.focus + ". In particular: gas",
       JSONValue::object({{"added", 1}, {"sphere", "energy"}})},
      {"any other text is the focus itself", JSONValue::object({{"sphere", "Arctic shipping"}, {"focus", ""}}),
       "Arctic shipping", JSONValue::object({{"added", 0}, {"sphere", "Arctic shipping"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.answer(jsonAnswer(stories));
    EXPECT_EQ(perform(engine(), ActionKind::Harvest, grok_, c.payload, std::nullopt), c.expected);
    EXPECT_NE(script_.calls().back().request.prompt.find(c.focus), std::string::npos)
        << script_.calls().back().request.prompt;
  }
}

}  // namespace
}  // namespace drovi
