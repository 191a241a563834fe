// Distilling rules from scripted models, with a loopback embedding server that gives each
// proposal a chosen vector: which proposals become new rules and which endorsements (the
// 0.82 threshold), how elements are read, who is asked, and what failures do.
#include "drovi/panel/rule_distilling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/vector.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// Axes 0 and 1 are kept for chosen vectors, which leaves axes 2 to 15, fourteen in all, for titles
// without one.
constexpr std::size_t kDistilDimension = 16;

// A unit vector at `similarity` to the first axis, in the plane of the first two.
std::vector<float> atSimilarity(double similarity) {
  // The second component makes the length 1, so the dot product with the first axis is the
  // similarity itself: 0.83 gives about (0.83, 0.558). The argument must lie between -1 and 1, or
  // the root is taken of a negative number. Two vectors made here are also close to each other:
  // those for 0.83 and 0.81 are about 0.999 apart in similarity.
  std::vector<float> v(kDistilDimension, 0.0F);
  v[0] = static_cast<float>(similarity);
  v[1] = static_cast<float>(std::sqrt(1 - similarity * similarity));
  return v;
}

class DistilTest : public test::EngineFixture {
 protected:
  // Two remote providers and one on the loopback address (local), every built-in one off.
  DistilTest() {
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& c : list) c.enabled = false;
    list.push_back(provider("r1", "https://r1.example/v1"));
    list.push_back(provider("r2", "https://r2.example/v1"));
    list.push_back(provider("l1", "http://127.0.0.1:9/v1"));
    test::saveProviders(engine().registry(), list);
    // Only this test's rules (a start may have seeded some).
    store().db().execute("DELETE FROM rule");

    // Each text gets the vector chosen for its title, else an axis of its own (from the
    // third on), so that unrelated proposals are 0 apart. A title listed in failing_ gets
    // a refusal.
    embeddings_.onRequest("POST", "/api/embed", [this](const StubRequest& request) {
      std::lock_guard<std::mutex> guard(lock_);
      JSONValue::Array list;
      const JSONValue body = JSONValue::parse(request.body);
      for (const JSONValue& input : body["input"].arrayValue()) {
        const std::string text = input.stringValue().value_or("");
        // The text to embed begins with the title followed by ". ", so cutting there recovers the
        // title. Without that separator the whole text is used. A test title must not contain ". "
        // itself, or its chosen vector would not be found.
        const std::string title = text.substr(0, text.find(". "));
        embedded_.push_back(text);
        if (std::find(failing_.begin(), failing_.end(), title) != failing_.end()) {
          // Returning from inside the loop refuses the whole request, including the texts before
          // this one.
          return StubReply::json(400, R"({"error":"cannot embed"})");
        }
        auto chosen = vectors_.find(title);
        if (chosen == vectors_.end()) {
          std::vector<float> axis(kDistilDimension, 0.0F);
          // The index counts all titles known so far, chosen ones included: with none known it is
          // 2, with 13 it is 15, and with 14 it wraps round to 2. A test with more titles than
          // that could make two unrelated proposals look identical.
          axis[2 + (vectors_.size() % (kDistilDimension - 2))] = 1;
          // The axis is remembered under its title, so a repeated title gets the same vector and a
          // similarity of 1. The repeat tests depend on this.
          chosen = vectors_.emplace(title, axis).first;
        }
        JSONValue vector{JSONValue::Array{}};
        for (float x : chosen->second) vector.push(static_cast<double>(x));
        // Vectors are added in the order of the inputs, so each one stands at the position of its
        // text.
        list.push_back(vector);
      }
      return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(list)}}).text());
    });
    engine().embedder().setServer(Embedder::LocalServer{embeddings_.baseURL(), "embed-model", true});
  }

  static ProviderConfig provider(const std::string& id, const std::string& url) {
    ProviderConfig c;
    c.id = id;
    c.name = "Model " + id;
    c.kind = ProviderKind::openAICompatible;
    c.baseURL = url;
    c.model = id + "-model";
    return c;
  }

  // Call this before distil(): a title the server has already met has an axis of its own, and a
  // rule stored with that axis would keep it.
  void choose(const std::string& title, std::vector<float> vector) {
    std::lock_guard<std::mutex> guard(lock_);
    vectors_[title] = std::move(vector);
  }
  void refuseToEmbed(const std::string& title) {
    std::lock_guard<std::mutex> guard(lock_);
    failing_.push_back(title);
  }

  // An answer holding these rule elements.
  static LLMResponse rulesAnswer(const std::vector<JSONValue>& elements) {
    JSONValue rules{JSONValue::Array{}};
    for (const JSONValue& e : elements) rules.push(e);
    LLMResponse r;
    r.json = JSONValue::object({{"rules", rules}});
    return r;
  }
  // A complete element whose wording follows from the title alone, so two calls with one title
  // give identical proposals.
  static JSONValue rule(const std::string& title) {
    return JSONValue::object({{"title", title},
                              {"when", "the condition of " + title},
                              {"then", "the outcome of " + title},
                              {"strength", 0.6},
                              {"horizon", "weeks"},
                              {"fails_when", "never"},
                              {"evidence", "established"}});
  }

  // Ordering by id gives the rows in the order in which they were stored, which the tests rely on
  // when they index them.
  Rows ruleRows() {
    return store().db().query(
        "SELECT id, module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
        "provenance, enabled, source, embedding FROM rule ORDER BY id");
  }
  Row ruleTitled(const std::string& title) {
    const Rows rows = store().db().query("SELECT * FROM rule WHERE title = ?", {title});
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is recorded
    // here and the function goes on to take the first row.
    EXPECT_EQ(rows.size(), 1u) << title;
    return rows.at(0);
  }
  bool logged(const std::string& line) {
    const std::vector<std::string> lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  StubHttpServer embeddings_;
  std::mutex lock_;
  std::map<std::string, std::vector<float>> vectors_;  // guarded by lock_
  std::vector<std::string> failing_;                   // guarded by lock_
  std::vector<std::string> embedded_;                  // guarded by lock_
};

