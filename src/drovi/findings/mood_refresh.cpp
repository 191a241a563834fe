// The crowd-mood refresh of the open questions and the readers of its tables.
#include "drovi/findings/mood_refresh.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "drovi/database/crowd_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/mood_prompts.h"
#include "drovi/findings/open_questions.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// Finds public posts on open questions, has a model score them, and condenses the stored scores
// into readings over time. Refresh::run picks the questions that are due; refreshQuestion gets the
// search plan, searches, scores the new posts in batches, stores them and then computes one
// reading from the stored window. A failed model call is logged and costs only its plan or batch,
// while a database error ends that question and is kept for the end of the pass. The functions
// after the class decode plans and answers and read the tables back for other code.
constexpr std::size_t kPhrasesKept = 3;
// One word more than the four the prompt asks for, so a slightly long phrase is still used.
constexpr std::size_t kMostWords = 5;

std::string planKey(std::int64_t id) { return "mood.plan." + std::to_string(id); }
std::string refreshKey(std::int64_t id) { return "mood.at." + std::to_string(id); }

// A stored time; 0 when missing or unreadable.
double storedTime(const std::optional<std::string>& text) {
  // Zero makes the question look last refreshed at the start of the clock, so a missing or damaged
  // time makes it due.
  if (!text) return 0;
  return parseNumber<double>(*text).value_or(0);
}

// A number of an answer: 0 when absent or no number, else within [low, high].
double scoreValue(const JSONValue& value, double low, double high) {
  const std::optional<double> number = value.doubleValue();
  // The test for not-a-number has to come before the clamp, which would pass such a value through.
  // Zero means no side as a stance and off the subject as a relevance.
  if (!number || std::isnan(*number)) return 0;
  return std::clamp(*number, low, high);
}

