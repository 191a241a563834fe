/*
 * Turns current news into signals of kind "scan" by one of two routes and returns how many the
 * store counted as new. The search route builds queries from a sphere and its nearby questions,
 * ranks the clustered hits, and takes its signals from a model's write-up or, without one, from
 * the stories themselves. The model route makes a single call and reads the stories out of its
 * JSON answer; the search route also ends there when it finds no hits. Both collect their whole
 * list before one insertSignals call, so an error thrown on the way leaves nothing stored.
 */
#include "drovi/scans/scans.h"

#include <algorithm>
#include <exception>
#include <new>
#include <unordered_set>
#include <utility>

#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/intake/news_search.h"
#include "drovi/intake/sphere_reads.h"
#include "drovi/intake/story_cluster.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// All three questions feed the ranking words and the digest prompt, but scanQueries makes search
// texts from the first two at most.
constexpr std::int64_t kNearQuestions = 3;
// Matches the most scanQueries can build, three phrase queries plus two question queries; raising
// either of those without this one would cut question queries off the end.
constexpr std::int64_t kQueries = 5;
constexpr std::size_t kPhraseQueries = 3;
constexpr std::size_t kQuestionQueries = 2;
constexpr std::size_t kQuestionWordCharacters = 4;
constexpr std::size_t kQuestionWords = 5;
constexpr std::size_t kGDELTPhrases = 6;
constexpr std::size_t kGDELTPhraseCharacters = 3;  // longer than this
constexpr double kSearchWindow = 172'800;          // 48 hours
constexpr std::size_t kOutletsNamed = 6;
constexpr std::size_t kSourcesListed = 3;

constexpr const char* kNoScanProvider =
    "A live scan needs a provider with search tools. Add a Grok, Claude or Gemini key in Settings.";
constexpr const char* kNothingAnswered = "No search service answered, and no model with search is ready.";

// The pieces of `text` between `separator`s, empty pieces dropped.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // When no separator is left, end becomes the text's size and start moves one past it, which ends
  // the loop. "a,,b" split at commas gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The phrases of a sphere's focus: the part after its last colon, split at commas, trimmed.
std::vector<std::string> focusPhrases(const Sphere& sphere) {
  // A focus without a colon is one part and is used whole. "Energy: oil, natural gas" gives the
  // phrases "oil" and "natural gas".
  const std::vector<std::string> parts = split(sphere.focus, ':');
  std::vector<std::string> phrases;
  if (parts.empty()) return phrases;
  for (const std::string& piece : split(parts.back(), ',')) {
    std::string phrase = text::trimmed(piece);
    if (!phrase.empty()) phrases.push_back(std::move(phrase));
  }
  return phrases;
}

// A JSON member as a non-empty text, or none.
std::optional<std::string> nonEmptyText(const JSONValue& value) {
  std::optional<std::string> text = value.stringValue();
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The elements of the answer's "stories" array; none when the answer has no such array.
const JSONValue::Array& answeredStories(const LLMResponse& response) {
  // Static because the function returns a reference; a local empty array would be gone before the
  // caller's loop reads it.
  static const JSONValue::Array none;
  if (!response.json || response.json->objectValue() == nullptr) return none;
  const JSONValue& stories = (*response.json)["stories"];
  return stories.kind() == JSONValue::Kind::Array ? stories.arrayValue() : none;
}

std::vector<NewSignal> headlines(const std::vector<StoryCluster>& stories, const std::string& sourceName,
                                 TimePoint now) {
  std::vector<NewSignal> signals;
  for (const StoryCluster& story : stories) {
    const SearchHit& lead = story.lead();
    std::vector<std::string> parts;
    if (!lead.snippet.empty()) parts.push_back(lead.snippet);
    std::vector<std::string> outlets = story.outlets();
    // The size test matters: resize on a shorter list would pad it with empty outlet names.
    if (outlets.size() > kOutletsNamed) outlets.resize(kOutletsNamed);
    if (!outlets.empty()) parts.push_back("Carried by " + text::joined(outlets, ", ") + ".");
    if (!lead.url.empty()) parts.push_back("Source: " + lead.url);
    NewSignal signal;
    signal.sourceKind = "scan";
    signal.sourceName = sourceName;
    signal.url = lead.url;
    signal.title = lead.title;
    signal.body = text::joined(parts, " ");
    signal.publishedAt = lead.published.value_or(now);
    signals.push_back(std::move(signal));
  }
  return signals;
}

}  // namespace

