// The question profile: reading answer documents into graph nodes, and obtaining the profile
// from the stored answer or from one model request.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/panel/question_profile.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "graph_builder.h"
#include "support/provider_lists.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

// ---- Documents ---------------------------------------------------------------------------------

class ProfileDocumentTest : public ::testing::Test {
 protected:
  // Keys and names are resolved against `store` while the document is read, so a node has to be in
  // the graph before this is called.
  QuestionProfile read(const std::string& json) { return profileFromDocument(store, JSONValue::parse(json)); }

  // The order of these members matters, since each initializer uses the ones above it: the
  // directory gives the store its file, the builder writes to the store, and the ids come from the
  // builder. Destruction runs the other way, so the store goes before its directory.
  test::TempDir dir;
  Store store{dir.file("profile.sqlite").string()};
  test::GraphBuilder graph{store};
  std::int64_t escalation = graph.node(NodeKind::Pattern, "", "Escalation");  // key "pattern:escalation"
  std::int64_t fear = graph.node(NodeKind::Factor, "drive", "Fear");          // key "factor:fear"
  std::int64_t un = graph.node(NodeKind::Entity, "", "United Nations");
  std::int64_t kremlin = graph.node(NodeKind::Entity, "", "The Kremlin", "Seat of the Russian presidency");
};