// Counts the starts of words, so repeated spaces add nothing; only the space character separates
// words.
std::size_t wordCount(const std::string& s) {
  std::size_t words = 0;
  bool inWord = false;
  for (const char c : s) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

std::string storedText(const std::string& text) {
  std::string oneLine = text;
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  return text::prefixCharacters(oneLine, mood::kStoredCharacters);
}

class Refresh {
 public:
  Refresh(Engine& engine, ProviderConfig provider)
      : engine_(engine),
        store_(engine.store()),
        crowd_(store_.db()),
        provider_(std::move(provider)),
        model_(provider_.bulkModel()) {}

  // Returns how many posts were in the batches that were both scored and stored. Naming one
  // question skips the ranking but not the refresh spacing; only `force` does that.
  std::int64_t run(bool force, std::optional<std::int64_t> only) {
    std::vector<Question> considered;
    if (only) {
      // The question named, when it is open, wherever it ranks among the open questions.
      if (std::optional<Question> q = QuestionStore(store_.db(), engine_.clock()).question(*only);
          q && q->status == QuestionStatus::Open) {
        considered.push_back(std::move(*q));
      }
    } else {
      considered =
          QuestionStore(store_.db(), engine_.clock()).questions(QuestionStatus::Open, "", mood::kQuestionsConsidered);
    }
    for (const Question& question : considered) {
      // A question refreshed exactly the spacing ago is not yet due. The time is written at the
      // end of refreshQuestion, so a question that got no plan or hit a database error comes up
      // again in the next pass.
      if (!force &&
          now() - storedTime(SettingsStore(store_.db()).get(refreshKey(question.id))) <= mood::kRefreshSpacing)
        continue;
      // A question whose writes fail is logged and passed over; the others go on.
      try {
        refreshQuestion(question);
      } catch (const SQLiteError& error) {
        engine_.log("Crowd mood: question " + std::to_string(question.id) + " could not be stored (" + error.what() +
                    ")");
        if (!unstored_) unstored_ = error;
      }
    }
    // Pruning and the open-questions write come before the final throw, so a pass whose writes
    // failed still does both.
    const double oldest = now() - mood::kPostLifetime;
    crowd_.deletePostsBefore(oldest);
    writeOpenQuestions(engine_);
    if (total_ > 0) {
      engine_.log("Crowd mood: read " + std::to_string(total_) + " public posts on " +
                  std::to_string(considered.size()) + " questions");
    }
    // Nothing stored while a write failed: the pass fails with the first such error.
    if (total_ == 0 && unstored_) throw *unstored_;
    return total_;
  }

 private:
  TimePoint now() const { return engine_.clock().now(); }

  void refreshQuestion(const Question& question) {
    const std::optional<MoodPlan> plan = makePlan(question);
    if (!plan) return;

    // The same start time bounds the searches and the window read back below, so the reading
    // covers the span that was searched.
    const TimePoint since = now() - CrowdMood::kWindow;
    std::vector<CrowdPost> found;
    for (const std::string& phrase : plan->queries) {
      for (CrowdPost& post : CrowdMood::bluesky(phrase, since, mood::kBlueskyLimit, engine_.clock())) {
        found.push_back(std::move(post));
      }
      for (CrowdPost& post : CrowdMood::hackerNews(phrase, since, mood::kHackerNewsLimit, engine_.clock())) {
        found.push_back(std::move(post));
      }
    }
    const std::set<std::string> stored = crowd_.storedPostIDs(question.id);
    // Posts of all phrases and both sources go through one call, with the stored ids passed along
    // so that a post scored in an earlier pass is not sent to the model again.
    std::vector<CrowdPost> posts = CrowdMood::clean(found, mood::kPostsPerAuthor, stored);
    if (posts.size() > mood::kPostsScored) posts.resize(mood::kPostsScored);

    // With a batch size of 20, for example, 45 posts would go out as 20, 20 and 5; the minimum
    // keeps the last batch from running past the end.
    for (std::size_t start = 0; start < posts.size(); start += mood::kBatchSize) {
      const std::vector<CrowdPost> batch(
          posts.begin() + static_cast<std::ptrdiff_t>(start),
          posts.begin() + static_cast<std::ptrdiff_t>(std::min(posts.size(), start + mood::kBatchSize)));
      LLMResponse response;
      std::optional<std::string> failure;
      try {
        response = engine_.call(provider_, model_, Prompts::moodScores(question, plan->yesMeans, batch));
      } catch (const ServiceError& error) {
        failure = error.what();
      }
      if (failure) {
        // Dropped, so its posts come up again next time; said once, so that a model that
        // always fails does not leave every question unread in silence.
        engine_.log("Crowd mood: scoring failed for question " + std::to_string(question.id) + ": " + *failure);
        continue;
      }
      storeBatch(question.id, batch, mood::readScores(response.json, batch.size()));
      // Counted only after the batch is stored. If the save throws, the count stays as it was, and
      // run relies on that to tell a pass that stored nothing.
      total_ += static_cast<std::int64_t>(batch.size());
    }

    // The window is read back from the store and not taken from this pass's posts, so it includes
    // earlier ones, neutral and irrelevant ones too. That way a pass that finds nothing new can
    // still produce a reading.
    const TimePoint at = now();
    const std::vector<ScoredPost> window =
        moodPosts(engine_.store(), question.id, since, mood::kPostsPerReading, false);
    if (const std::optional<MoodReading> r = CrowdMood::reading(window, at)) {
      crowd_.saveReading(question.id, {r->t, r->yesShare, r->lean, r->split, r->posts, r->sided, r->sources});
    }
    // Written even when a batch failed or no reading came out, so the posts of a failed batch wait
    // for the next due refresh. The format gives the shortest text that reads back as the same
    // number, which storedTime depends on.
    SettingsStore(store_.db()).set(refreshKey(question.id), fmt::format("{}", now()));
  }

  void storeBatch(std::int64_t questionID, const std::vector<CrowdPost>& batch,
                  const std::map<std::size_t, PostScore>& scores) {
    std::vector<CrowdStore::Post> rows;
    rows.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const CrowdPost& post = batch[i];
      const auto score = scores.find(i);
      // A post the model left out is stored with the default score. It then counts as stored, so
      // it isn't sent for scoring again.
      const PostScore s = score == scores.end() ? PostScore{} : score->second;
      rows.push_back({post.source, post.id, post.at, storedText(post.text), s.stance, s.relevance, post.engagement()});
    }
    crowd_.savePosts(questionID, rows);
  }

  // The stored plan, or a new one asked of the model and stored.
  std::optional<MoodPlan> makePlan(const Question& question) {
    // Nothing here expires a stored plan, so the model is normally asked once per question. A
    // stored plan that doesn't decode reads as none and is replaced.
    if (std::optional<MoodPlan> stored = moodPlan(engine_.store(), question.id)) return stored;
    LLMResponse response;
    std::optional<std::string> failure;
    try {
      response = engine_.call(provider_, model_, Prompts::moodQueries(question));
    } catch (const ServiceError& error) {
      failure = error.what();
    }
    if (failure) {
      engine_.log("Crowd mood: no search phrases for question " + std::to_string(question.id) + ": " + *failure);
      return std::nullopt;
    }
    std::optional<MoodPlan> plan = response.json ? mood::planFromAnswer(*response.json) : std::nullopt;
    if (!plan) {
      engine_.log("Crowd mood: the model gave no usable search phrases for question " + std::to_string(question.id));
      return std::nullopt;
    }
    // Stored only once the answer has proved usable; after a failed or empty answer the next
    // refresh asks again.
    SettingsStore(store_.db()).set(planKey(question.id), plan->json().text(false));
    return plan;
  }

  // The order of these members matters, as they are initialised in it: crowd_ is built from
  // store_, and model_ is read from provider_.
  Engine& engine_;
  Store& store_;
  CrowdStore crowd_;
  const ProviderConfig provider_;
  const std::string model_;
  std::int64_t total_ = 0;
  std::optional<SQLiteError> unstored_;  // the first write that failed, if any
};

}  // namespace

