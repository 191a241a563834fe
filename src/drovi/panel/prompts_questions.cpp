// Requests about questions themselves: proposing new ones, indexing one against the graph,
// estimating how questions depend on one another and checking whether one has been settled.

#include <string>

#include <fmt/format.h>

#include "drovi/json/schema.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::Prompts {

namespace {

using namespace prompts_detail;

// The window of two weeks to twelve months is counted from the "Today is" line that opens the
// prompt, so the two belong together.
constexpr const char* kProposeSystem =
    "You write forecasting questions for Drovi, an application that assigns probabilities to future "
    "events and later scores itself against what happened. A question is only useful if two people "
    "reading the news on the deadline would agree on the answer.\n"
    "\n"
    "Each question must be answerable yes or no, name a deadline between two weeks and twelve months "
    "from today, and come with resolution criteria that can be checked from public sources. Favour "
    "questions whose answer is genuinely uncertain and that matter: turning points, decisions, "
    "thresholds crossed. Avoid questions that are nearly certain either way, and avoid vague verbs "
    "such as \"escalate\" or \"worsen\" unless the criteria define them with a measurable threshold.";

// The insistence on listed keys and exact names follows from how the answer is read:
// profileFromDocument drops a pattern or factor key that has no node, and looks an entity up by
// the slug of its name before it falls back to a word search. Entity names also end up among the
// profile's keywords.
constexpr const char* kProfileSystem =
    "You index forecasting questions for the knowledge graph of an application called Drovi. Your "
    "answer decides which historical cases, recent events and human factors are pulled into the "
    "briefing that forecasters see, so name what the question is really about, not what its wording "
    "superficially resembles. A question about the oil price is about energy supply and the states "
    "that control it, not about currencies because it mentions dollars.\n"
    "\n"
    "- patterns: the recurring dynamics that would have to operate for this to resolve YES or NO, "
    "chosen only from the pattern keys listed, with a weight from 0 to 1. Three to six.\n"
    "- factors: the human drivers, classes, cultures and archetypes whose behaviour decides it, "
    "chosen only from the factor keys listed, with a weight from 0 to 1. Three to eight.\n"
    "- entities: the states, organisations, people, markets or places involved, by their usual full "
    "English name (\"United States\", not \"US\"). Where one of the bodies already in the graph is "
    "involved, use its name exactly as listed. Include bodies that sit above or beside governments "
    "when their decisions bear on the outcome.\n"
    "- keywords: five to ten single words that a document about this subject would contain.";

// The last rule is the law of total probability: P(B) = P(A) × p_if_yes + (1 − P(A)) × p_if_no, a
// weighted mean that cannot fall outside the two numbers. With A at 40%, 0.7 and 0.2 give 0.28 +
// 0.12, so B stands at 40%.
constexpr const char* kCrossImpactSystem =
    "You estimate how forecasting questions depend on one another, for the cross-impact matrix of an "
    "application called Drovi. For an anchor question A and each other question B you give two "
    "conditional probabilities: the chance B resolves YES in a world where A resolved YES, and in a "
    "world where A resolved NO.\n"
    "\n"
    "Most pairs of questions are close to independent. When they are, both numbers should sit near "
    "B's current probability; do not invent a link. Where there is a real mechanism, a shared cause "
    "or a direct effect within the questions' time frames, let the two numbers differ and name the "
    "mechanism. Keep the pair consistent with B's current probability: it should lie between your "
    "two numbers.";

constexpr const char* kResolutionSystem =
    "You check whether a forecasting question has been settled, for an application called Drovi that "
    "scores its forecasts against outcomes. Use your search tools; do not answer from memory. A "
    "wrong resolution corrupts the scoring, so answer \"open\" unless the sources clearly settle it "
    "under the stated criteria.";

// How many existing questions a proposal lists, and how much criteria the profile and the
// cross-impact anchor show.
constexpr std::size_t kExistingListed = 60;
// Counted in characters, not bytes. The cut shortens only what the model reads; the question
// itself keeps its full criteria.
constexpr std::size_t kProfileCriteria = 600;
// Applies to the anchor alone, since the other questions are listed by their text without
// criteria.
constexpr std::size_t kAnchorCriteria = 400;

}  // namespace

// Neither an empty `events` nor a `count` below 1 is handled here: the intake's proposeQuestions
// returns or throws on both before it builds the request.
LLMRequest proposeQuestions(const std::vector<Node>& events, const std::vector<std::string>& existing,
                            std::int64_t count, const Clock& clock) {
  std::string prompt = "Today is " + today(clock) + ".\n\nRECENT DEVELOPMENTS\n";
  for (const Node& event : events) prompt += "- " + event.title + ": " + event.summary + "\n";
  if (!existing.empty()) {
    prompt += "\nQUESTIONS ALREADY BEING TRACKED (do not repeat these)\n";
    // The caller may pass up to 1000 open questions, but only the first 60 in its order are named:
    // of 75 held, the last 15 stay unknown to the model.
    for (std::size_t i = 0; i < existing.size() && i < kExistingListed; ++i) prompt += "- " + existing[i] + "\n";
  }
  prompt += "\nWrite " + std::to_string(count) + " new questions raised by these developments.";
  // The intake reads the answer by these exact names, "questions" and then the four fields of each
  // item, so a rename has to be made in both places.
  JSONValue schema =
      listOf("questions", {
                              {"text", Schema::string("The question, starting with \"Will\".")},
                              {"criteria", Schema::string("Exactly what must be true, and by when, for YES.")},
                              {"deadline", Schema::string("YYYY-MM-DD")},
                              {"category", Schema::string("", domains())},
                          });
  // The first "questions" names the schema, the last one the purpose of the call; they are
  // separate arguments that happen to be equal.
  return request(kProposeSystem, std::move(prompt), "questions", std::move(schema), Effort::Medium, 8000, "questions");
}

