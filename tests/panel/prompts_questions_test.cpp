// Requests about questions: proposing, profiling, cross impacts and resolution checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/prompts_fixture.h"

namespace drovi {
namespace {

using test::accented;
using test::FakeClock;
using test::graphNode;
using test::kDay;
using test::kNow;
using test::makeQuestion;

// Spliced into the serialized schema below and compared as text, so the order of the names and the
// lack of spaces count. The two raw literals join into one JSON array.
const char* kSphereEnum =
    R"(["geopolitics","conflict","politics","monetary","markets","business","energy","technology","society",)"
    R"("power","belief","environment"])";

// Counting starts at 1, so numbered("q", 75) gives "q1" to "q75", and an n below 1 gives an empty
// list.
std::vector<std::string> numbered(const char* stem, int n) {
  std::vector<std::string> items;
  for (int i = 1; i <= n; ++i) items.push_back(stem + std::to_string(i));
  return items;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProposeQuestionsRequest, Prompt) {
  Node ecb = graphNode(NodeKind::Event, "event:ecb-holds", "ECB holds rates");
  ecb.summary = "The ECB kept its deposit rate at 4%.";
  Node strike = graphNode(NodeKind::Event, "event:durban-strike", "Strike at Durban port");
  strike.summary = "Dock workers walked out.";
  // The fake clock fixes the day in the first line of the prompt; with the real clock the expected
  // text would hold for one day only.
  const LLMRequest r = Prompts::proposeQuestions({ecb, strike}, {"Will the Fed cut in June?"}, 5, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10.\n\nRECENT DEVELOPMENTS\n"
            "- ECB holds rates: The ECB kept its deposit rate at 4%.\n"
            "- Strike at Durban port: Dock workers walked out.\n"
            "\nQUESTIONS ALREADY BEING TRACKED (do not repeat these)\n"
            "- Will the Fed cut in June?\n"
            "\nWrite 5 new questions raised by these developments.");
}

TEST(ProposeQuestionsRequest, EmptyListsAndTheCapOnExistingQuestions) {
  const FakeClock clock(kNow);
  // With nothing tracked, the heading for existing questions disappears together with its list,
  // while the RECENT DEVELOPMENTS heading stays even when no event follows it.
  EXPECT_EQ(Prompts::proposeQuestions({}, {}, 3, clock).prompt,
            "Today is 2024-03-10.\n\nRECENT DEVELOPMENTS\n\nWrite 3 new questions raised by these developments.");
  // Of 75 questions the first 60 are listed. The check on "- q60" followed by the closing request
  // shows that q60 is the last entry, and "q61" cannot match inside an earlier name.
  const std::string prompt = Prompts::proposeQuestions({}, numbered("q", 75), 3, clock).prompt;
  EXPECT_TRUE(contains(prompt, "(do not repeat these)\n- q1\n- q2\n"));
  EXPECT_TRUE(contains(prompt, "- q60\n\nWrite 3"));
  EXPECT_FALSE(contains(prompt, "q61"));
}

TEST(ProposeQuestionsRequest, AnswerSchema) {
  // The default clock will do here because the schema holds no date. Object keys are expected in
  // alphabetical order, whereas the enum keeps its own order. The std::string around the first
  // part is needed because a literal and a const char* cannot be added.
  EXPECT_EQ(Prompts::proposeQuestions({}, {}, 3).schema->text(),
            std::string(R"({"additionalProperties":false,"properties":{"questions":{"items":{)"
                        R"("additionalProperties":false,"properties":{"category":{"enum":)") +
                kSphereEnum +
                R"(,"type":"string"},)"
                R"("criteria":{"description":"Exactly what must be true, and by when, for YES.","type":"string"},)"
                R"("deadline":{"description":"YYYY-MM-DD","type":"string"},)"
                R"("text":{"description":"The question, starting with \"Will\".","type":"string"}},)"
                R"("required":["category","criteria","deadline","text"],"type":"object"},"type":"array"}},)"
                R"("required":["questions"],"type":"object"})");
}

