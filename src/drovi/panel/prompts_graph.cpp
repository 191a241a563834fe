// Requests that fill the knowledge graph: news items into stories, new historical cases on a
// theme, and specialists' notes about the past into dated cases.

#include <string>

#include "drovi/json/schema.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::Prompts {

namespace {

using namespace prompts_detail;

// The words in quotes are a contract with the schema in extract(): the natures repeat kNatures and
// the roles repeat the list on the role field, so a change to one needs the same change in the
// other. The limits of 12 words and eight entities appear in this text and not in the schema.
// Because items without bearing are to be left out, a news item may end up in no story at all.
constexpr const char* kExtractSystem =
    "You turn news items into entries for a knowledge graph that an application called Drovi uses to "
    "forecast world events. Your entries are cross-referenced against history and against a model of "
    "what drives people, so accuracy and consistent naming matter more than coverage.\n"
    "\n"
    "Group items that report the same development into one story. Leave out items with no bearing on "
    "geopolitics, government, the economy, markets, technology or society at scale, such as sports "
    "results, celebrity news, lifestyle pieces and local crime; simply do not include them in any "
    "story.\n"
    "\n"
    "For each story:\n"
    "- title: neutral and specific, at most 12 words.\n"
    "- summary: one or two sentences saying what happened and why it could matter later.\n"
    "- salience: 0 to 1, how much this could change what happens next in the world.\n"
    "- nature: what kind of evidence this is. \"action\" for something done at a cost (forces moved, "
    "money moved, a law passed, a filing made); \"decision\" for a formal commitment not yet carried "
    "out; \"data\" for a measurement such as a price or statistic; \"statement\" for something a "
    "named party said; \"forecast\" for someone's expectation; \"rumour\" for unattributed or "
    "unverified talk; \"structural\" for a slow fact about a society. Choose by what actually "
    "happened, not by how loudly it was reported.\n"
    "- entities: the states, organisations, people, markets, places or orbits involved, by their "
    "usual full English name (\"United States\", not \"US\" or \"Washington\"), at most eight. Name "
    "specific places as well as countries: a strait, sea, region, city, base, oil field, or an "
    "orbit, satellite or constellation (\"Low Earth orbit\", \"Starlink\"), and the most exact place "
    "the story names: the city or town, not only its province or country (\"Durban\" as well as "
    "\"South Africa\"; \"Calgary\", not just \"Alberta\"). Give each a role: \"origin\" for where "
    "the news comes from (where it was announced, decided or reported, such as the capital that "
    "spoke); \"affected\" for where its effects land (one report often touches several places: list "
    "each); \"party\" for any other actor involved.\n"
    "- factors: the human drivers behind the actors' behaviour, chosen only from the factor keys "
    "listed.\n"
    "- patterns: the recurring historical dynamics this looks like an instance of, chosen only from "
    "the pattern keys listed. Leave the list empty when none fits.";

// Says nothing about how to write ancient years; history() adds that rule at the end of its
// prompt. The advice to pick another case when unsure works because history() asks for cases on a
// theme and not about given items.
constexpr const char* kHistorySystem =
    "You are building the historical corpus of Drovi, an application that forecasts world events by "
    "comparing the present with the past. Each case you add becomes a node that current events are "
    "matched against, so cases must be real, well documented and described accurately. If you are "
    "not sure of a date or outcome, choose a different case.\n"
    "\n"
    "Range across all of recorded history and every region, not only the modern West. Prefer cases "
    "whose mechanism is clear, including ones where the expected thing did not happen: a crisis that "
    "was defused teaches as much as one that exploded.";

// Unlike the history text, this one works from given notes, so an uncertain date leads to a
// skipped item and not to a substitute. The reply can therefore hold fewer cases than there were
// notes, and a case must be matched to its note by the item number, not by its position.
constexpr const char* kFindingsSystem =
    "You add historical cases to the corpus of Drovi, an application that forecasts world events by "
    "comparing the present with the past. Each item below is a specialist's note on a past power "
    "struggle, uprising, coup, war, revolution or settlement, or on how entrenched unelected power "
    "survived a change of government. Turn each into one case: the event itself, dated, not the news "
    "it was mentioned alongside.\n"
    "\n"
    "- title: the usual name of the event, at most 10 words.\n"
    "- start_year and end_year: years; before the common era are negative. Skip an item whose date "
    "you cannot place with confidence.\n"
    "- summary: one or two sentences on what happened, by what mechanism, and how it ended.\n"
    "- lesson: one sentence on the pattern or base rate the case shows, e.g. \"Most coups in that "
    "period were reversed within five years\". Keep findings of courts and official inquiries as "
    "facts; wider theories as \"X argues that…\".\n"
    "- patterns and factors: chosen only from the keys listed; leave empty when none fits.";

// How much of a news item's body, and of a note, a prompt shows; how many held cases it lists.
constexpr std::size_t kItemBody = 400;
// Counted after the source line has been cut off, so the whole allowance goes to the note itself.
constexpr std::size_t kNoteBody = 900;
// Held cases past this number are not in the prompt, so the request not to repeat does not cover
// them. The order of the caller's list decides which ones are shown.
constexpr std::size_t kCasesListed = 400;

// The kinds of evidence of an event, in their fixed order.
const std::vector<std::string> kNatures = {"action",   "decision", "data",      "statement",
                                           "forecast", "rumour",   "structural"};

}  // namespace