TEST_F(ProfileDocumentTest, WeightsReadAsNumbersWithinZeroAndOne) {
  struct Case {
    const char* weight;  // JSON text of the "weight" member; empty: no member
    double expected;
  };
  // A percentage is divided by 100 and surrounding blanks are ignored, so " 25% " gives 0.25.
  // Numbers outside the range are clamped: 1.4 to 1.0 and -0.2 to 0.0. Whatever is no usable
  // number, including a missing member, null, true and the text "nan", gives the middle value 0.5
  // and does not drop the entry.
  const Case cases[] = {
      {R"("70%")", 0.7}, {R"("0.7")", 0.7},  {"0.7", 0.7},  {"1.4", 1.0},         {"-0.2", 0.0},     {"true", 0.5},
      {"", 0.5},         {R"("high")", 0.5}, {"null", 0.5}, {R"(" 25% ")", 0.25}, {R"("nan")", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    // An empty case text leaves the member out altogether. The same member goes into a pattern and
    // a factor, which shows that both lists read weights by one rule.
    const std::string member = *c.weight ? std::string(R"(, "weight": )") + c.weight : "";
    const QuestionProfile profile =
        read(R"({"patterns": [{"key": "escalation")" + member + R"(}], "factors": [{"key": "fear")" + member + "}]}");
    ASSERT_EQ(profile.patterns.size(), 1u);
    // The size is asserted first because `at` throws when the id is missing, which would end the
    // test without naming the cause.
    EXPECT_DOUBLE_EQ(profile.patterns.at(escalation), c.expected);
    ASSERT_EQ(profile.factors.size(), 1u);
    EXPECT_DOUBLE_EQ(profile.factors.at(fear), c.expected);
  }
}

TEST_F(ProfileDocumentTest, KeysNeedTheirNodeUnderTheBareKey) {
  struct Case {
    const char* element;
    bool found;
  };
  // The lookup puts the kind's prefix before the key exactly as written, so "escalation" reaches
  // "pattern:escalation" and any other spelling misses. An element that is no object, or whose key
  // is no text, is skipped without an error.
  const Case cases[] = {
      {R"({"key": "escalation", "weight": 1})", true},
      {R"({"key": "pattern:escalation", "weight": 1})", false},  // the prefix is added again
      {R"({"key": "Escalation", "weight": 1})", false},          // no slug, no case folding
      {R"({"key": " escalation", "weight": 1})", false},         // no trimming
      {R"({"key": "no-such-pattern", "weight": 1})", false},
      {R"({"key": 5, "weight": 1})", false},
      {R"("escalation")", false},
      {R"({"weight": 1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const QuestionProfile profile = read(std::string(R"({"patterns": [)") + c.element + "]}");
    EXPECT_EQ(profile.patterns.count(escalation), c.found ? 1u : 0u);
    // The size is checked beside the id so that a wrong node matched by a bad key would also fail
    // the case.
    EXPECT_EQ(profile.patterns.size(), c.found ? 1u : 0u);
  }
  // A later entry of the same node wins; a factor key is looked up with its own prefix only.
  const QuestionProfile profile =
      read(R"({"patterns": [{"key": "escalation", "weight": 0.2}, {"key": "fear", "weight": 1}, )"
           R"({"key": "escalation", "weight": 0.9}], "factors": [{"key": "escalation", "weight": 1}]})");
  // The weight 0.2 is overwritten by 0.9, not added to it or averaged. "fear" among the patterns
  // is sought as "pattern:fear", and "escalation" among the factors as "factor:escalation";
  // neither node exists.
  EXPECT_EQ(profile.patterns, (std::unordered_map<std::int64_t, double>{{escalation, 0.9}}));
  EXPECT_TRUE(profile.factors.empty());
}

TEST_F(ProfileDocumentTest, EntitiesAreFoundByKeyThenByWordsAndAllNamesBecomeKeywords) {
  const QuestionProfile profile = read(R"({
      "entities": ["United Nations", "Atlantis League", "united  NATIONS!", "Kremlin", "", 7, "Seat of the Russian"],
      "keywords": ["sanctions", 3, "oil"]})");
  // "united  NATIONS!" has the same slug; "Kremlin" and "Seat of the Russian" are found in the
  // title and summary; the unknown and the blank name add no id.
  EXPECT_EQ(profile.entities, (std::vector<std::int64_t>{un, un, kremlin, kremlin}));
  // The document's own keywords come first, then each entity text as it was spelled, even those
  // that matched no node and the blank one. The numbers 3 and 7 are dropped because only texts are
  // taken.
  EXPECT_EQ(profile.keywords, (std::vector<std::string>{"sanctions", "oil", "United Nations", "Atlantis League",
                                                        "united  NATIONS!", "Kremlin", "", "Seat of the Russian"}));
}

// A member of the wrong type counts as absent: here "patterns" is an object where an array is
// expected, and "entities" is a plain text. A document that is no object at all reads the same
// way.
TEST_F(ProfileDocumentTest, DocumentsWithoutMembersGiveTheEmptyProfile) {
  for (const char* json :
       {"{}", "[]", "\"text\"", "null", R"({"patterns": {"key": "escalation"}, "entities": "UN"})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read(json), QuestionProfile());
  }
}

// ---- Obtaining a profile -----------------------------------------------------------------------

class ProfileRequestTest : public test::EngineFixture {
 protected:
  ProfileRequestTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_NO_SUBSCRIPTION", "1");
    env_.set("XAI_API_KEY", "test-key");
    // Grok is the only provider enabled, so it reads.
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& p : list) p.enabled = p.id == "grok";
    test::saveProviders(engine().registry(), list);
    // The upsert hands back the id, and the question is then read from its row, so the tests pass
    // profile() the stored record.
    question = *QuestionStore(store().db(), engine().clock())
                    .question(QuestionStore(store().db(), engine().clock())
                                  .upsertQuestion({"Will the truce hold?", "", {}, "", "user", "", "", {}})
                                  .id);
  }

  // Starts from the registry's current list, so the other settings of each provider stay as they
  // are.
  void disableAll() {
    std::vector<ProviderConfig> list = engine().registry().providers();
    for (ProviderConfig& p : list) p.enabled = false;
    test::saveProviders(engine().registry(), list);
  }

  // Sets both the text and the parsed value. The value is what counts: an answer with text alone
  // gives no profile, as the failure test shows.
  static LLMResponse jsonAnswer(const std::string& json) {
    LLMResponse r;
    r.text = json;
    r.json = JSONValue::parse(json);
    return r;
  }

  Question question;
};

