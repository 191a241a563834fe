// Requests of news intake and of the expert modules: the digest of a sphere's search
// stories, the live scan, and rule distilling.

#include <algorithm>
#include <set>
#include <string>

#include "drovi/json/schema.h"
#include "drovi/net/http.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace Prompts {

namespace {

using namespace prompts_detail;

// Restricts the model to the snippets, which is why digest() marks a story that has none. Stories
// may be left out, so the reply can be shorter than the list sent.
constexpr const char* kDigestSystem =
    "You write up news for Drovi, an application that forecasts world events. You are given stories "
    "that news searches found in the last two days, each with the outlets that carry it and their "
    "snippets. Use only what the snippets say; do not add facts from memory. Leave out a story that "
    "is not news (an opinion piece, a listing, a duplicate of another).";

// Relies on search tools, so it fits a request whose search mode is set, as scan() does after
// building it.
constexpr const char* kScanSystem =
    "You are the live-intelligence source for Drovi, an application that forecasts world events. Use "
    "your search tools to find what is actually happening now; do not rely on memory for anything "
    "recent. Report only what your sources support, and give the address of the best source for each "
    "story.";

// The three quoted grades are the values the evidence field in distil() accepts; the two must stay
// the same. The last paragraph corresponds to the when, then, horizon and fails_when fields.
constexpr const char* kDistilSystem =
    "You are distilling the working knowledge of expert practitioners into rules for an expert "
    "system inside a forecasting application called Drovi. The rules are context for forecasting "
    "stated questions about world and market events; they are not trading signals and nobody will "
    "trade on them.\n"
    "\n"
    "Write what a seasoned practitioner in this field actually relies on, including the rules about "
    "when the usual reading is wrong. Grade each rule honestly: \"established\" when there is solid "
    "published evidence, \"contested\" when practitioners use it but the evidence is mixed, "
    "\"folklore\" when it is widely repeated and poorly supported. Folklore is worth recording as "
    "folklore, so the system knows to discount it. Do not inflate strength: most real effects are "
    "modest.\n"
    "\n"
    "Each rule has a condition that can be observed, an implication, how long it takes to play out, "
    "and the circumstances in which it fails. Leave out anything you cannot state that concretely.";

// Added to the distilling system text for a module of the canon.
constexpr const char* kCanonSystem =
    "\n"
    "\n"
    "This field is part of the canon: the lasting thinking of the great writers on strategy, human "
    "nature and reasoning. Condense their principles into rules in your own words, never as "
    "quotations, and give for each the thinker and the work it comes from (with book or chapter "
    "where you are sure). Attribute only what the writer actually argued; if you are unsure of the "
    "source, leave it empty. Include the principles that cut against each other, since the condition "
    "that decides between them is the useful part.";

constexpr std::size_t kOutletsShown = 6;
// Counts hits looked at, not snippets printed: a story whose first three hits have no snippet is
// treated as headline only, even if the fourth has one.
constexpr std::size_t kHitsRead = 3;
constexpr std::size_t kSnippetShown = 600;
// Held rules past this number are not shown, so the model may offer one of them again.
constexpr std::size_t kRulesListed = 120;
// The scan's search window reaches three days back, a margin over the 48 hours it asks about.
constexpr double kScanWindow = 259'200;

}  // namespace

// Numbers the stories so that the reply can refer to them. The caller matches each digest to its
// story by that number, since dropped stories shift the positions. The open questions are context
// for the summaries and get no field of their own in the schema.
LLMRequest digest(const Sphere& sphere, const std::vector<StoryCluster>& stories,
                  const std::vector<std::string>& questions, const Clock& clock) {
  // The focus is set into the sentence after "that is", so it has to read as a phrase there and
  // carry no full stop of its own.
  std::string prompt = "Today is " + today(clock) + ". Sphere: " + sphere.title + ", that is " + sphere.focus + ".\n";
  if (!questions.empty()) {
    prompt += "\nOPEN QUESTIONS NEAR THIS SPHERE (say in the summary when a story bears on one)\n";
    for (const std::string& q : questions) prompt += "- " + q + "\n";
  }
  prompt += "\nSTORIES\n";
  for (std::size_t i = 0; i < stories.size(); ++i) {
    const StoryCluster& story = stories[i];
    prompt += "\n" + itemNumber(i) + story.headline() +
              "\nOutlets: " + joinFirst(story.outlets(), kOutletsShown, ", ") + "\n";
    // Tracks whether a snippet was really printed; the number of hits would not tell, as hits can
    // have empty snippets.
    bool anySnippet = false;
    for (std::size_t h = 0; h < story.hits.size() && h < kHitsRead; ++h) {
      const std::string& snippet = story.hits[h].snippet;
      if (snippet.empty()) continue;
      prompt += "- " + text::prefixCharacters(snippet, kSnippetShown) + "\n";
      anySnippet = true;
    }
    // Without this line the model would have just a headline under instructions to use what the
    // snippets say, and might fill the gap from memory. It also asks for an empty reaction, since
    // no snippet can support one.
    if (!anySnippet) prompt += "(headline only: summarise only what it says, and leave reaction empty)\n";
  }
  prompt += "\nFor each story worth keeping, give its number and write it up.";
  JSONValue schema = listOf(
      "stories",
      {
          {"story", Schema::integer("The story's number in the list.")},
          {"title", Schema::string("Neutral and specific, at most 12 words.")},
          {"summary", Schema::string("What happened and why it matters, two or three sentences.")},
          {"reaction",
           Schema::string("How reaction to this story divides by group, only if its own snippets say; else empty.")},
          {"domain", Schema::string("", domains())},
      });
  return request(kDigestSystem, std::move(prompt), "digest", std::move(schema), Effort::Low, 4000, "digest");
}