// ---- Plans and scores ----------------------------------------------------------------------------

JSONValue MoodPlan::json() const {
  JSONValue::Array phrases;
  for (const std::string& q : queries) phrases.emplace_back(q);
  return JSONValue::object({{"queries", JSONValue(std::move(phrases))}, {"yesMeans", yesMeans}});
}

// Stricter than planFromAnswer: a single phrase that isn't text rejects the whole plan, and
// makePlan then asks for a new one. The key here is "yesMeans", while the model's answer uses
// "yes_means".
std::optional<MoodPlan> MoodPlan::fromJSON(const JSONValue& value) {
  if (!value.objectValue()) return std::nullopt;
  const JSONValue& queries = value["queries"];
  const std::optional<std::string> yesMeans = value["yesMeans"].stringValue();
  if (queries.kind() != JSONValue::Kind::Array || !yesMeans) return std::nullopt;
  MoodPlan plan;
  for (const JSONValue& q : queries.arrayValue()) {
    std::optional<std::string> phrase = q.stringValue();
    if (!phrase) return std::nullopt;
    plan.queries.push_back(std::move(*phrase));
  }
  plan.yesMeans = *yesMeans;
  return plan;
}

namespace mood {

// Drops unusable phrases one by one and fails only when none is left. From "OPEC cut" in quotes,
// "what will happen to oil prices next" and "oil price", the second goes for its seven words and
// the other two stay, the first without its quotes.
std::optional<MoodPlan> planFromAnswer(const JSONValue& answer) {
  if (!answer.objectValue()) return std::nullopt;
  MoodPlan plan;
  for (const JSONValue& element : answer["queries"].arrayValue()) {
    const std::optional<std::string> text = element.stringValue();
    if (!text) continue;
    std::string phrase(text::trimmedOf(*text, " \"'"));
    if (phrase.empty() || wordCount(phrase) > kMostWords) continue;
    plan.queries.push_back(std::move(phrase));
  }
  if (plan.queries.empty()) return std::nullopt;
  // Cut after the filtering, so a rejected phrase doesn't use up one of the three places.
  if (plan.queries.size() > kPhrasesKept) plan.queries.resize(kPhrasesKept);
  // A missing meaning doesn't spoil the plan; the scoring prompt then has an empty LEANING line.
  plan.yesMeans = answer["yes_means"].stringValue().value_or("");
  return plan;
}

std::map<std::size_t, PostScore> readScores(const std::optional<JSONValue>& answer, std::size_t batchSize) {
  std::map<std::size_t, PostScore> scores;
  if (!answer || !answer->objectValue()) return scores;
  for (const JSONValue& element : (*answer)["posts"].arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::int64_t> item = element["item"].intValue();
    // The lower bound is tested first, so the cast to unsigned never sees a negative number. In a
    // batch of 3, items 1, 3 and 4 fill indexes 0 and 2; item 4 is skipped and index 1 stays
    // without a score.
    if (!item || *item < 1 || static_cast<std::uint64_t>(*item) > batchSize) continue;
    // Assignment lets the later of two scores for one item win.
    scores[static_cast<std::size_t>(*item - 1)] = {scoreValue(element["stance"], -1, 1),
                                                   scoreValue(element["relevance"], 0, 1)};
  }
  return scores;
}

}  // namespace mood