// Prints the permitted keys first, then the numbered items, and asks for stories that point back
// to items by number. Several items can share one story, which is why the link is a list. Whoever
// reads the reply needs the same signals in the same order to resolve those numbers.
LLMRequest extract(const std::vector<Signal>& signals, const std::vector<Node>& factors,
                   const std::vector<Node>& patterns) {
  std::string prompt = "FACTOR KEYS (key: meaning)\n" + factorLines(factors);
  prompt += "\nPATTERN KEYS (key: meaning)\n" + patternLines(patterns);
  prompt += "\nNEWS ITEMS\n";
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const Signal& s = signals[i];
    // A missing publication time is printed as "undated", so that the model does not take the item
    // for a current one.
    prompt += itemNumber(i) + s.title + " (" + s.sourceName + ", " +
              (s.publishedAt ? TimeUtil::isoDay(*s.publishedAt) : std::string("undated")) + ")\n";
    // An item without a body stays a single title line; no blank indented line is written.
    if (!s.body.empty()) prompt += "    " + text::prefixCharacters(s.body, kItemBody) + "\n";
  }
  prompt += "\nRefer to items by the number in square brackets.";
  // The domain values are given by the schema alone, since the instructions do not describe them.
  // The factor and pattern lists are tied to the keys printed in the prompt by the instructions,
  // so both parts are needed.
  JSONValue schema = listOf(
      "stories",
      {
          {"items", Schema::array(Schema::integer(""), "Numbers of the news items this story covers.")},
          {"title", Schema::string("")},
          {"summary", Schema::string("")},
          {"domain", Schema::string("", domains())},
          {"salience", Schema::number("")},
          {"nature", Schema::string("", kNatures)},
          {"entities", Schema::array(Schema::object({
                                         {"name", Schema::string("")},
                                         {"type", Schema::string("", {"state", "organisation", "person", "market",
                                                                      "place", "technology", "other"})},
                                         {"role", Schema::string("", {"origin", "affected", "party"})},
                                     }),
                                     "")},
          {"factors", weightedKeyList()},
          {"patterns", weightedKeyList()},
      });
  return request(kExtractSystem, std::move(prompt), "extraction", std::move(schema), Effort::Low, 12000, "extract");
}

// Asks for new cases on a theme, with no input items behind them, so the schema has no number
// field to link a case to a source. The count is a request in the prompt text; the schema does not
// fix the length of the list.
LLMRequest history(const std::string& theme, std::int64_t count, const std::vector<std::string>& existing,
                   const std::vector<Node>& factors, const std::vector<Node>& patterns) {
  std::string prompt = "THEME\n" + theme + "\n\nPATTERN KEYS\n" + patternLines(patterns);
  prompt += "\nFACTOR KEYS\n" + factorLines(factors);
  // With nothing held yet, the heading is still printed with an empty line under it.
  prompt += "\nCASES ALREADY IN THE CORPUS (do not repeat)\n" + joinFirst(existing, kCasesListed, "; ");
  // Gives the sign rule for the two year fields, whose own descriptions are empty: 44 BC is to
  // come back as -44.
  prompt += "\n\nAdd " + std::to_string(count) +
            " new historical cases for this theme. Years before the common era are negative.";
  JSONValue schema = listOf(
      "cases", {
                   {"title", Schema::string("The usual name of the event.")},
                   {"start_year", Schema::integer("")},
                   {"end_year", Schema::integer("")},
                   {"summary", Schema::string("One or two sentences: what happened, by what mechanism, how it ended.")},
                   {"domain", Schema::string("", domains())},
                   {"patterns", weightedKeyList()},
                   {"factors", weightedKeyList()},
               });
  return request(kHistorySystem, std::move(prompt), "history", std::move(schema), Effort::Medium, 12000, "history");
}

// Turns each specialist's note into one dated case. Its schema is that of history() plus two
// fields: item, which links the case to its note, and lesson, which keeps the pattern or base rate
// apart from the account of events.
LLMRequest historicalFindings(const std::vector<Signal>& signals, const std::vector<Node>& factors,
                              const std::vector<Node>& patterns) {
  std::string prompt = "PATTERN KEYS\n" + patternLines(patterns);
  prompt += "\nFACTOR KEYS\n" + factorLines(factors);
  prompt += "\nSPECIALIST NOTES\n";
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // The cut falls at the first " Source: ", spaces included. "It fell in 1922. Source: X"
    // becomes "It fell in 1922.". When the marker is absent, find() returns npos and substr()
    // keeps the whole body.
    const std::string& body = signals[i].body;
    // A note's trailing source line is not part of the case.
    const std::string note = body.substr(0, body.find(" Source: "));
    // The cut to kNoteBody comes after the source line is removed; in the other order a long note
    // could lose part of the marker and keep a fragment of the source line.
    prompt += itemNumber(i) + signals[i].title + "\n    " + text::prefixCharacters(note, kNoteBody) + "\n";
  }
  prompt += "\nGive one case per note, with the note's number in square brackets as item.";
  JSONValue schema =
      listOf("cases", {
                          {"item", Schema::integer("")},
                          {"title", Schema::string("The usual name of the event.")},
                          {"start_year", Schema::integer("")},
                          {"end_year", Schema::integer("")},
                          {"summary", Schema::string("What happened, by what mechanism, how it ended.")},
                          {"lesson", Schema::string("The pattern or base rate the case shows, in one sentence.")},
                          {"domain", Schema::string("", domains())},
                          {"patterns", weightedKeyList()},
                          {"factors", weightedKeyList()},
                      });
  // Ends with the same last argument as history(), while the name "historical_cases" keeps the two
  // reply formats apart.
  return request(kFindingsSystem, std::move(prompt), "historical_cases", std::move(schema), Effort::Medium, 6000,
                 "history");
}

}  // namespace drovi::Prompts