std::int64_t scan(Engine& engine, const std::string& focus, std::int64_t count, const std::optional<Sphere>& sphere,
                  const std::optional<ProviderConfig>& provider, const SearchContext& context) {
  // A provider named by the caller forces the model scan even when a sphere is given. The model
  // scan takes no SearchContext, so `context` has an effect only on the search route.
  if (!provider && sphere && engine.registry().settings().scanMethod != "model") {
    return searchScan(engine, *sphere, count, context);
  }
  return modelScan(engine, focus, count, provider);
}

std::int64_t modelScan(Engine& engine, const std::string& focus, std::int64_t count,
                       const std::optional<ProviderConfig>& provider) {
  const std::optional<ProviderConfig> chosen = provider ? provider : engine.registry().scanProvider();
  if (!chosen) throw LLMError::notConfigured(kNoScanProvider);
  // One flag steers the prompt, the log line and the label put before a reaction, so the three
  // stay in agreement.
  const bool searchesX = chosen->capabilities().contains(Capabilities::xSearch);
  engine.log("Live scan with " + chosen->name + " (" + chosen->model + "), searching the web" +
             (searchesX ? " and X" : " (no X search)"));
  const LLMResponse response =
      engine.call(*chosen, chosen->bulkModel(), Prompts::scan(focus, count, searchesX, engine.clock()));

  const TimePoint now = engine.clock().now();
  const std::string day = TimeUtil::isoDay(now);
  std::vector<NewSignal> signals;
  // Items that are not objects or lack a title are skipped one by one, so a partly malformed
  // answer still yields its good stories.
  for (const JSONValue& story : answeredStories(response)) {
    if (story.objectValue() == nullptr) continue;
    const std::optional<std::string> title = nonEmptyText(story["title"]);
    if (!title) continue;
    std::string body = story["summary"].stringValue().value_or("");
    if (const std::optional<std::string> reaction = nonEmptyText(story["reaction"])) {
      body += (searchesX ? " Reaction on X: " : " Reaction: ") + *reaction;
    }
    if (const std::optional<std::string> source = story["source_url"].stringValue();
        source && source->starts_with("http")) {
      body += " Source: " + *source;
    }
    NewSignal signal;
    signal.sourceKind = "scan";
    signal.sourceName = chosen->name + " live scan";
    // The address is built from the UTC day and the title, not from the source the model gave, so
    // the same title on the same day gives the same address here and in the search scan's
    // write-up.
    signal.url = "scan://" + day + "/" + Store::slug(*title);
    signal.title = *title;
    signal.body = std::move(body);
    signal.publishedAt = now;
    signals.push_back(std::move(signal));
  }
  const std::int64_t added = SignalStore(engine.store().db(), engine.clock()).insertSignals(signals);
  engine.log("Live scan returned " + std::to_string(signals.size()) + " stories, " + std::to_string(added) + " new");
  return added;
}