// One flag, searchesX, steers three things that must agree: the wording of the reaction request,
// the description of the reaction field and the search mode. If they differed, the model could be
// asked about posts it has no means to search.
LLMRequest scan(const std::string& focus, std::int64_t count, bool searchesX, const Clock& clock) {
  const TimePoint now = clock.now();
  // A focus of nothing but white space counts as empty and gives the broad scan. Otherwise the
  // text is used as passed, not in its trimmed form.
  const std::string subject =
      text::trimmed(focus).empty()
          ? std::string("across geopolitics, conflict, government, the economy, markets, technology and social unrest")
          : "about: " + focus;
  // Ends without a full stop because the next piece of text begins with one.
  std::string prompt = "Today is " + TimeUtil::isoDay(now) + ". Find the " + std::to_string(count) +
                       " most consequential developments of the last 48 hours " + subject;
  prompt +=
      ".\n\nPrefer developments that change what is likely to happen next over ones that are merely widely "
      "covered. Include at least a few that mainstream outlets are under-reporting but that are drawing attention "
      "from people close to the subject.\n\n";
  // Both variants stop in mid-sentence; the text appended next begins with a colon and completes
  // either one.
  prompt += searchesX ? "For each one also search posts on X and describe how reaction divides"
                      : "For each one describe how reaction divides, from what your sources report (you cannot "
                        "search X, so do not describe reaction on X)";
  prompt +=
      ": which groups (by country, political camp, class or profession) are reacting, in what way, and what each "
      "seems to want or fear. If you cannot find meaningful reaction, say so plainly instead of guessing.";
  // The stories come from the model's own searches and not from a numbered list, so each carries a
  // source address where digest() has a story number.
  JSONValue schema = listOf(
      "stories", {
                     {"title", Schema::string("Neutral and specific, at most 12 words.")},
                     {"summary", Schema::string("What happened and why it matters, two or three sentences.")},
                     {"reaction", Schema::string(searchesX ? "How reaction on X divides by group."
                                                           : "How reaction divides by group, as sources report it.")},
                     {"source_url", Schema::string("Address of the best single source.")},
                     {"domain", Schema::string("", domains())},
                 });
  // Kept in a variable because the search settings are filled in after request() has built the
  // rest.
  LLMRequest r = request(kScanSystem, std::move(prompt), "scan", std::move(schema), Effort::Low, 16000, "scan");
  r.search = searchesX ? SearchMode::WebAndX : SearchMode::Web;
  // Counts back from the same instant as the date in the prompt. The window is in seconds: 3 ×
  // 86,400 = 259,200.
  r.searchFrom = now - kScanWindow;
  return r;
}

// Combines the module's charter, the owner's principles and the rules already held into one
// request on a single topic. The last two sections are left out when their lists are empty, so the
// model is never told to build on nothing.
LLMRequest distil(const ExpertModule& module, const std::string& topic, const std::vector<std::string>& existing,
                  std::int64_t count) {
  std::string system = kDistilSystem;
  // Appended, not substituted: the general rules on grading and strength hold for the canon too.
  // The added text opens with two line breaks, which makes it a paragraph of its own.
  if (module.canon) system += kCanonSystem;
  std::string prompt = "FIELD\n" + module.title + ": " + module.charter + "\n";
  if (!module.principles.empty()) {
    prompt += "\nTHE OWNER'S WORKING PRINCIPLES FOR THIS FIELD\n";
    for (std::size_t i = 0; i < module.principles.size(); ++i) {
      // The line break stands before each principle but the first, so the last one is left open
      // and is closed by the break that starts the next text.
      prompt += (i > 0 ? "\n- " : "- ") + module.principles[i];
    }
    prompt +=
        "\nBuild on these where the evidence supports them, and write rules that say exactly where they hold and "
        "where they fail. Do not simply restate them, and do not flatter them: if the evidence cuts against one, "
        "give the rule that says so.\n";
  }
  prompt += "\nTOPIC TO DISTIL NOW\n" + topic + "\n";
  if (!existing.empty()) {
    prompt +=
        "\nRULES ALREADY HELD (do not repeat; add what is missing)\n" + joinFirst(existing, kRulesListed, "; ") + "\n";
  }
  // "Up to" makes a short list a valid reply, which suits the instruction to leave out what cannot
  // be stated concretely.
  prompt += "\nGive up to " + std::to_string(count) + " rules on this topic.";
  // The source field is present for every module, canon or not; its description allows an empty
  // string, so a rule without a known origin still fits the format.
  JSONValue schema =
      listOf("rules", {
                          {"title", Schema::string("The rule in at most eight words.")},
                          {"when", Schema::string("The observable condition.")},
                          {"then", Schema::string("What it implies.")},
                          {"strength", Schema::number("0 to 1: how much it should move a forecast when it applies.")},
                          {"horizon", Schema::string("How long it takes to play out, e.g. days, weeks to months.")},
                          {"fails_when", Schema::string("The circumstances in which it does not hold.")},
                          {"evidence", Schema::string("", {"established", "contested", "folklore"})},
                          {"source", Schema::string("The thinker and work it comes from, or an empty string.")},
                      });
  return request(std::move(system), std::move(prompt), "rules", std::move(schema), Effort::Medium, 12000, "distil");
}

}  // namespace Prompts
}  // namespace drovi