TEST_F(DistilTest, APointEightyThreeMatchEndorsesAndAPointEightyOneIsANewRule) {
  choose("Chips gate capability", atSimilarity(1.0));
  choose("Compute limits frontier progress", atSimilarity(0.83));
  choose("Power limits data centres", atSimilarity(0.81));
  script("r1").answer(rulesAnswer({rule("Chips gate capability")}));
  // The loopback provider is local: asked after the remote ones, so its proposals meet r1's.
  script("l1").answer(rulesAnswer({rule("Compute limits frontier progress"), rule("Power limits data centres")}));

  // r1's rule is stored first. l1's 0.83 proposal passes the threshold and becomes an endorsement,
  // while the 0.81 one falls below it and becomes the second rule. That holds only because an
  // endorsement leaves the stored vector alone: had the 0.83 proposal left its own vector behind,
  // the 0.81 one would have matched it at about 0.999.
  EXPECT_EQ(distil(engine(), "ai", "Compute", {"r1", "l1"}, 8), (DistilCounts{2, 1}));
  const Rows rows = ruleRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("title"), "Chips gate capability");
  // The proposing model holds the first vote and the endorsing one adds the second; the provenance
  // lists both in the order they were met.
  EXPECT_EQ(rows[0].int64("votes"), 2);
  EXPECT_EQ(rows[0].text("provenance"), "r1, l1");
  EXPECT_EQ(rows[1].text("title"), "Power limits data centres");
  EXPECT_EQ(rows[1].int64("votes"), 1);
  EXPECT_EQ(rows[1].text("provenance"), "l1");
  ASSERT_TRUE(rows[1].blob("embedding").has_value());
  // The floats are compared for equality, so the vector has to survive the JSON reply and the blob
  // without any rounding.
  EXPECT_EQ(Vector::floats(*rows[1].blob("embedding")), atSimilarity(0.81));
  EXPECT_TRUE(logged("Distilled AI developments / Compute: 2 new rules, 1 endorsements, from 2 model(s)"));
  EXPECT_EQ(script("r1").calls().at(0).model, "r1-model");
  EXPECT_EQ(script("r1").calls().at(0).request.purpose, "distil");
}

TEST_F(DistilTest, RepeatsWithinOneCallEndorseTheRuleJustAdded) {
  // The same rule twice from one model: one rule and an endorsement that adds no vote but
  // is counted; then a second model proposing it gives the second vote.
  script("r1").answer(rulesAnswer({rule("Export controls slow rivals"), rule("Export controls slow rivals")}));
  script("l1").answer(rulesAnswer({rule("Export controls slow rivals")}));
  // The targets name l1 first, yet r1 is read first because remote models come before local ones,
  // as the provenance shows. r1 adds the rule and then endorses it, and l1 endorses it again,
  // which makes two endorsements. The votes stop at 2, since a model already in the provenance
  // adds none.
  EXPECT_EQ(distil(engine(), "ai", "States and AI", {"l1", "r1"}, 8), (DistilCounts{1, 2}));
  const Row row = ruleTitled("Export controls slow rivals");
  EXPECT_EQ(row.int64("votes"), 2);
  EXPECT_EQ(row.text("provenance"), "r1, l1");
}