// A stored text settles the matter even when it cannot be parsed: "{not json" and the empty text
// give no profile, yet no model is asked to replace them. "{}" and "[]" parse and give the empty
// profile, which differs from having none.
TEST_F(ProfileRequestTest, StoredTextIsReusedWithoutAModelCall) {
  struct Case {
    const char* stored;
    bool hasProfile;
  };
  const Case cases[] = {{"{}", true}, {"[]", true}, {"{not json", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    QuestionStore(store().db(), engine().clock()).setQuestionProfile(question.id, c.stored);
    const std::optional<QuestionProfile> result = profile(engine(), question);
    EXPECT_EQ(result.has_value(), c.hasProfile);
    if (result) {
      EXPECT_EQ(*result, QuestionProfile());
    }
    EXPECT_EQ(QuestionStore(store().db(), engine().clock()).questionProfile(question.id), c.stored);  // left as it was
  }
  EXPECT_TRUE(script_.calls().empty());
}

TEST_F(ProfileRequestTest, AnAnswerIsStoredCompactAndRead) {
  // The title is turned into the key "pattern:truce-erosion", which the answer's bare key
  // "truce-erosion" then reaches.
  const std::int64_t pattern = test::GraphBuilder(store()).node(NodeKind::Pattern, "", "Truce erosion");
  script_.answer(jsonAnswer(R"({"patterns": [{"key": "truce-erosion", "weight": "80%"}],
                                "factors": [], "entities": [], "keywords": ["truce"]})"));
  const std::optional<QuestionProfile> result = profile(engine(), question);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->patterns, (std::unordered_map<std::int64_t, double>{{pattern, 0.8}}));
  EXPECT_EQ(result->keywords, std::vector<std::string>{"truce"});
  // What is stored is the answer itself, with its members sorted by name and the spacing removed.
  // The weight stays the text "80%" and the key stays a key; 0.8 and the node id arise only when
  // the document is read.
  EXPECT_EQ(QuestionStore(store().db(), engine().clock()).questionProfile(question.id),
            R"({"entities":[],"factors":[],"keywords":["truce"],"patterns":[{"key":"truce-erosion","weight":"80%"}]})");
  // One request, for the bulk model, with the profile purpose; the next call reuses the row.
  ASSERT_EQ(script_.calls().size(), 1u);
  EXPECT_EQ(script_.calls()[0].model, "grok-4.3");
  EXPECT_EQ(script_.calls()[0].request.purpose, "profile");
  EXPECT_TRUE(profile(engine(), question).has_value());
  EXPECT_EQ(script_.calls().size(), 1u);
}

TEST_F(ProfileRequestTest, AProviderWithoutACheapModelIsAskedForItsModel) {
  std::vector<ProviderConfig> list = engine().registry().providers();
  for (ProviderConfig& p : list) {
    // With no cheap model set, the request falls back to the provider's main model: "grok-4.7" in
    // place of the "grok-4.3" seen in the test above.
    if (p.id == "grok") p.cheapModel.clear();
  }
  test::saveProviders(engine().registry(), list);
  script_.answer(jsonAnswer("{}"));
  EXPECT_TRUE(profile(engine(), question).has_value());
  EXPECT_EQ(script_.models(), std::vector<std::string>{"grok-4.7"});
}

TEST_F(ProfileRequestTest, FailuresGiveNoProfileAndStoreNothing) {
  // The call fails: logged, nothing stored, and the next dossier asks again.
  script_.fail(LLMError::failed("service down"));
  EXPECT_FALSE(profile(engine(), question).has_value());
  // The missing row is what lets a later call ask again, because any stored text, even an unusable
  // one, would stop the request.
  EXPECT_FALSE(QuestionStore(store().db(), engine().clock()).questionProfile(question.id).has_value());
  const std::vector<std::string> log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Could not place the question in the graph (service down); the dossier will use wording alone"),
            log.end());

  // An answer without JSON: nothing stored, nothing logged but the line told before the call.
  LLMResponse plain;
  plain.text = "no json here";
  script_.answer(plain);
  EXPECT_FALSE(profile(engine(), question).has_value());
  EXPECT_FALSE(QuestionStore(store().db(), engine().clock()).questionProfile(question.id).has_value());
  const std::vector<std::string> after = logLines();
  // `log` was taken after the failed call, so exactly one line may have been added since, the one
  // announcing the request.
  ASSERT_EQ(after.size(), log.size() + 1);
  EXPECT_TRUE(after.back().starts_with("Reading the question with ")) << after.back();

  // No provider for the reading task: no call at all.
  disableAll();
  EXPECT_FALSE(profile(engine(), question).has_value());
  // The two calls are the failed one and the one answered without JSON; a failed call is recorded
  // too. With all providers disabled, none is added.
  EXPECT_EQ(script_.calls().size(), 2u);
}

}  // namespace
}  // namespace drovi
