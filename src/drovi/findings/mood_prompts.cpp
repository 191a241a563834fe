// Requests of the crowd-mood reading: search phrases and post scores.
#include "drovi/findings/mood_prompts.h"

#include <string>
#include <utility>

#include "drovi/json/schema.h"
#include "drovi/platform/text.h"

namespace drovi::Prompts {

namespace {

// Builds the two model requests of the crowd-mood reading without sending them. moodQueries asks
// for search phrases and for what leaning YES or NO means; that meaning then goes into moodScores,
// which asks for a relevance and a stance for each numbered post. Both finish in moodRequest,
// which sets the options they share. The schema's field names are the ones mood::planFromAnswer
// and mood::readScores look up, so a name has to change on both sides together.
constexpr const char* kQueriesSystem =
    "You help Drovi, a forecasting application, find what ordinary people are saying in public posts "
    "about a forecasting question. Give two or three short search phrases, each two to four words, "
    "that people would actually use when posting about the subject (for example \"OPEC cut\", \"oil "
    "price\"), not the question's wording. Each phrase must be specific enough that most matching "
    "posts are about this subject: name the actor or thing (OPEC, the Fed, Brent), never only a "
    "general topic like \"oil supply\". Then say in one short sentence what a post leaning YES would "
    "expect or hope for, and in another what one leaning NO would.";

// The minus signs are U+2212 and the plus-minus signs U+00B1.
constexpr const char* kScoresSystem =
    "You read public social media posts for Drovi, a forecasting application, and judge where each "
    "stands on one question. For each post give:\n"
    "- relevance, 0 to 1: how much the post is about the question's subject at all. Posts that only "
    "share a word with it get 0.\n"
    "- stance, −1 to 1: whether the writer expects, predicts, hopes for or argues for YES (+1) or NO "
    "(−1). 0 when the post takes no side, only reports news without a view, or you cannot tell. Read "
    "sarcasm and irony for what is meant. A strong view is ±0.7 to ±1; a hint is ±0.2 to ±0.4.\n"
    "Judge only what the writer thinks, not whether they are right.";

constexpr std::size_t kCriteriaShown = 600;
constexpr std::size_t kPostShown = 500;

// A finished request without search, effort low, purpose "mood".
LLMRequest moodRequest(std::string system, std::string prompt, std::string schemaName, JSONValue schema,
                       std::int64_t maxTokens) {
  LLMRequest r;
  r.system = std::move(system);
  r.prompt = std::move(prompt);
  r.schemaName = std::move(schemaName);
  r.schema = std::move(schema);
  r.search = SearchMode::None;
  r.effort = Effort::Low;
  r.maxTokens = maxTokens;
  r.purpose = "mood";
  return r;
}

// `s` with every line break ("\r\n", "\r" or "\n") replaced by one space.
std::string oneLine(const std::string& s) {
  std::string result;
  result.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // Steps over the second half of a pair, so "a\r\nb" becomes "a b" with one space, not two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      result += ' ';
    } else {
      result += s[i] == '\n' ? ' ' : s[i];
    }
  }
  return result;
}

}  // namespace

LLMRequest moodQueries(const Question& question) {
  std::string prompt =
      "QUESTION: " + question.text + "\nRESOLVES ON: " + text::prefixCharacters(question.criteria, kCriteriaShown);
  // The single text "yes_means" carries both sides, because moodScores puts it into its prompt as
  // one LEANING line.
  JSONValue schema = Schema::object({
      {"queries", Schema::array(Schema::string("Two to four words."), "")},
      {"yes_means", Schema::string("What leaning YES means, then what leaning NO means.")},
  });
  return moodRequest(kQueriesSystem, std::move(prompt), "mood_queries", std::move(schema), 600);
}

LLMRequest moodScores(const Question& question, const std::string& yesMeans, const std::vector<CrowdPost>& posts) {
  std::string prompt = "QUESTION: " + question.text + "\nLEANING: " + yesMeans + "\n\nPOSTS\n";
  for (std::size_t i = 0; i < posts.size(); ++i) {
    // Each post is kept to one line, so that a line break inside it can't look like the start of
    // another numbered item. Numbers start at 1, and mood::readScores takes the 1 off again to get
    // the index in the batch.
    prompt += "[" + std::to_string(i + 1) + "] " + oneLine(text::prefixCharacters(posts[i].text, kPostShown)) + "\n";
  }
  prompt += "\nScore every post, with its number in square brackets as item.";
  // Each score names its item, so the answer is matched by number and not by position; a post left
  // out or given out of order doesn't shift the others.
  JSONValue schema = Schema::object({{"posts", Schema::array(Schema::object({
                                                                 {"item", Schema::integer("")},
                                                                 {"relevance", Schema::number("0 to 1.")},
                                                                 {"stance", Schema::number("−1 (NO) to +1 (YES).")},
                                                             }),
                                                             "")}});
  return moodRequest(kScoresSystem, std::move(prompt), "mood_scores", std::move(schema), 3000);
}

}  // namespace drovi::Prompts