TEST_F(DistilTest, ReadsEachElementAsTheAnswerGivesIt) {
  // A title needs at least four characters: "Abc" is skipped and "Four" is read. "when" and "then"
  // must be texts but may be empty, so an empty condition is stored while a missing or numeric one
  // drops the element.
  script("r1").answer(rulesAnswer({
      JSONValue::object({{"title", "Abc"}, {"when", "w"}, {"then", "t"}}),             // title too short
      JSONValue::object({{"title", "Four"}, {"when", ""}, {"then", ""}}),              // read
      JSONValue::object({{"title", "No when at all"}, {"then", "t"}}),                 // skipped
      JSONValue::object({{"title", "When is a number"}, {"when", 3}, {"then", "t"}}),  // skipped
      JSONValue("a text, not a rule"),                                                 // skipped
      JSONValue::object({{"title", "Too strong"}, {"when", "w"}, {"then", "t"}, {"strength", 1.7}}),
      JSONValue::object({{"title", "As a percentage"}, {"when", "w"}, {"then", "t"}, {"strength", "80%"}}),
      JSONValue::object({{"title", "Below nothing"}, {"when", "w"}, {"then", "t"}, {"strength", -0.2}}),
      JSONValue::object({{"title", "Strength in words"},
                         {"when", "w"},
                         {"then", "t"},
                         {"strength", "high"},
                         {"evidence", "folklore"},
                         {"topic", "Another topic"},
                         {"source", "Someone, Some book"}}),
  }));
  // Five of the nine elements are stored; the four skipped ones are neither counted nor treated as
  // an error.
  EXPECT_EQ(distil(engine(), "ai", "Regulation, liability and safety incidents", {"r1"}, 8), (DistilCounts{5, 0}));

  struct Expected {
    std::string title;
    double strength;
    std::string evidence;
  };
  // Strength follows the same reading as profile weights: 1.7 is clamped to 1.0, -0.2 to 0.0,
  // "80%" becomes 0.8, and a missing or wordy value gives 0.5. Evidence defaults to "contested"
  // when absent, but an unfamiliar word such as "folklore" is kept as given.
  const std::vector<Expected> expected = {{"Four", 0.5, "contested"},
                                          {"Too strong", 1.0, "contested"},
                                          {"As a percentage", 0.8, "contested"},
                                          {"Below nothing", 0.0, "contested"},
                                          {"Strength in words", 0.5, "folklore"}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.title);
    const Row row = ruleTitled(e.title);
    EXPECT_DOUBLE_EQ(row.real("strength"), e.strength);
    EXPECT_EQ(row.text("evidence"), e.evidence);
    EXPECT_EQ(row.text("module"), "ai");
    // The topic is the one passed to distil(); the last element's own "Another topic" is ignored.
    EXPECT_EQ(row.text("topic"), "Regulation, liability and safety incidents");
    EXPECT_EQ(row.text("source"), "");  // "ai" is no canon module
    EXPECT_EQ(row.int64("enabled"), 1);
  }
  EXPECT_EQ(ruleTitled("Four").text("cond"), "");

  // A canon module keeps the source.
  script("r1").answer(rulesAnswer({JSONValue::object(
      {{"title", "Fear, honour and interest"}, {"when", "w"}, {"then", "t"}, {"source", "Thucydides, History"}})}));
  EXPECT_EQ(distil(engine(), "strategy", "Power", {"r1"}, 8), (DistilCounts{1, 0}));
  EXPECT_EQ(ruleTitled("Fear, honour and interest").text("source"), "Thucydides, History");
  EXPECT_EQ(ruleTitled("Fear, honour and interest").text("module"), "strategy");
}

TEST_F(DistilTest, TargetsChooseAmongTheReadyProvidersInListOrder) {
  // The distil task is r2's alone, yet a target names r1; an unknown target is ignored.
  editSettings([](EngineSettings& s) { s.taskModels["distil"] = {"r2"}; });
  script("r1").answer(rulesAnswer({rule("Only from r1")}));
  // Targets override the task assignment but do not widen the choice beyond the ready providers.
  // "nobody" matches none of them and is passed over without an error as long as another target
  // remains.
  EXPECT_EQ(distil(engine(), "ai", "Compute", {"nobody", "r1"}, 5), (DistilCounts{1, 0}));
  EXPECT_EQ(script("r2").calls().size(), 0u);
  EXPECT_EQ(script("l1").calls().size(), 0u);
  // The limit reaches the model through the wording of the prompt.
  EXPECT_NE(script("r1").calls().at(0).request.prompt.find("Give up to 5 rules"), std::string::npos);

  // Without targets: the distillers.
  script("r2").answer(rulesAnswer({rule("Only from r2")}));
  // An empty target list falls back to the models assigned to the distil task, here r2 alone. r1's
  // count stays at the one call made above.
  EXPECT_EQ(distil(engine(), "ai", "Compute", {}, 8), (DistilCounts{1, 0}));
  EXPECT_EQ(script("r1").calls().size(), 1u);
  EXPECT_EQ(ruleTitled("Only from r2").text("provenance"), "r2");
}

