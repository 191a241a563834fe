// What every request built by Prompts shares: its fixed fields, the length of its system
// text, and the rules its answer schema keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/platform/text.h"
#include "drovi/records/spheres.h"
#include "panel/prompts_fixture.h"

namespace drovi {
namespace {

using test::FakeClock;
using test::graphNode;
using test::kNow;
using test::makeQuestion;

// One built request beside the values it must have. The expectations are written out by hand, so a
// change in a builder shows up as a difference here.
struct RequestCase {
  const char* name;
  LLMRequest request;
  const char* schemaName;
  const char* purpose;
  SearchMode search;
  std::optional<TimePoint> searchFrom;
  Effort effort;
  int64_t maxTokens;
  // Counted in characters, not bytes, so a dash or curly quote outside ASCII counts once.
  size_t systemCharacters;
};

// The three tests that loop over requests take them from this list, so a new builder is covered by
// all of them as soon as it has an entry here.
std::vector<RequestCase> everyRequest() {
  // The fixed time makes the start of scan's search exact: 259,200 seconds, or three days, before
  // kNow.
  const FakeClock clock(kNow);
  const Question q = makeQuestion("Will it happen?", "When it happens.", kNow + 40 * test::kDay);
  const std::vector<Node> factors = {graphNode(NodeKind::Factor, "factor:fear", "Fear", "emotion")};
  const std::vector<Node> patterns = {graphNode(NodeKind::Pattern, "pattern:escalation", "Escalation")};
  const std::vector<Signal> signals(2);
  ExpertModule plain{.id = "markets", .title = "Markets", .charter = "Prices."};
  // Differs from the plain expert in being canon, which lengthens the system text of distil by 509
  // characters, from 945 to 1454.
  ExpertModule canon{.id = "strategy", .title = "Strategy", .charter = "War and statecraft.", .canon = true};
  return {
      {"forecast", Prompts::forecast(q, "D", false, Seat::Generalist, "", clock), "forecast", "forecast",
       SearchMode::None, std::nullopt, Effort::High, 16000, 1635},
      {"proposeQuestions", Prompts::proposeQuestions({}, {}, 5, clock), "questions", "questions", SearchMode::None,
       std::nullopt, Effort::Medium, 8000, 715},
      {"profile", Prompts::profile(q, {}, factors, patterns), "profile", "profile", SearchMode::None, std::nullopt,
       Effort::Low, 4000, 1199},
      {"crossImpact", Prompts::crossImpact(q, 0.4, {}, clock), "cross_impact", "cross-impact", SearchMode::None,
       std::nullopt, Effort::Medium, 8000, 697},
      {"resolution", Prompts::resolution(q, clock), "resolution", "resolution", SearchMode::Web, std::nullopt,
       Effort::Medium, 8000, 306},
      {"extract", Prompts::extract(signals, factors, patterns), "extraction", "extract", SearchMode::None, std::nullopt,
       Effort::Low, 12000, 2308},
      {"history", Prompts::history("coups", 3, {}, factors, patterns), "history", "history", SearchMode::None,
       std::nullopt, Effort::Medium, 12000, 578},
      {"historicalFindings", Prompts::historicalFindings(signals, factors, patterns), "historical_cases", "history",
       SearchMode::None, std::nullopt, Effort::Medium, 6000, 988},
      {"moodQueries", Prompts::moodQueries(q), "mood_queries", "mood", SearchMode::None, std::nullopt, Effort::Low, 600,
       620},
      {"moodScores", Prompts::moodScores(q, "YES hopes.", {}), "mood_scores", "mood", SearchMode::None, std::nullopt,
       Effort::Low, 3000, 605},
      {"geocode", Prompts::geocode({{"Durban", "Port strike"}}), "geocode", "geocode", SearchMode::None, std::nullopt,
       Effort::Low, 3000, 566},
      {"digest", Prompts::digest(Spheres::all()[0], {}, {}, clock), "digest", "digest", SearchMode::None, std::nullopt,
       Effort::Low, 4000, 349},
      {"scan", Prompts::scan("", 8, true, clock), "scan", "scan", SearchMode::WebAndX, kNow - 259'200, Effort::Low,
       16000, 291},
      {"distil", Prompts::distil(plain, "carry trades", {}, 10), "rules", "distil", SearchMode::None, std::nullopt,
       Effort::Medium, 12000, 945},
      {"distil canon", Prompts::distil(canon, "deterrence", {}, 10), "rules", "distil", SearchMode::None, std::nullopt,
       Effort::Medium, 12000, 945 + 509},
  };
}

TEST(PromptsRequest, EveryBuilderFillsItsFixedFields) {
  for (const RequestCase& c : everyRequest()) {
    SCOPED_TRACE(c.name);
    const LLMRequest& r = c.request;
    EXPECT_EQ(r.schemaName, c.schemaName);
    EXPECT_EQ(r.purpose, c.purpose);
    EXPECT_EQ(r.search, c.search);
    // An empty expectation matches only an empty value, so this also catches a builder that sets a
    // start date for a request without a search.
    EXPECT_EQ(r.searchFrom, c.searchFrom);
    EXPECT_EQ(r.effort, c.effort);
    EXPECT_EQ(r.maxTokens, c.maxTokens);
    EXPECT_TRUE(r.schema.has_value());
    EXPECT_FALSE(r.prompt.empty());
  }
}

TEST(PromptsRequest, SystemTextsHaveTheirLengthAndNoTrailingBreak) {
  for (const RequestCase& c : everyRequest()) {
    SCOPED_TRACE(c.name);
    // The length serves as a cheap fingerprint of the wording. An intended edit needs its new
    // count in everyRequest(); an edit that keeps the length passes unnoticed.
    EXPECT_EQ(text::characterCount(c.request.system), c.systemCharacters);
    EXPECT_NE(c.request.system.back(), '\n');
    EXPECT_TRUE(text::isValidUTF8(c.request.system));
  }
}

// Walks a schema and reports every place that breaks the rules of structured answers: an
// object must require exactly its properties and allow no others; no numeric bounds or
// array limits; every "category" or "domain" property offers exactly the sphere ids.
void checkSchema(const JSONValue& schema, const std::string& path, std::vector<std::string>& faults) {
  for (const char* bound : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "minItems", "maxItems"}) {
    if (!schema[bound].isNull()) faults.push_back(path + " has " + bound);
  }
  // A type that is absent or not a single string becomes empty here and ends up as a fault in the
  // last branch. An array without items is caught the same way one level down.
  const std::string type = schema["type"].stringValue().value_or("");
  if (type == "object") {
    const JSONValue::Object* properties = schema["properties"].objectValue();
    if (!properties) {
      faults.push_back(path + " has no properties");
      // Stops here because the checks below read through the pointer.
      return;
    }
    JSONValue::Array keys;
    for (const auto& [key, value] : *properties) keys.emplace_back(key);
    // Arrays compare in order, so "required" must list the keys in the order in which the
    // properties are walked, not merely hold the same names.
    if (schema["required"] != JSONValue(keys)) faults.push_back(path + " does not require exactly its properties");
    if (schema["additionalProperties"] != JSONValue(false)) faults.push_back(path + " allows other properties");
    if (!schema["description"].isNull()) faults.push_back(path + " carries a description");
    for (const auto& [key, value] : *properties) {
      if (key == "category" || key == "domain") {
        JSONValue::Array ids;
        for (const Sphere& s : Spheres::all()) ids.emplace_back(s.id);
        // The ids must also stand in the order of Spheres::all(), with none added or left out.
        if (value["enum"] != JSONValue(ids)) faults.push_back(path + "." + key + " does not offer the sphere ids");
      }
      checkSchema(value, path + "." + key, faults);
    }
  } else if (type == "array") {
    checkSchema(schema["items"], path + "[]", faults);
  } else if (type != "string" && type != "number" && type != "integer") {
    faults.push_back(path + " has type \"" + type + "\"");
  }
}

TEST(PromptsRequest, EveryAnswerSchemaKeepsTheStructuredAnswerRules) {
  for (const RequestCase& c : everyRequest()) {
    SCOPED_TRACE(c.name);
    // The schema is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(c.request.schema.has_value());
    EXPECT_EQ((*c.request.schema)["type"], JSONValue("object"));
    std::vector<std::string> faults;
    checkSchema(*c.request.schema, c.schemaName, faults);
    // Faults are gathered first and reported one by one, so a single run shows each broken place
    // in a schema and not just the first.
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
  }
}

TEST(PromptsShared, DomainsAreTheSphereIdsInOrder) {
  EXPECT_EQ(Prompts::domains(),
            (std::vector<std::string>{"geopolitics", "conflict", "politics", "monetary", "markets", "business",
                                      "energy", "technology", "society", "power", "belief", "environment"}));
  // Comparing addresses shows that both calls return the same object, not two equal copies.
  EXPECT_EQ(&Prompts::domains(), &Prompts::domains());  // built once
}

TEST(PromptsShared, WeightedKeyIsOneKeyAndItsWeight) {
  // Pins the exact serialized text, including the order of the keys and the fact that both key and
  // weight are required.
  EXPECT_EQ(Prompts::weightedKey().text(),
            R"({"additionalProperties":false,"properties":{)"
            R"("key":{"description":"A key from the list provided, copied exactly.","type":"string"},)"
            R"("weight":{"description":"0 to 1: how strongly it applies.","type":"number"}},)"
            R"("required":["key","weight"],"type":"object"})");
}

TEST(PromptsShared, WeightedKeyListsCarryNoDescriptionOfTheirOwn) {
  const Question q = makeQuestion("Will it happen?");
  // The schema is taken out as a value of its own, because the request it belongs to is gone at
  // the end of this statement.
  const JSONValue schema = *Prompts::profile(q, {}, {}, {}).schema;
  for (const char* list : {"factors", "patterns"}) {
    const JSONValue& property = schema["properties"][list];
    // The whole property is compared, so a description or any other extra member beside type and
    // items fails.
    EXPECT_EQ(property, JSONValue::object({{"type", "array"}, {"items", Prompts::weightedKey()}})) << list;
  }
}

TEST(PromptsShared, SeatTitles) {
  const std::vector<std::string> titles = {"Generalist", "Historian", "Current-events analyst",
                                           "Markets and positioning", "Human factors"};
  // Titles are matched by position, so a size mismatch must stop the test before the loop indexes
  // past the shorter list. A new or moved seat needs the same change in titles.
  ASSERT_EQ(kAllSeats.size(), titles.size());
  for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(title(kAllSeats[i]), titles[i]);
}

}  // namespace
}  // namespace drovi
