/*
 * Turns a question's text into search texts, runs them through the news search and renders the
 * hits as a block of dossier text. questionSearchSection hands the output of questionQueries to
 * searchNews, then drops repeats, sorts and prints what came back. searching serves the other
 * route, where a member's own model does the looking: it edits a copy of that member's request.
 * Neither of them consults searchesFor, so a caller that wants the setting respected has to ask it
 * first.
 */
#include "drovi/estimation/question_search.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "drovi/engine/engine.h"
#include "drovi/intake/news_search.h"
#include "drovi/intake/story_cluster.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// Used for the news search and for a member's own search alike, so both reach back equally far.
constexpr double kSearchWindowSeconds = 2'592'000;  // 30 days
constexpr std::size_t kCoreCharacters = 180;
constexpr std::size_t kKeyWordCharacters = 4;
constexpr std::size_t kQueryKeyWords = 5;
constexpr std::size_t kGDELTKeyWords = 3;
constexpr std::size_t kGDELTPlainWords = 4;
constexpr std::size_t kResultsListed = 10;
constexpr std::size_t kSnippetCharacters = 400;

// Question phrases removed from the front, the first that matches, letter case as written.
constexpr std::string_view kQuestionPrefixes[] = {"Will ",     "Which ",    "What will ", "What ",
                                                  "How many ", "How much ", "When will "};

// Only words of four characters or more need listing, since the length test in questionQueries
// drops shorter ones. The match is exact, letter case included.
bool isNeverKeyWord(const std::string& word) {
  static const std::unordered_set<std::string> words = {"before", "during", "least", "more", "than"};
  return words.contains(word);
}

// The smaller of `count` and the list's size is taken, so a short list is joined whole instead of
// being read past its end.
std::string firstJoined(const std::vector<std::string>& words, std::size_t count) {
  return text::joined(std::vector<std::string>(
                          words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(count, words.size()))),
                      " ");
}

}  // namespace

bool searchesFor(Engine& engine, const Question& question) {
  const std::string mode = engine.registry().settings().memberSearch;
  if (mode == "all") return true;
  if (mode == "off") return false;
  return question.origin == "metaculus" || !question.fastNote.empty();
}

QuestionQueries questionQueries(const std::string& text) {
  std::string core = text::trimmed(text);
  // At most one phrase goes. "What will " has to stand before "What " in the list, or "What will X
  // do" would be cut to "will X do".
  for (std::string_view prefix : kQuestionPrefixes) {
    if (core.starts_with(prefix)) {
      core.erase(0, prefix.size());
      break;
    }
  }
  core = std::string(text::trimmedOf(core, "?. "));

  std::vector<std::string> keyWords;
  for (std::string& word : StoryCluster::words(core)) {
    // Length is counted in characters, not bytes, so accented words are measured like plain ones.
    if (text::characterCount(word) >= kKeyWordCharacters && !isNeverKeyWord(word)) keyWords.push_back(std::move(word));
  }
  // Lengths 4, 8, 6, 8 become 8, 8, 6, 4, and the two words of eight keep their order in the text,
  // which makes the queries repeatable.
  std::stable_sort(keyWords.begin(), keyWords.end(), [](const std::string& a, const std::string& b) {
    return text::characterCount(a) > text::characterCount(b);
  });

  QuestionQueries result;
  result.queries.push_back(text::prefixCharacters(core, kCoreCharacters));
  if (keyWords.size() >= 2) {
    result.queries.push_back(firstJoined(keyWords, kQueryKeyWords) + " latest");
    result.gdelt = firstJoined(keyWords, kGDELTKeyWords);
  } else {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Running while `start` equals the size lets an empty core pass through once and end with no
    // pieces. Runs of spaces give empty stretches, which the `end > start` test skips.
    while (start <= core.size()) {
      size_t end = core.find(' ', start);
      if (end == std::string::npos) end = core.size();
      if (end > start) pieces.push_back(core.substr(start, end - start));
      start = end + 1;
    }
    result.gdelt = firstJoined(pieces, kGDELTPlainWords);
  }
  return result;
}

std::string questionSearchSection(Engine& engine, const Question& question, const SearchContext& context) {
  const QuestionQueries made = questionQueries(question.text);
  const TimePoint now = (context.clock ? *context.clock : engine.clock()).now();
  const NewsSearchResult found =
      searchNews(engine, made.queries, made.gdelt, now - kSearchWindowSeconds, false, context);
  // The heading below names the service, so hits without one can't be rendered.
  if (found.hits.empty() || !found.service) return {};

  std::vector<SearchHit> hits;
  std::unordered_set<std::string> seen;
  // Repeats go before the sort, so the copy kept is the first in the search's order, even when a
  // later copy carries a newer date.
  for (const SearchHit& hit : found.hits) {
    if (seen.insert(hit.canonical()).second) hits.push_back(hit);
  }
  // Two undated hits compare as equal in both directions, as the sort requires, and stay in search
  // order.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (!b.published) return a.published.has_value();
    return a.published && *a.published > *b.published;
  });

  // The part before " (" must stay in capitals and begin with "SEARCH RESULTS": isSectionHeading
  // recognises the block by the first and slicePrefixes selects it by the second.
  std::string block = "\nSEARCH RESULTS FOR THIS QUESTION (raw, from " + found.service->label() +
                      ", last 30 days, newest first; check them against the resolution criteria)\n";
  // The limit applies after sorting, so undated and oldest hits are the first to fall off.
  for (std::size_t i = 0; i < hits.size() && i < kResultsListed; ++i) {
    const SearchHit& hit = hits[i];
    block += "- " + hit.title + " (" + hit.host() + ", " +
             (hit.published ? TimeUtil::isoDay(*hit.published) : std::string("undated")) + ")";
    if (!hit.snippet.empty()) block += ": " + text::prefixCharacters(hit.snippet, kSnippetCharacters);
    block += "\n";
  }
  return block;
}

LLMRequest searching(const LLMRequest& request, const ProviderConfig& member, TimePoint now) {
  const Capabilities capabilities = member.capabilities();
  // Web search is the condition; a member that could search only X is left unchanged too.
  if (!capabilities.contains(Capabilities::webSearch)) return request;
  LLMRequest changed = request;
  changed.search = capabilities.contains(Capabilities::xSearch) ? SearchMode::WebAndX : SearchMode::Web;
  changed.searchFrom = now - kSearchWindowSeconds;
  changed.prompt +=
      "\n\nBEFORE YOU ANSWER\n"
      "Search for the latest on this question yourself: what has happened since the dossier was written, what the "
      "resolution source currently shows, and what has to happen, by when, for each outcome. Prefer primary "
      "sources. Then answer.";
  return changed;
}

}  // namespace drovi