// ---- The refresh ---------------------------------------------------------------------------------

std::optional<std::string> moodRefreshBlocker(Engine& engine) {
  // Tests the same two conditions as refreshMood, in the same order. refreshMood returns 0 for
  // either without a word, so this is where a caller learns the reason; a new condition belongs in
  // both.
  if (!engine.registry().settings().crowdMood) return "Crowd mood is switched off in the settings (crowdMood).";
  if (!engine.registry().providerFor(ModelTask::reading)) {
    return "No model is ready for the reading task, which scores the public posts.";
  }
  return std::nullopt;
}

std::int64_t refreshMood(Engine& engine, bool force, std::optional<std::int64_t> only) {
  if (!engine.registry().settings().crowdMood) return 0;
  std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reading);
  if (!provider) return 0;
  // A new Refresh for each call starts the count and the remembered error afresh and keeps one
  // provider for the whole pass.
  return Refresh(engine, std::move(*provider)).run(force, only);
}

// ---- Readers -------------------------------------------------------------------------------------

std::optional<MoodPlan> moodPlan(Store& store, std::int64_t questionID) {
  const std::optional<std::string> stored = SettingsStore(store.db()).get(planKey(questionID));
  if (!stored) return std::nullopt;
  try {
    return MoodPlan::fromJSON(JSONValue::parse(*stored));
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

std::vector<ScoredPost> moodPosts(Store& store, std::int64_t questionID, TimePoint since, std::int64_t limit,
                                  bool relevantOnly) {
  // Zero is the lowest relevance readScores lets through, so it serves as no floor.
  const double floor = relevantOnly ? CrowdMood::kRelevanceFloor : 0.0;
  std::vector<CrowdStore::Post> stored = CrowdStore(store.db()).posts(questionID, since, floor, limit);
  std::vector<ScoredPost> posts;
  posts.reserve(stored.size());
  for (CrowdStore::Post& post : stored) {
    // Filled by position, and the two structs order their fields differently: the text comes
    // before the time here, but after it in the rows storeBatch builds.
    posts.push_back({std::move(post.source), std::move(post.postID), std::move(post.text), post.at, post.stance,
                     post.relevance, post.engagement});
  }
  return posts;
}

// Keeps the order the store returns; latestMood, moodSection and shift take the last element as
// the newest, so that order must stay oldest first.
std::vector<MoodReading> moodReadings(Store& store, const Clock& clock, std::int64_t questionID, double days) {
  const double since = clock.now() - days * kSecondsPerDay;
  std::vector<CrowdStore::Reading> stored = CrowdStore(store.db()).readings(questionID, since);
  std::vector<MoodReading> readings;
  readings.reserve(stored.size());
  for (CrowdStore::Reading& r : stored) {
    readings.push_back({r.t, r.yesShare, r.lean, r.split, r.posts, r.sided, std::move(r.sources)});
  }
  return readings;
}

std::optional<MoodReading> latestMood(Store& store, const Clock& clock, std::int64_t questionID) {
  std::vector<MoodReading> readings = moodReadings(store, clock, questionID, mood::kLatestDays);
  if (readings.empty()) return std::nullopt;
  return std::move(readings.back());
}

}  // namespace drovi
