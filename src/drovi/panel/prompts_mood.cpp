// Requests of the crowd-mood reading (search phrases, post scores) and of geocoding.

#include <string>

#include "drovi/json/schema.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"

namespace drovi::Prompts {

namespace {

using namespace prompts_detail;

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

constexpr const char* kGeocodeSystem =
    "You are a geocoder. For each place name, give the latitude and longitude of its centre in "
    "decimal degrees (north and east positive), the country it is in, and what kind of place it is. "
    "The headline beside each name shows which place is meant when a name is shared (\"Portland\" in "
    "a story about Oregon). For a region, give its middle. Use \"not_a_place\" for anything that is "
    "not a location on Earth (a company, a concept, \"global\"). Give confidence from 0 to 1, and "
    "below 0.5 when you are unsure which place is meant. Answer from what you know; do not invent "
    "precision.";

constexpr std::size_t kCriteriaShown = 600;
constexpr std::size_t kPostShown = 500;
constexpr std::size_t kContextShown = 120;

// `s` with every line break ("\r\n", "\r" or "\n") replaced by one space.
std::string oneLine(const std::string& s) {
  std::string result;
  result.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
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
  JSONValue schema = Schema::object({
      {"queries", Schema::array(Schema::string("Two to four words."), "")},
      {"yes_means", Schema::string("What leaning YES means, then what leaning NO means.")},
  });
  return request(kQueriesSystem, std::move(prompt), "mood_queries", std::move(schema), Effort::Low, 600, "mood");
}

LLMRequest moodScores(const Question& question, const std::string& yesMeans, const std::vector<CrowdPost>& posts) {
  std::string prompt = "QUESTION: " + question.text + "\nLEANING: " + yesMeans + "\n\nPOSTS\n";
  for (std::size_t i = 0; i < posts.size(); ++i) {
    prompt += itemNumber(i) + oneLine(text::prefixCharacters(posts[i].text, kPostShown)) + "\n";
  }
  prompt += "\nScore every post, with its number in square brackets as item.";
  JSONValue schema = listOf("posts", {
                                         {"item", Schema::integer("")},
                                         {"relevance", Schema::number("0 to 1.")},
                                         {"stance", Schema::number("−1 (NO) to +1 (YES).")},
                                     });
  return request(kScoresSystem, std::move(prompt), "mood_scores", std::move(schema), Effort::Low, 3000, "mood");
}

LLMRequest geocode(const std::vector<PlaceMention>& places) {
  std::string prompt = "PLACES\n";
  for (std::size_t i = 0; i < places.size(); ++i) {
    prompt += itemNumber(i) + places[i].name + " (in: " + text::prefixCharacters(places[i].context, kContextShown) +
              ")\n";
  }
  prompt += "\nRefer to places by the number in square brackets.";
  JSONValue schema = listOf(
      "places", {
                    {"n", Schema::integer("Number of the place.")},
                    {"lat", Schema::number("")},
                    {"lon", Schema::number("")},
                    {"country", Schema::string("")},
                    {"kind", Schema::string("", {"city", "region", "province", "island", "sea", "landmark", "base",
                                                 "industrial", "other", "not_a_place"})},
                    {"confidence", Schema::number("")},
                });
  return request(kGeocodeSystem, std::move(prompt), "geocode", std::move(schema), Effort::Low, 3000, "geocode");
}

}  // namespace drovi::Prompts