TEST(ProfileRequest, Prompt) {
  // The factors are passed before the patterns, yet the prompt lists the patterns first. A key
  // without a kind prefix, such as "overreach", is printed as it is, and a factor's subkind
  // follows its title in brackets.
  const LLMRequest r = Prompts::profile(makeQuestion("Will the ECB cut?", "A cut is announced."),
                                        {"European Central Bank", "United States"},
                                        {graphNode(NodeKind::Factor, "factor:fear", "Fear of loss", "emotion")},
                                        {graphNode(NodeKind::Pattern, "pattern:escalation", "Escalation spiral"),
                                         graphNode(NodeKind::Pattern, "overreach", "Imperial overreach")});
  EXPECT_EQ(r.prompt,
            "PATTERN KEYS\nescalation: Escalation spiral\noverreach: Imperial overreach\n"
            "\nFACTOR KEYS\nfear: Fear of loss [emotion]\n"
            "\nBODIES ALREADY IN THE GRAPH\nEuropean Central Bank; United States\n"
            "\nQUESTION\nWill the ECB cut?\n"
            "\nRESOLUTION CRITERIA\nA cut is announced.\n");
}

// Each list strips its own prefix wherever it occurs: "factor:elite-factor:split" loses "factor:"
// twice and becomes "elite-split". A prefix of the other kind stays, so "pattern:odd" is unchanged
// among the factors. An empty subkind still prints its brackets, while empty bodies and criteria
// drop their whole sections.
TEST(ProfileRequest, KeysLoseEveryOccurrenceOfTheirKindPrefixOnly) {
  const LLMRequest r = Prompts::profile(makeQuestion("Q?"), {},
                                        {graphNode(NodeKind::Factor, "factor:elite-factor:split", "Split", ""),
                                         graphNode(NodeKind::Factor, "pattern:odd", "Odd", "x")},
                                        {graphNode(NodeKind::Pattern, "pattern:factor:mixed", "Mixed")});
  EXPECT_EQ(r.prompt,
            "PATTERN KEYS\nfactor:mixed: Mixed\n"
            "\nFACTOR KEYS\nelite-split: Split []\npattern:odd: Odd [x]\n"
            "\nQUESTION\nQ?\n");
}

TEST(ProfileRequest, CriteriaAreCutToSixHundredCharacters) {
  const std::string prompt = Prompts::profile(makeQuestion("Q?", accented(1000)), {}, {}, {}).prompt;
  // Matching the end of the prompt proves that the criteria come last and that the cut adds no
  // mark such as an ellipsis.
  EXPECT_TRUE(prompt.ends_with("\nRESOLUTION CRITERIA\n" + accented(600) + "\n"));
}

TEST(ProfileRequest, AnswerSchema) {
  // The schema is copied out because the request that holds it is a temporary, gone at the end of
  // this statement.
  const JSONValue schema = *Prompts::profile(makeQuestion("Q?"), {}, {}, {}).schema;
  EXPECT_EQ(schema["required"].text(), R"(["entities","factors","keywords","patterns"])");
  for (const char* list : {"entities", "keywords"}) {
    EXPECT_EQ(schema["properties"][list].text(), R"({"items":{"type":"string"},"type":"array"})") << list;
  }
}

TEST(CrossImpactRequest, Prompt) {
  // The number in each entry appears in brackets in the prompt, and the probability becomes a
  // percentage, 0.3 giving 30%. The "100%" in the second question must come through unchanged,
  // which would fail if question text were ever used as a format string.
  const std::vector<CrossImpactOther> others = {
      {1, makeQuestion("Will the euro fall below 1.05?"), 0.3},
      {2, makeQuestion("Will Italian spreads widen by 100% or more?"), 0.56},
  };
  const LLMRequest r =
      Prompts::crossImpact(makeQuestion("Will the ECB cut?", "A cut is announced."), 0.42, others, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10.\n\n"
            "ANCHOR QUESTION A (current probability 42%)\nWill the ECB cut?\n"
            "Criteria: A cut is announced.\n"
            "\nOTHER QUESTIONS\n"
            "[1] (current probability 30%) Will the euro fall below 1.05?\n"
            "[2] (current probability 56%) Will Italian spreads widen by 100% or more?\n");
}

