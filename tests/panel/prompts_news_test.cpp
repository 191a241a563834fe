// Requests of news intake and of the expert modules: digest, live scan, rule distilling.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/prompts_fixture.h"

namespace drovi {
namespace {

using test::accented;
using test::FakeClock;
using test::kNow;

// The arguments follow the order of the struct's members, since the braces fill them by position.
// The last member is left empty, as no test here needs it.
SearchHit hit(std::string title, std::string url, std::string snippet) {
  return SearchHit{std::move(title), std::move(url), std::move(snippet), std::nullopt};
}

// The prompt uses the second and third values: "Sphere: Energy, that is oil and gas."
const Sphere kEnergy{"energy", "Energy", "oil and gas"};

TEST(DigestRequest, Prompt) {
  const std::vector<StoryCluster> stories = {
      {{hit("OPEC+ extends cuts", "https://www.Reuters.com/a", "OPEC+ will extend cuts to June."),
        hit("Saudi Arabia leads OPEC+ extension", "https://apnews.com/b",
            "Saudi Arabia said the group would extend the cuts into the second quarter."),
        hit("Cuts extended", "https://reuters.com/c", "")},
       2.5},
      {{hit("Gas", "https://e.com/1", ""), hit("Gas prices", "https://e.com/2", ""),
        hit("Gas up", "https://e.com/3", ""),
        hit("Gas price record", "https://e.com/4", "A snippet past the third hit.")},
       1},
  };
  const LLMRequest r = Prompts::digest(kEnergy, stories, {"Will Brent top $100?"}, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10. Sphere: Energy, that is oil and gas.\n"
            "\nOPEN QUESTIONS NEAR THIS SPHERE (say in the summary when a story bears on one)\n"
            "- Will Brent top $100?\n"
            "\nSTORIES\n"
            "\n[1] Saudi Arabia leads OPEC+ extension\nOutlets: apnews.com, reuters.com\n"
            "- OPEC+ will extend cuts to June.\n"
            "- Saudi Arabia said the group would extend the cuts into the second quarter.\n"
            "\n[2] Gas price record\nOutlets: e.com\n"
            "(headline only: summarise only what it says, and leave reaction empty)\n"
            "\nFor each story worth keeping, give its number and write it up.");
}

// Without open questions their heading disappears too. The single snippet of 700 characters is cut
// to 600.
TEST(DigestRequest, NoQuestionsSixOutletsAndCutSnippets) {
  std::vector<SearchHit> hits = {hit("T", "https://a.com/", accented(700))};
  // The hosts arrive in reverse so that the order of steps shows: sorting before cutting to six
  // gives a to f, while cutting first would keep a, i, h, g, f and e.
  for (const char* host : {"i", "h", "g", "f", "e", "d", "c", "b"}) {
    // The first part must be a std::string, as two character pointers can't be added. The empty
    // titles leave "T" as the story's heading.
    hits.push_back(hit("", std::string("https://") + host + ".com/", ""));
  }
  const LLMRequest r = Prompts::digest(kEnergy, {StoryCluster{hits, 1}}, {}, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10. Sphere: Energy, that is oil and gas.\n"
            "\nSTORIES\n"
            "\n[1] T\nOutlets: a.com, b.com, c.com, d.com, e.com, f.com\n"
            "- " +
                accented(600) +
                "\n"
                "\nFor each story worth keeping, give its number and write it up.");
}

// The story field is an integer, the number printed before each story, so an answer can be matched
// to its cluster without comparing titles.
TEST(DigestRequest, AnswerSchema) {
  const JSONValue story = (*Prompts::digest(kEnergy, {}, {}).schema)["properties"]["stories"]["items"];
  EXPECT_EQ(story["required"].text(), R"(["domain","reaction","story","summary","title"])");
  EXPECT_EQ(story["properties"]["story"].text(),
            R"({"description":"The story's number in the list.","type":"integer"})");
  EXPECT_EQ(story["properties"]["reaction"]["description"],
            JSONValue("How reaction to this story divides by group, only if its own snippets say; else empty."));
}

// The part both scan prompts share. It starts with the full stop that ends the sentence about the
// topic, so the topic goes directly before it.
const std::string kScanMiddle =
    ".\n\nPrefer developments that change what is likely to happen next over ones that are merely widely covered. "
    "Include at least a few that mainstream outlets are under-reporting but that are drawing attention from people "
    "close to the subject.\n\n";
// Continues the sentence on reactions, which is worded differently with and without a search of X;
// hence the colon at its start.
const std::string kScanEnd =
    ": which groups (by country, political camp, class or profession) are reacting, in what way, and what each "
    "seems to want or fear. If you cannot find meaningful reaction, say so plainly instead of guessing.";

// The flag acts in three places that have to agree: the wording of the prompt, the search mode and
// the description of the reaction field. A mismatch would ask the model for posts it can't search.
TEST(ScanRequest, PromptWithXSearch) {
  const LLMRequest r = Prompts::scan("the Red Sea", 8, true, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10. Find the 8 most consequential developments of the last 48 hours about: "
            "the Red Sea" +
                kScanMiddle + "For each one also search posts on X and describe how reaction divides" + kScanEnd);
  EXPECT_EQ(r.search, SearchMode::WebAndX);
  EXPECT_EQ((*r.schema)["properties"]["stories"]["items"]["properties"]["reaction"]["description"],
            JSONValue("How reaction on X divides by group."));
}

// A focus of nothing but spaces, tabs and line breaks counts as empty, and the list of all spheres
// replaces it. Without X the prompt also forbids describing reaction there.
TEST(ScanRequest, PromptWithoutXSearchAcrossAllSpheres) {
  const LLMRequest r = Prompts::scan(" \t\n ", 12, false, FakeClock(kNow));
  EXPECT_EQ(r.prompt,
            "Today is 2024-03-10. Find the 12 most consequential developments of the last 48 hours across "
            "geopolitics, conflict, government, the economy, markets, technology and social unrest" +
                kScanMiddle +
                "For each one describe how reaction divides, from what your sources report (you cannot search X, so "
                "do not describe reaction on X)" +
                kScanEnd);
  EXPECT_EQ(r.search, SearchMode::Web);
  // The search window opens three days back, a day more than the 48 hours named in the prompt.
  EXPECT_EQ(r.searchFrom, kNow - 3 * test::kDay);
  EXPECT_EQ((*r.schema)["properties"]["stories"]["items"]["properties"]["reaction"]["description"],
            JSONValue("How reaction divides by group, as sources report it."));
}

// The test for a blank focus doesn't trim the text that is used: the spaces around "Red Sea"
// remain, giving two after the colon and one before the full stop.
TEST(ScanRequest, AFocusIsWrittenUnchanged) {
  EXPECT_TRUE(Prompts::scan(" Red Sea ", 3, true, FakeClock(kNow))
                  .prompt.starts_with("Today is 2024-03-10. Find the 3 most consequential developments of the last 48 "
                                      "hours about:  Red Sea .\n\n"));
}

// Principles are listed one per line, whereas held rules share a line joined by semicolons. The
// paragraph on how to use the principles belongs to their section and goes when there are none.
TEST(DistilRequest, Prompt) {
  const ExpertModule module{.id = "markets",
                            .title = "Markets",
                            .charter = "How prices move.",
                            .principles = {"Trend is your friend.", "Crowds overshoot."}};
  EXPECT_EQ(Prompts::distil(module, "momentum", {"Momentum persists", "Reversal after spikes"}, 10).prompt,
            "FIELD\nMarkets: How prices move.\n"
            "\nTHE OWNER'S WORKING PRINCIPLES FOR THIS FIELD\n- Trend is your friend.\n- Crowds overshoot.\n"
            "Build on these where the evidence supports them, and write rules that say exactly where they hold and "
            "where they fail. Do not simply restate them, and do not flatter them: if the evidence cuts against one, "
            "give the rule that says so.\n"
            "\nTOPIC TO DISTIL NOW\nmomentum\n"
            "\nRULES ALREADY HELD (do not repeat; add what is missing)\nMomentum persists; Reversal after spikes\n"
            "\nGive up to 10 rules on this topic.");
}

// Both optional sections vanish with their headings when they are empty, unlike the history
// request, whose corpus heading stays.
TEST(DistilRequest, OptionalSectionsAndTheCapOnHeldRules) {
  const ExpertModule bare{.id = "m", .title = "M", .charter = "C"};
  EXPECT_EQ(Prompts::distil(bare, "t", {}, 3).prompt,
            "FIELD\nM: C\n\nTOPIC TO DISTIL NOW\nt\n\nGive up to 3 rules on this topic.");
  std::vector<std::string> held;
  // Numbered from 1, so r120 is the last rule kept out of 150. The first 120 in the given order
  // survive, which means that later ones aren't shown to the model.
  for (int i = 1; i <= 150; ++i) held.push_back("r" + std::to_string(i));
  const std::string prompt = Prompts::distil(bare, "t", held, 3).prompt;
  EXPECT_NE(prompt.find("what is missing)\nr1; r2; "), std::string::npos);
  EXPECT_NE(prompt.find("; r120\n\nGive up to 3"), std::string::npos);
  EXPECT_EQ(prompt.find("r121"), std::string::npos);
}

// The two modules differ only in the canon flag, so the difference between the system texts is
// what the flag adds. It is appended, and the base text stays as it is.
TEST(DistilRequest, CanonModulesGetTheCanonText) {
  const std::string base = Prompts::distil({.id = "m", .title = "M", .charter = "C"}, "t", {}, 3).system;
  const std::string canon =
      Prompts::distil({.id = "m", .title = "M", .charter = "C", .canon = true}, "t", {}, 3).system;
  EXPECT_TRUE(base.ends_with("Leave out anything you cannot state that concretely."));
  // Must stop the test on failure: substr below throws if the canon text is shorter than the base.
  ASSERT_TRUE(canon.starts_with(base));
  EXPECT_TRUE(canon.substr(base.size()).starts_with("\n\nThis field is part of the canon: "));
  EXPECT_TRUE(canon.ends_with("since the condition that decides between them is the useful part."));
}

// Evidence is limited to three fixed values, while horizon is free text whose description gives
// examples of the form wanted.
TEST(DistilRequest, AnswerSchema) {
  const JSONValue rule =
      (*Prompts::distil({.id = "m", .title = "M", .charter = "C"}, "t", {}, 3).schema)["properties"]["rules"]["items"];
  EXPECT_EQ(rule["required"].text(),
            R"(["evidence","fails_when","horizon","source","strength","then","title","when"])");
  EXPECT_EQ(rule["properties"]["evidence"].text(),
            R"({"enum":["established","contested","folklore"],"type":"string"})");
  EXPECT_EQ(rule["properties"]["horizon"]["description"],
            JSONValue("How long it takes to play out, e.g. days, weeks to months."));
}

}  // namespace
}  // namespace drovi
