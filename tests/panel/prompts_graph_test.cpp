// Requests that fill the knowledge graph: extraction, history growth, historical findings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/prompts_fixture.h"

namespace drovi {
namespace {

using test::accented;
using test::graphNode;
using test::kDay;
using test::kNow;

// The prompts drop the "factor:" prefix and add the subkind in square brackets, so this node reads
// "fear: Fear of loss [emotion]". A pattern key loses its prefix in the same way, and the node
// below, having no subkind, gets no brackets.
const std::vector<Node> kFactors = {graphNode(NodeKind::Factor, "factor:fear", "Fear of loss", "emotion")};
const std::vector<Node> kPatterns = {graphNode(NodeKind::Pattern, "pattern:escalation", "Escalation spiral")};

// Builds a news item or a specialist note. The tests of historical findings give only title and
// body, since source name and date don't show in that prompt; in the extraction prompt a missing
// date reads "undated".
Signal signal(std::string title, std::string body, std::string sourceName = "",
              std::optional<TimePoint> published = std::nullopt) {
  Signal s;
  s.title = std::move(title);
  s.body = std::move(body);
  s.sourceName = std::move(sourceName);
  s.publishedAt = published;
  return s;
}

// The second item has an empty body and therefore no indented line at all, not a blank one. Item
// numbers start at 1, and the answer refers back to items by them.
TEST(ExtractRequest, Prompt) {
  const std::vector<Signal> signals = {
      signal("Port strike spreads", "Workers at Durban joined.", "Reuters", kNow - kDay),
      signal("Blog post", "", "Substack"),
  };
  EXPECT_EQ(Prompts::extract(signals, kFactors, kPatterns).prompt,
            "FACTOR KEYS (key: meaning)\nfear: Fear of loss [emotion]\n"
            "\nPATTERN KEYS (key: meaning)\nescalation: Escalation spiral\n"
            "\nNEWS ITEMS\n"
            "[1] Port strike spreads (Reuters, 2024-03-09)\n"
            "    Workers at Durban joined.\n"
            "[2] Blog post (Substack, undated)\n"
            "\nRefer to items by the number in square brackets.");
}

// 400 characters are 1200 bytes of this text. A cut at 400 bytes would leave 133 characters and a
// broken one, a cut at 400 code points only 200. The closing "Refer" follows directly, so nothing
// marks the cut.
TEST(ExtractRequest, BodiesAreCutToFourHundredCharacters) {
  const std::string prompt = Prompts::extract({signal("T", accented(1000), "S")}, {}, {}).prompt;
  EXPECT_NE(prompt.find("[1] T (S, undated)\n    " + accented(400) + "\n\nRefer"), std::string::npos);
}

// Built from empty lists, since the shape of the answer is what is checked and not the items.
TEST(ExtractRequest, AnswerSchema) {
  const JSONValue story = (*Prompts::extract({}, {}, {}).schema)["properties"]["stories"]["items"];
  EXPECT_EQ(story["required"].text(),
            R"(["domain","entities","factors","items","nature","patterns","salience","summary","title"])");
  EXPECT_EQ(story["properties"]["nature"]["enum"].text(),
            R"(["action","decision","data","statement","forecast","rumour","structural"])");
  EXPECT_EQ(
      story["properties"]["items"].text(),
      R"({"description":"Numbers of the news items this story covers.","items":{"type":"integer"},"type":"array"})");
  EXPECT_EQ(story["properties"]["entities"]["items"].text(),
            R"({"additionalProperties":false,"properties":{"name":{"type":"string"},)"
            R"("role":{"enum":["origin","affected","party"],"type":"string"},)"
            R"("type":{"enum":["state","organisation","person","market","place","technology","other"],)"
            R"("type":"string"}},"required":["name","role","type"],"type":"object"})");
  EXPECT_EQ(story["properties"]["title"].text(), R"({"type":"string"})");
  // Compared with the shared builder's own result, so a change to the weighted key passes here as
  // long as the story schema still uses it.
  EXPECT_EQ(story["properties"]["factors"]["items"], Prompts::weightedKey());
}

// Patterns come before factors here and their headings carry no "(key: meaning)", the reverse of
// the extraction prompt. Existing cases share one line, joined by semicolons, and the requested
// count appears in the closing sentence.
TEST(HistoryRequest, Prompt) {
  EXPECT_EQ(
      Prompts::history("coups in the Sahel", 3, {"Mali coup 2012", "Niger coup 2023"}, kFactors, kPatterns).prompt,
      "THEME\ncoups in the Sahel\n"
      "\nPATTERN KEYS\nescalation: Escalation spiral\n"
      "\nFACTOR KEYS\nfear: Fear of loss [emotion]\n"
      "\nCASES ALREADY IN THE CORPUS (do not repeat)\nMali coup 2012; Niger coup 2023"
      "\n\nAdd 3 new historical cases for this theme. Years before the common era are negative.");
}

// With no existing cases the heading stays and an empty line takes the place of the list, hence
// the three line breaks in a row.
TEST(HistoryRequest, CorpusHeadingStandsWhenEmptyAndListsAtMostFourHundred) {
  EXPECT_TRUE(Prompts::history("t", 2, {}, {}, {})
                  .prompt.ends_with("\nCASES ALREADY IN THE CORPUS (do not repeat)\n\n\nAdd 2 new historical cases for "
                                    "this theme. Years before the "
                                    "common era are negative."));
  std::vector<std::string> existing;
  // Counting from 1 makes the number in each name its position, so c400 is the last one kept and
  // c401 the first one dropped. The list is cut from the end.
  for (int i = 1; i <= 450; ++i) existing.push_back("c" + std::to_string(i));
  const std::string prompt = Prompts::history("t", 2, existing, {}, {}).prompt;
  EXPECT_NE(prompt.find("(do not repeat)\nc1; c2; "), std::string::npos);
  EXPECT_NE(prompt.find("; c400\n\nAdd 2"), std::string::npos);
  EXPECT_EQ(prompt.find("c401"), std::string::npos);
}

// Years are plain integers because the prompt asks for negative numbers before the common era; a
// date string couldn't carry them so simply.
TEST(HistoryRequest, AnswerSchema) {
  const JSONValue item = (*Prompts::history("t", 1, {}, {}, {}).schema)["properties"]["cases"]["items"];
  EXPECT_EQ(item["required"].text(), R"(["domain","end_year","factors","patterns","start_year","summary","title"])");
  EXPECT_EQ(item["properties"]["start_year"].text(), R"({"type":"integer"})");
  EXPECT_EQ(item["properties"]["summary"]["description"],
            JSONValue("One or two sentences: what happened, by what mechanism, how it ended."));
}

// The first note loses its source and the space before it, while the second has none and stays
// whole. Both keep their number, which the answer returns as item.
TEST(HistoricalFindingsRequest, Prompt) {
  const std::vector<Signal> notes = {
      signal("The 1953 coup in Iran", "Mossadegh was removed in a coup. Source: Kinzer, All the Shah's Men."),
      signal("Thermidor", "Robespierre fell in 1794."),
  };
  EXPECT_EQ(Prompts::historicalFindings(notes, kFactors, kPatterns).prompt,
            "PATTERN KEYS\nescalation: Escalation spiral\n"
            "\nFACTOR KEYS\nfear: Fear of loss [emotion]\n"
            "\nSPECIALIST NOTES\n"
            "[1] The 1953 coup in Iran\n    Mossadegh was removed in a coup.\n"
            "[2] Thermidor\n    Robespierre fell in 1794.\n"
            "\nGive one case per note, with the note's number in square brackets as item.");
}

TEST(HistoricalFindingsRequest, NotesAreCutAtTheirSourceThenToNineHundredCharacters) {
  struct Case {
    std::string body;
    std::string shown;
  };
  // 1000 characters before a source come down to 900, and with two sources the first one ends the
  // text. A body that is only a source leaves a line of four spaces. The last case has a
  // lower-case word and no space after the colon, so it doesn't count as a source.
  const std::vector<Case> cases = {
      {accented(1000) + " Source: a book", accented(900)},
      {accented(500) + " Source: one Source: two", accented(500)},
      {accented(950), accented(900)},
      {" Source: only a source", ""},
      {"No source:here", "No source:here"},
  };
  for (const Case& c : cases) {
    const std::string prompt = Prompts::historicalFindings({signal("T", c.body)}, {}, {}).prompt;
    // The body's size in bytes identifies the failing case, as the bodies themselves are too long
    // to print.
    EXPECT_NE(prompt.find("[1] T\n    " + c.shown + "\n\nGive one case"), std::string::npos) << c.body.size();
  }
}

// The same fields as in the history schema plus two: item, which ties a case to its note, and
// lesson.
TEST(HistoricalFindingsRequest, AnswerSchema) {
  const JSONValue item = (*Prompts::historicalFindings({}, {}, {}).schema)["properties"]["cases"]["items"];
  EXPECT_EQ(item["required"].text(),
            R"(["domain","end_year","factors","item","lesson","patterns","start_year","summary","title"])");
  EXPECT_EQ(item["properties"]["lesson"]["description"],
            JSONValue("The pattern or base rate the case shows, in one sentence."));
  EXPECT_EQ(item["properties"]["item"].text(), R"({"type":"integer"})");
}

}  // namespace
}  // namespace drovi