// The answer is stored per question and reused, so a change to this request or its system text
// reaches only questions that have no stored profile yet.
LLMRequest profile(const Question& question, const std::vector<std::string>& bodies, const std::vector<Node>& factors,
                   const std::vector<Node>& patterns) {
  // Keys are listed bare because profileFromDocument puts the prefix back: an answered key `x` is
  // looked up as "pattern:x". Factors work the same way with "factor:".
  std::string prompt = "PATTERN KEYS\n" + patternLines(patterns);
  prompt += "\nFACTOR KEYS\n" + factorLines(factors);
  // The limit is the list's own size, so every name passed is shown; the caller has already capped
  // how many there are.
  if (!bodies.empty()) prompt += "\nBODIES ALREADY IN THE GRAPH\n" + joinFirst(bodies, bodies.size(), "; ") + "\n";
  prompt += "\nQUESTION\n" + question.text + "\n";
  if (!question.criteria.empty()) {
    prompt += "\nRESOLUTION CRITERIA\n" + text::prefixCharacters(question.criteria, kProfileCriteria) + "\n";
  }
  // Patterns and factors come back as objects whose "key" and "weight" are read, entities and
  // keywords as plain strings.
  JSONValue schema = Schema::object({
      {"entities", Schema::array(Schema::string(""), "")},
      {"factors", weightedKeyList()},
      {"keywords", Schema::array(Schema::string(""), "")},
      {"patterns", weightedKeyList()},
  });
  return request(kProfileSystem, std::move(prompt), "profile", std::move(schema), Effort::Low, 4000, "profile");
}

LLMRequest crossImpact(const Question& anchor, double anchorProbability, const std::vector<CrossImpactOther>& others,
                       const Clock& clock) {
  std::string prompt = "Today is " + today(clock) + ".\n\n";
  // Probabilities arrive as fractions and are shown as whole percentages, so 0.37 reads 37% and
  // 0.004 reads 0%. The answer's own probabilities are asked for on the 0 to 1 scale.
  prompt += "ANCHOR QUESTION A (current probability " + percent(anchorProbability) + "%)\n" + anchor.text + "\n";
  if (!anchor.criteria.empty()) {
    prompt += "Criteria: " + text::prefixCharacters(anchor.criteria, kAnchorCriteria) + "\n";
  }
  prompt += "\nOTHER QUESTIONS\n";
  for (const CrossImpactOther& other : others) {
    // The bracketed number is the caller's `index`, not the position in this loop, and the model
    // repeats it in "index" to say which question an impact belongs to. The text is passed as an
    // argument, so braces in a question are not taken as format fields.
    prompt += fmt::format("[{}] (current probability {}%) {}\n", other.index, percent(other.probability),
                          other.question.text);
  }
  JSONValue schema = listOf(
      "impacts", {
                     {"index", Schema::integer("Number of the other question.")},
                     {"mechanism", Schema::string("One sentence: how A bears on B, or \"independent\".")},
                     {"p_if_yes", Schema::number("P(B is YES | A is YES), 0 to 1.")},
                     {"p_if_no", Schema::number("P(B is YES | A is NO), 0 to 1.")},
                     {"quality", Schema::number("0 to 1: how sure you are that the link is real and this size.")},
                 });
  return request(kCrossImpactSystem, std::move(prompt), "cross_impact", std::move(schema), Effort::Medium, 8000,
                 "cross-impact");
}

LLMRequest resolution(const Question& question, const Clock& clock) {
  std::string prompt = "Today is " + today(clock) + ".\n\nQUESTION\n" + question.text + "\n";
  // Sent whole, unlike in the profile and the cross-impact request, because the verdict depends on
  // the exact criteria.
  if (!question.criteria.empty()) prompt += "\nRESOLUTION CRITERIA\n" + question.criteria + "\n";
  // Only the day is given, so for a question asked in the evening an event of that same morning
  // still counts.
  prompt += "\nASKED ON\n" + TimeUtil::isoDay(question.createdAt) +
            ". Only events on or after this date count, unless the criteria name an earlier one.\n";
  if (question.deadline) prompt += "\nDEADLINE\n" + TimeUtil::isoDay(*question.deadline) + "\n";
  JSONValue schema = Schema::object({
      {"evidence", Schema::string("What the sources say, two or three sentences.")},
      {"status", Schema::string("", {"yes", "no", "open"})},
      {"source_url", Schema::string("Address of the source that settles it, or an empty string.")},
  });
  LLMRequest r = request(kResolutionSystem, std::move(prompt), "resolution", std::move(schema), Effort::Medium, 8000,
                         "resolution");
  // request() builds a request without search, so it is switched on afterwards; without this the
  // system text would tell the model to use tools it was not given.
  r.search = SearchMode::Web;
  return r;
}

}  // namespace drovi::Prompts