TEST(CrossImpactRequest, AnchorCriteriaAreCutToFourHundredCharacters) {
  const std::string prompt = Prompts::crossImpact(makeQuestion("A?", accented(1000)), 0.5, {}, FakeClock(kNow)).prompt;
  // The limit here is 400 characters, not the 600 of the profile request. The heading for the
  // other questions remains although the list is empty.
  EXPECT_TRUE(contains(prompt, "\nCriteria: " + accented(400) + "\n\nOTHER QUESTIONS\n"));
  // Without criteria the whole line is left out, label included.
  EXPECT_FALSE(contains(Prompts::crossImpact(makeQuestion("A?"), 0.5, {}, FakeClock(kNow)).prompt, "Criteria"));
}

TEST(CrossImpactRequest, AnswerSchema) {
  // The indexing reaches the schema of a single impact, the element type of the "impacts" array;
  // the checks below cover selected parts of it rather than its full text.
  const JSONValue items = (*Prompts::crossImpact(makeQuestion("A?"), 0.5, {}).schema)["properties"]["impacts"]["items"];
  EXPECT_EQ(items["required"].text(), R"(["index","mechanism","p_if_no","p_if_yes","quality"])");
  EXPECT_EQ(items["properties"]["mechanism"]["description"],
            JSONValue("One sentence: how A bears on B, or \"independent\"."));
  EXPECT_EQ(items["properties"]["p_if_yes"]["description"], JSONValue("P(B is YES | A is YES), 0 to 1."));
  EXPECT_EQ(items["properties"]["index"]["type"], JSONValue("integer"));
}

TEST(ResolutionRequest, Prompt) {
  const LLMRequest r =
      Prompts::resolution(makeQuestion("Will the ECB cut?", "A cut is announced.", kNow + 30 * kDay), FakeClock(kNow));
  EXPECT_EQ(
      r.prompt,
      "Today is 2024-03-10.\n\nQUESTION\nWill the ECB cut?\n"
      "\nRESOLUTION CRITERIA\nA cut is announced.\n"
      "\nASKED ON\n2024-02-19. Only events on or after this date count, unless the criteria name an earlier one.\n"
      "\nDEADLINE\n2024-04-09\n");
}

TEST(ResolutionRequest, NoDeadlineEndsAfterAskedOnAndCriteriaAreNeverCut) {
  const std::string criteria = accented(1000);
  const std::string prompt = Prompts::resolution(makeQuestion("Q?", criteria), FakeClock(kNow)).prompt;
  // All 1000 characters must appear, unlike in the profile and cross impact requests, which
  // shorten the criteria to 600 and 400.
  EXPECT_TRUE(contains(prompt, "\nRESOLUTION CRITERIA\n" + criteria + "\n\nASKED ON\n"));
  // Ending on this sentence shows that a question without a deadline gets no DEADLINE heading
  // either.
  EXPECT_TRUE(prompt.ends_with("unless the criteria name an earlier one.\n"));
  EXPECT_FALSE(contains(Prompts::resolution(makeQuestion("Q?"), FakeClock(kNow)).prompt, "RESOLUTION CRITERIA"));
}

TEST(ResolutionRequest, AnswerSchema) {
  // The property names are sorted, but the status values keep the order yes, no, open, so
  // reordering them in the schema breaks this comparison.
  EXPECT_EQ(
      Prompts::resolution(makeQuestion("Q?")).schema->text(),
      R"({"additionalProperties":false,"properties":{)"
      R"("evidence":{"description":"What the sources say, two or three sentences.","type":"string"},)"
      R"("source_url":{"description":"Address of the source that settles it, or an empty string.","type":"string"},)"
      R"("status":{"enum":["yes","no","open"],"type":"string"}},)"
      R"("required":["evidence","source_url","status"],"type":"object"})");
}

}  // namespace
}  // namespace drovi