TEST_F(DistilTest, FailuresBeforeAnyRuleIsWritten) {
  // Turns the outcome into text, so that an unexpected success shows up as "no error" in the
  // failed comparison.
  const auto message = [&](const std::string& module, const std::vector<std::string>& targets) {
    const std::optional<LLMError> error = llmErrorOf([&] { distil(engine(), module, "Compute", targets, 8); });
    return error ? std::string(error->what()) : std::string("no error");
  };
  EXPECT_EQ(message("astrology", {"r1"}), "no such module: astrology");
  EXPECT_EQ(message("AI", {"r1"}), "no such module: AI");
  // Module names and targets are matched with their case, so "AI" and "R1" are both unknown. When
  // no target is left the call fails; it does not fall back to the distillers.
  EXPECT_EQ(message("ai", {"nobody", "R1"}), "No model is ready to distil from.");
  EXPECT_EQ(script("r1").calls().size(), 0u);

  // Every model fails or answers without JSON.
  script("r1").fail(LLMError::http("r1.example", 503, "busy"));
  LLMResponse text;
  text.text = "no JSON here";
  script("r2").answer(text);
  script("l1").fail(LLMError::refused("no"));
  // An HTTP error, an answer without JSON and a refusal all come to the same thing here: no rules
  // from that model. Only when this is true of every model asked does distil() throw.
  EXPECT_EQ(message("ai", {"r1", "r2", "l1"}), "No model returned rules for AI developments: Compute.");
  EXPECT_TRUE(ruleRows().empty());

  // One failing model only loses its own answer.
  script("r1").fail(LLMError::http("r1.example", 503, "busy"));
  script("r2").answer(rulesAnswer({rule("From the model that answered")}));
  EXPECT_EQ(distil(engine(), "ai", "Compute", {"r1", "r2"}, 8), (DistilCounts{1, 0}));
  // The model count in the log covers those that returned rules, so r1's failure leaves 1 although
  // two were asked.
  EXPECT_TRUE(logged("Distilled AI developments / Compute: 1 new rules, 0 endorsements, from 1 model(s)"));
}

TEST_F(DistilTest, AProposalThatCannotBeEmbeddedIsStoredUncompared) {
  refuseToEmbed("Capex follows hype");
  script("r1").answer(rulesAnswer({rule("Capex follows hype"), rule("Capex follows hype")}));
  // The two proposals are identical, yet without a vector neither can be compared, so both are
  // stored as new rules and no endorsement is counted.
  EXPECT_EQ(distil(engine(), "ai", "Markets", {"r1"}, 8), (DistilCounts{2, 0}));
  const Rows rows = ruleRows();
  ASSERT_EQ(rows.size(), 2u);
  for (const Row& row : rows) EXPECT_TRUE(isNull(row.value("embedding")));
}

TEST_F(DistilTest, OnlyWritesTheDatabaseTookAreCounted) {
  choose("Talent moves lead news", atSimilarity(1.0));
  choose("Departures come first", atSimilarity(0.9));
  script("r1").answer(rulesAnswer({rule("Talent moves lead news")}));
  script("l1").answer(rulesAnswer({rule("Departures come first"), rule("Leaks precede launches")}));
  // The triggers make SQLite reject exactly two writes: any change of votes, which is how an
  // endorsement is recorded, and the insertion of one title. Both must exist before distil() runs.
  store().db().execute(
      "CREATE TRIGGER refuse_endorsement BEFORE UPDATE OF votes ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END");
  store().db().execute(
      "CREATE TRIGGER refuse_leaks BEFORE INSERT ON rule WHEN NEW.title = 'Leaks precede launches' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The third count holds the refused writes. "Departures come first" is 0.9 similar to r1's rule,
  // so it is tried as an endorsement and fails; "Leaks precede launches" is unrelated, so it is
  // tried as a new rule and fails. Neither failure stops the run or undoes the rule already
  // stored.
  EXPECT_EQ(distil(engine(), "ai", "The labs", {"r1", "l1"}, 8), (DistilCounts{1, 0, 2}));
  EXPECT_EQ(ruleRows().size(), 1u);
  EXPECT_EQ(ruleTitled("Talent moves lead news").int64("votes"), 1);
  // 19 is SQLite's constraint error, the code that RAISE(ABORT) produces, and "refused" is the
  // trigger's own message.
  EXPECT_TRUE(logged("Could not store the rule \"Leaks precede launches\" from l1 (SQLite error 19: refused)"));
  EXPECT_TRUE(logged("Could not record l1's endorsement of rule " +
                     std::to_string(ruleTitled("Talent moves lead news").int64("id")) + " (SQLite error 19: refused)"));
  // l1 still counts as a model that answered, although nothing it proposed was stored.
  EXPECT_TRUE(logged("Distilled AI developments / The labs: 1 new rules, 0 endorsements, from 2 model(s)"));
}

}  // namespace
}  // namespace drovi