std::vector<std::string> scanQueries(const Sphere& sphere, const std::vector<Question>& questions, std::int64_t limit) {
  std::vector<std::string> queries;
  const std::string title = text::lowercased(sphere.title);
  const std::vector<std::string> phrases = focusPhrases(sphere);
  // Phrase queries come first, so a small limit drops question queries before phrase queries.
  for (std::size_t i = 0; i < phrases.size() && i < kPhraseQueries; ++i) queries.push_back(title + " " + phrases[i]);
  for (std::size_t i = 0; i < questions.size() && i < kQuestionQueries; ++i) {
    std::vector<std::string> words;
    for (std::string& word : StoryCluster::words(questions[i].text)) {
      if (text::characterCount(word) >= kQuestionWordCharacters) words.push_back(std::move(word));
    }
    // Stable, so words of equal length keep the question's order: "strait", "june", "tanker"
    // becomes "strait tanker june". Lengths are counted in characters rather than bytes.
    std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
      return text::characterCount(a) > text::characterCount(b);
    });
    // A question with too few words still uses up its turn; a third question is not tried in its
    // place.
    if (words.size() < 2) continue;
    if (words.size() > kQuestionWords) words.resize(kQuestionWords);
    queries.push_back(text::joined(words, " "));
  }
  // Must come before the cast: -1 as a size_t would be a huge number and would cut nothing.
  if (limit < 0) limit = 0;
  if (queries.size() > static_cast<std::size_t>(limit)) queries.resize(static_cast<std::size_t>(limit));
  return queries;
}

std::string gdeltQuery(const Sphere& sphere) {
  std::vector<std::string> kept;
  for (const std::string& phrase : focusPhrases(sphere)) {
    // Short phrases are skipped before the count is checked, so they take none of the six places.
    // From "oil, natural gas, shipping" the query becomes ("natural gas" OR shipping), "oil"
    // having only three characters.
    if (text::characterCount(phrase) <= kGDELTPhraseCharacters) continue;
    if (kept.size() == kGDELTPhrases) break;
    kept.push_back(phrase.find(' ') != std::string::npos ? "\"" + phrase + "\"" : phrase);
  }
  if (kept.empty()) return text::lowercased(sphere.title);
  if (kept.size() == 1) return kept.front();
  return "(" + text::joined(kept, " OR ") + ")";
}

