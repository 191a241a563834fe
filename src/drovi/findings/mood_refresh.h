#pragma once
// The crowd mood of the open questions: each question's mood plan (search phrases and what
// leaning YES means, asked of a model once and kept under "mood.plan.<id>"), its scored
// posts (table crowd_post, kept 30 days) and its readings (table crowd_mood), and the
// refresh that renews them.
//
// A refresh, for the first 40 open questions (or the one open question named): a question
// refreshed within 10,500 s is passed over unless forced; its plan's phrases are searched on
// Bluesky and Hacker News over the last 7 days; the posts not yet stored are cleaned (2 per
// author), the 40 most engaging scored by the reading task's model in batches of 20 and
// stored one batch per transaction; then a reading over the stored posts of the window is
// stored and "mood.at.<id>" set. Posts older than 30 days are deleted, "questions.json" is
// written for the fleet (open_questions.h) and one summary line is logged.
//
// Failures: a question whose writes fail (SQLiteError) is logged as "Crowd mood: question N
// could not be stored (ERROR)" and the refresh goes on; when no post was stored and a write
// failed, the refresh throws the first such error. A damaged database file throws. A failed plan request and a plan
// answer without a usable phrase are logged and the question is tried again next time; a failed scoring request is
// logged with the question and the error and its batch dropped (its posts come up again).
//
// Thread safety: every operation may be called from any thread; the refresh blocks on each
// search and model call in turn.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Engine;
class Store;

// A question's public-post search phrases and what leaning YES (then NO) means.
struct MoodPlan {
  std::vector<std::string> queries;
  std::string yesMeans;

  // {"queries", "yesMeans"}; fromJSON needs both.
  JSONValue json() const;
  static std::optional<MoodPlan> fromJSON(const JSONValue& value);

  bool operator==(const MoodPlan&) const = default;
};

// The score a model gave one post of a batch.
struct PostScore {
  double stance = 0;     // clamped to [-1, 1]
  double relevance = 0;  // clamped to [0, 1]

  bool operator==(const PostScore&) const = default;
};

namespace mood {

inline constexpr std::int64_t kQuestionsConsidered = 40;
inline constexpr double kRefreshSpacing = 10'500;
inline constexpr std::int64_t kBlueskyLimit = 50;
inline constexpr std::int64_t kHackerNewsLimit = 30;
inline constexpr std::int64_t kPostsPerAuthor = 2;
inline constexpr std::size_t kPostsScored = 40;
inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::size_t kStoredCharacters = 600;
inline constexpr std::int64_t kPostsPerReading = 2'000;
inline constexpr double kPostLifetime = 2'592'000;  // 30 days
inline constexpr double kLatestDays = 14;

// The plan a phrase answer gives: its "queries" texts trimmed of spaces and quotes at both
// ends, kept when not empty and shorter than six words, the first three; "yes_means" when it
// is text. None when the answer is not an object or keeps no phrase.
std::optional<MoodPlan> planFromAnswer(const JSONValue& answer);

// The scores of a batch of `batchSize` posts from the answer: by zero-based position in the
// batch, from the elements of its "posts" array whose "item" reads as a whole number from 1
// to `batchSize` (a later element of the same item replaces an earlier one). A stance or
// relevance that is absent or no number counts 0.
std::map<std::size_t, PostScore> readScores(const std::optional<JSONValue>& answer, std::size_t batchSize);

}  // namespace mood

// Why a refresh would do nothing at all: "crowdMood" is off in the settings, or no model is
// ready for the reading task. None when it can run. The mood command fails with this text;
// the ingest cycle just calls refreshMood, which is then silent.
std::optional<std::string> moodRefreshBlocker(Engine& engine);

// Renews the crowd mood of the open questions, or of the one open question `only` names
// (wherever it ranks among the open questions; nothing when it is no open question). Returns
// the number of posts sent in scoring requests that were answered; 0, with nothing read,
// written or logged, when moodRefreshBlocker has a reason.
std::int64_t refreshMood(Engine& engine, bool force, std::optional<std::int64_t> only);

// The stored plan of a question; none when there is none or it does not decode.
std::optional<MoodPlan> moodPlan(Store& store, std::int64_t questionID);

// The question's stored posts posted at or after `since` (relevance at least 0.5 when
// `relevantOnly`), best first by relevance × engagement, at most `limit`.
std::vector<ScoredPost> moodPosts(Store& store, std::int64_t questionID, TimePoint since, std::int64_t limit,
                                  bool relevantOnly);

// The question's readings of the last `days` days, oldest first.
std::vector<MoodReading> moodReadings(Store& store, const Clock& clock, std::int64_t questionID, double days);

// The newest reading of the last 14 days, or none.
std::optional<MoodReading> latestMood(Store& store, const Clock& clock, std::int64_t questionID);

}  // namespace drovi
