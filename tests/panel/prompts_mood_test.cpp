// Requests of the crowd-mood reading and of geocoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/prompts_fixture.h"

namespace drovi {
namespace {

using test::accented;
using test::makeQuestion;

// The source is a fixed value that none of the expected prompts shows; the tests vary the text
// alone.
CrowdPost post(std::string text) {
  CrowdPost p;
  p.source = "bluesky";
  p.text = std::move(text);
  return p;
}

// Without criteria the label stays and ends in a space, unlike the forecast request, which drops
// its section. Long criteria are cut to 600 characters here, whereas the forecast request keeps
// them whole.
TEST(MoodQueriesRequest, Prompt) {
  EXPECT_EQ(Prompts::moodQueries(makeQuestion("Will OPEC cut output?", "OPEC announces a cut.")).prompt,
            "QUESTION: Will OPEC cut output?\nRESOLVES ON: OPEC announces a cut.");
  EXPECT_EQ(Prompts::moodQueries(makeQuestion("Will OPEC cut output?")).prompt,
            "QUESTION: Will OPEC cut output?\nRESOLVES ON: ");
  EXPECT_EQ(Prompts::moodQueries(makeQuestion("Q?", accented(1000))).prompt,
            "QUESTION: Q?\nRESOLVES ON: " + accented(600));
}

// Compares the complete schema, so a new, renamed or optional field fails here. Both fields are
// required and extra ones are refused.
TEST(MoodQueriesRequest, AnswerSchema) {
  EXPECT_EQ(Prompts::moodQueries(makeQuestion("Q?")).schema->text(),
            R"({"additionalProperties":false,"properties":{)"
            R"("queries":{"items":{"description":"Two to four words.","type":"string"},"type":"array"},)"
            R"("yes_means":{"description":"What leaning YES means, then what leaning NO means.","type":"string"}},)"
            R"("required":["queries","yes_means"],"type":"object"})");
}

// Every post must stay on one line, or its continuation could be taken for another entry. A line
// feed, a carriage return and the pair of both each become one space, so the pair doesn't leave
// two. The final line break becomes a space as well, which explains the one after "four".
TEST(MoodScoresRequest, Prompt) {
  const LLMRequest r =
      Prompts::moodScores(makeQuestion("Will OPEC cut output?"), "YES expects a cut. NO expects none.",
                          {post("OPEC will cut, no doubt"), post("Line one\nline two\r\nline three\rfour\n")});
  EXPECT_EQ(r.prompt,
            "QUESTION: Will OPEC cut output?\nLEANING: YES expects a cut. NO expects none.\n\nPOSTS\n"
            "[1] OPEC will cut, no doubt\n"
            "[2] Line one line two line three four \n"
            "\nScore every post, with its number in square brackets as item.");
}

// An empty list leaves the heading and the closing instruction in place. A post of 800 characters
// is cut to 500, which is 1500 bytes of this text, and no ellipsis follows.
TEST(MoodScoresRequest, EmptyListAndLongPosts) {
  EXPECT_EQ(Prompts::moodScores(makeQuestion("Q?"), "L", {}).prompt,
            "QUESTION: Q?\nLEANING: L\n\nPOSTS\n\nScore every post, with its number in square brackets as item.");
  const std::string prompt = Prompts::moodScores(makeQuestion("Q?"), "L", {post(accented(800))}).prompt;
  EXPECT_NE(prompt.find("\n[1] " + accented(500) + "\n\nScore"), std::string::npos);
}

TEST(MoodScoresRequest, AnswerSchema) {
  // Ordinary literals are used because a raw string wouldn't process the byte escapes. The literal
  // is broken before the digit 1 because a hex escape takes in every hex digit that follows;
  // written together, the 1 would become part of the escape.
  EXPECT_EQ(Prompts::moodScores(makeQuestion("Q?"), "L", {}).schema->text(),
            "{\"additionalProperties\":false,\"properties\":{\"posts\":{\"items\":{\"additionalProperties\":false,"
            "\"properties\":{\"item\":{\"type\":\"integer\"},"
            "\"relevance\":{\"description\":\"0 to 1.\",\"type\":\"number\"},"
            "\"stance\":{\"description\":\"\xE2\x88\x92"
            "1 (NO) to +1 (YES).\",\"type\":\"number\"}},"
            "\"required\":[\"item\",\"relevance\",\"stance\"],\"type\":\"object\"},\"type\":\"array\"}},"
            "\"required\":[\"posts\"],\"type\":\"object\"}");
}

// The signs are matched byte by byte, so a plain hyphen in their place fails the test. Here too
// the literals are split between an escape and the digit after it.
TEST(MoodScoresRequest, SystemTextUsesTrueMinusAndPlusMinusSigns) {
  const std::string system = Prompts::moodScores(makeQuestion("Q?"), "L", {}).system;
  EXPECT_NE(system.find("- stance, \xE2\x88\x92"
                        "1 to 1:"),
            std::string::npos);
  EXPECT_NE(system.find("NO (\xE2\x88\x92"
                        "1)"),
            std::string::npos);
  EXPECT_NE(system.find("\xC2\xB1"
                        "0.2 to \xC2\xB1"
                        "0.4."),
            std::string::npos);
  // Three line breaks mean that the text has four lines, so a blank line or a new bullet shows up
  // here.
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 3);
}

// Each pair is a place name and the text it was found in, which tells places of the same name
// apart. That text is cut to 120 characters, 360 bytes here, and the closing bracket is added
// after the cut, so it can't be lost.
TEST(GeocodeRequest, Prompt) {
  const LLMRequest r = Prompts::geocode({{"Portland", "Storm hits Portland, Oregon"}, {"Hormuz", accented(200)}});
  EXPECT_EQ(r.prompt,
            "PLACES\n"
            "[1] Portland (in: Storm hits Portland, Oregon)\n"
            "[2] Hormuz (in: " +
                accented(120) +
                ")\n"
                "\nRefer to places by the number in square brackets.");
}

// An empty list is enough to get the schema. Names that aren't places have a kind of their own,
// "not_a_place", so each number in the list can be answered, and n carries that number back.
TEST(GeocodeRequest, AnswerSchema) {
  const JSONValue place = (*Prompts::geocode({}).schema)["properties"]["places"]["items"];
  EXPECT_EQ(place["required"].text(), R"(["confidence","country","kind","lat","lon","n"])");
  EXPECT_EQ(place["properties"]["n"].text(), R"({"description":"Number of the place.","type":"integer"})");
  EXPECT_EQ(place["properties"]["kind"]["enum"].text(),
            R"(["city","region","province","island","sea","landmark","base","industrial","other","not_a_place"])");
  EXPECT_EQ(place["properties"]["lat"].text(), R"({"type":"number"})");
}

}  // namespace
}  // namespace drovi