std::int64_t searchScan(Engine& engine, const Sphere& sphere, std::int64_t count, const SearchContext& context) {
  std::vector<Question> near;
  for (NearQuestion& found : questionsNearSphere(engine, sphere.id, kNearQuestions)) {
    near.push_back(std::move(found.question));
  }
  const std::vector<std::string> queries = scanQueries(sphere, near, kQueries);
  const std::string gdelt = gdeltQuery(sphere);
  // A clock in the context decides the start of the search window; ranking and signal dates below
  // use the engine's clock, read again once the search has finished.
  const TimePoint started = (context.clock ? *context.clock : engine.clock()).now();
  const NewsSearchResult found = searchNews(engine, queries, gdelt, started - kSearchWindow, true, context);

  // Both are needed further on: the hits for ranking, and the service for its label, which is read
  // without another check.
  if (found.hits.empty() || !found.service) {
    // Checked here so that the error speaks of the search services; modelScan would throw its own
    // message about adding a key. With no provider passed on, modelScan asks the registry for the
    // scan provider itself.
    if (!engine.registry().scanProvider()) throw LLMError::notConfigured(kNothingAnswered);
    engine.log("No search service answered for " + sphere.title + "; scanning with a model instead");
    return modelScan(engine, sphere.title + ": " + sphere.focus, count, std::nullopt);
  }

  std::vector<std::string> focus;
  std::unordered_set<std::string> seen;
  std::vector<std::string> questionTexts;
  for (const Question& question : near) {
    questionTexts.push_back(question.text);
    for (std::string& word : StoryCluster::words(question.text)) {
      // insert copies the word into `seen` first, so moving it into `focus` afterwards is sound.
      // Each word is kept once, in order of first appearance.
      if (seen.insert(word).second) focus.push_back(std::move(word));
    }
  }
  const TimePoint now = engine.clock().now();
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge limit.
  const std::vector<StoryCluster> stories =
      StoryCluster::rank(found.hits, focus, now, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  const std::string day = TimeUtil::isoDay(now);
  const std::string sourceName = found.service->label() + " scan";
  const std::string counts = "Search scan of " + sphere.title + ": " + std::to_string(found.hits.size()) +
                             " results, " + std::to_string(stories.size()) + " stories";

  std::vector<NewSignal> signals;
  // Stays false when there is no digest provider, when the call fails, or when the answer holds no
  // item with a title; each of these leads to the headlines.
  bool wroteUp = false;
  if (const std::optional<ProviderConfig> writer = engine.registry().providerFor(ModelTask::digest)) {
    std::optional<LLMResponse> response;
    try {
      response =
          engine.call(*writer, writer->bulkModel(), Prompts::digest(sphere, stories, questionTexts, engine.clock()));
    } catch (const ServiceError&) {
      // A failed write-up, or a model server that cannot be reached, leaves the stories as
      // headlines.
    }
    if (response) {
      for (const JSONValue& item : answeredStories(*response)) {
        if (item.objectValue() == nullptr) continue;
        const std::optional<std::string> title = nonEmptyText(item["title"]);
        if (!title) continue;
        const StoryCluster* story = nullptr;
        // The model numbers stories from 1, so with 5 stories, 3 picks index 2, while 0 and 6 pick
        // none. An item without a valid number is still stored, but with no reaction or sources,
        // and dated `now`.
        if (const std::optional<std::int64_t> number = item["story"].intValue();
            number && *number >= 1 && static_cast<std::size_t>(*number) <= stories.size()) {
          story = &stories[static_cast<std::size_t>(*number - 1)];
        }
        std::string body = item["summary"].stringValue().value_or("");
        std::optional<TimePoint> newest;
        if (story != nullptr) {
          // A reaction is kept only if some hit of the story had a snippet, that is, some text
          // beyond its title.
          const bool anySnippet = std::any_of(story->hits.begin(), story->hits.end(),
                                              [](const SearchHit& hit) { return !hit.snippet.empty(); });
          if (const std::optional<std::string> reaction = nonEmptyText(item["reaction"]); reaction && anySnippet) {
            body += " Reaction: " + *reaction;
          }
          std::vector<std::string> addresses;
          for (std::size_t i = 0; i < story->hits.size() && i < kSourcesListed; ++i) {
            addresses.push_back(story->hits[i].url);
          }
          body += " Sources: " + text::joined(addresses, " ");
          // Looks through all hits, not just the three listed as sources, so the signal carries
          // the story's latest known date. Hits without a date are passed over.
          for (const SearchHit& hit : story->hits) {
            if (hit.published && (!newest || *hit.published > *newest)) newest = hit.published;
          }
        }
        NewSignal signal;
        signal.sourceKind = "scan";
        signal.sourceName = sourceName + ", " + writer->name;
        signal.url = "scan://" + day + "/" + Store::slug(*title);
        signal.title = *title;
        signal.body = std::move(body);
        signal.publishedAt = newest.value_or(now);
        signals.push_back(std::move(signal));
      }
      engine.log(counts + ", written up by " + writer->name);
      wroteUp = !signals.empty();
    }
  }
  if (!wroteUp) {
    // `signals` is still empty whenever this runs, so the assignment discards no written-up story.
    signals = headlines(stories, sourceName, now);
    engine.log(counts + " kept as headlines");
  }
  const std::int64_t added = SignalStore(engine.store().db(), engine.clock()).insertSignals(signals);
  engine.log("Search scan returned " + std::to_string(signals.size()) + " stories, " + std::to_string(added) + " new");
  return added;
}

// Describes the route from settings and configured providers without contacting any service. It
// names the first service in the order, so an actual scan may be answered by another or end with
// the model.
std::optional<std::string> scanner(Engine& engine) {
  ProviderRegistry& registry = engine.registry();
  const EngineSettings settings = registry.settings();
  if (settings.scanMethod != "model") {
    const std::vector<SearchService> services = SearchService::order(settings.searchOrder, settings.searchOff);
    if (!services.empty()) {
      const std::optional<ProviderConfig> writer = registry.providerFor(ModelTask::digest);
      return services.front().label() + ", written up by " + (writer ? writer->name : "no model (headlines only)");
    }
  }
  if (const std::optional<ProviderConfig> provider = registry.scanProvider()) return provider->name;
  return std::nullopt;
}

}  // namespace drovi
