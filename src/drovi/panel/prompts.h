#pragma once
// Prompts: the request builders of the forecasting panel and of most other model jobs. Each
// builder returns one finished LLMRequest (system text, prompt, answer schema and its name,
// search mode and window, effort, token limit, purpose) and touches no state; the callers
// send it through the engine's gateway and read the answer.
//
// Shared rules of every request built here:
// - the answer is always structured: its schema comes from Schema, so every object requires
//   all its properties and allows no others; ranges such as "0 to 1" are stated in the
//   descriptions only;
// - dates in prompts are days "yyyy-MM-dd" in UTC (TimeUtil::isoDay); a prompt that needs
//   the present starts with "Today is " and that day, read from the clock passed in;
// - items an answer must refer to (news items, notes, posts, places, stories, questions) are
//   numbered from 1 in square brackets, in the order given;
// - factor and pattern nodes are shown by their key without its kind prefix, ": " and the
//   title; answers name them by that bare key with a weight (weightedKey());
// - cut lengths count characters (grapheme clusters) and never split one.
//
// Some inputs are records of subsystems that do not exist yet (expert modules). The plain
// records below carry what the builders read; the owning folders take them over, with their
// behaviour, when they land. Story clusters come from intake/story_cluster.h; the crowd-mood
// requests and their posts live with the crowd mood (findings/mood_prompts.h).
//
// Thread safety: every builder is a pure function callable from any thread; domains() and
// weightedKey() are built once on first use (thread-safe static initialisation) and are
// read-only afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/estimation/seat.h"
#include "drovi/findings/mood_prompts.h"
#include "drovi/intake/story_cluster.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/node.h"
#include "drovi/records/question.h"
#include "drovi/records/signal.h"
#include "drovi/records/spheres.h"

namespace drovi {

// ---- Inputs owned by later subsystems --------------------------------------------------------

// A place name to geocode and the headline it was found in (which place a shared name means).
struct PlaceMention {
  std::string name;
  std::string context;
};

// Another question shown to the cross-impact request: its number in the prompt (what the
// answer's "index" refers to), the question and its current probability.
struct CrossImpactOther {
  std::int64_t index = 0;
  Question question;
  double probability = 0;
};

// ---- The builders ------------------------------------------------------------------------------

namespace Prompts {

// The twelve sphere ids of Spheres::all(), in order: the enumeration of every "category" and
// "domain" field in the answer schemas.
const std::vector<std::string>& domains();

// The schema of one weighted reference to a factor or pattern key: an object with "key"
// (string, "A key from the list provided, copied exactly.") and "weight" (number, "0 to 1:
// how strongly it applies.").
const JSONValue& weightedKey();

// The request every panel member receives for a question, in the first round (`peers` empty:
// the prompt carries the seat's title and brief) and in the second (`peers` is the text of
// the first-round answers: no seat section). `dossier` is the member's slice of the dossier,
// or the whole of it in the second round; the market price is shown only when `showMarket`
// is set and the question has one. Schema "forecast", purpose "forecast", no search, effort
// high (the panel replaces it with its setting), 16000 tokens.
LLMRequest forecast(const Question& question, const std::string& dossier, bool showMarket, Seat seat,
                    const std::string& peers, const Clock& clock = systemClock());

// New questions raised by recent events (`events`, event nodes), not repeating `existing`
// (texts of questions held; the first 60 are listed). Schema "questions", purpose
// "questions", effort medium, 8000 tokens.
LLMRequest proposeQuestions(const std::vector<Node>& events, const std::vector<std::string>& existing,
                            std::int64_t count, const Clock& clock = systemClock());

// Indexes a question against the graph: patterns and factors chosen from the nodes given,
// entities (named like `bodies`, the entity names already in the graph where they match)
// and keywords. Schema "profile", purpose "profile", effort low, 4000 tokens.
LLMRequest profile(const Question& question, const std::vector<std::string>& bodies, const std::vector<Node>& factors,
                   const std::vector<Node>& patterns);

// The chance of each other question given that the anchor resolves YES and given NO.
// `others` are listed in the order given under their own numbers. Schema "cross_impact",
// purpose "cross-impact", effort medium, 8000 tokens.
LLMRequest crossImpact(const Question& anchor, double anchorProbability, const std::vector<CrossImpactOther>& others,
                       const Clock& clock = systemClock());

// Whether the question has been settled, checked by web search. Schema "resolution", purpose
// "resolution", search web without a window, effort medium, 8000 tokens.
LLMRequest resolution(const Question& question, const Clock& clock = systemClock());

// News items (one batch of pending signals) into stories with entities, factors and
// patterns. Schema "extraction", purpose "extract", effort low, 12000 tokens.
LLMRequest extract(const std::vector<Signal>& signals, const std::vector<Node>& factors,
                   const std::vector<Node>& patterns);

// `count` new historical cases on a theme, not repeating `existing` (titles of cases held;
// the first 400 are listed). Schema "history", purpose "history", effort medium, 12000 tokens.
LLMRequest history(const std::string& theme, std::int64_t count, const std::vector<std::string>& existing,
                   const std::vector<Node>& factors, const std::vector<Node>& patterns);

// Specialists' notes about the past (`signals`) into dated historical cases, one per note.
// Schema "historical_cases", purpose "history", effort medium, 6000 tokens.
LLMRequest historicalFindings(const std::vector<Signal>& signals, const std::vector<Node>& factors,
                              const std::vector<Node>& patterns);

// moodQueries and moodScores: findings/mood_prompts.h.

// Coordinates, country and kind of each place name. Schema "geocode", purpose "geocode",
// effort low, 3000 tokens.
LLMRequest geocode(const std::vector<PlaceMention>& places);

// A write-up of the story clusters that news searches found for one sphere, noting stories
// that bear on `questions` (open questions near the sphere). Schema "digest", purpose
// "digest", effort low, 4000 tokens.
LLMRequest digest(const Sphere& sphere, const std::vector<StoryCluster>& stories,
                  const std::vector<std::string>& questions, const Clock& clock = systemClock());

// The `count` most consequential developments of the last 48 hours on `focus` (all spheres
// when it is blank), with how reaction divides; searches web and X when `searchesX`, else
// the web, from three days before now. Schema "scan", purpose "scan", effort low, 16000
// tokens.
LLMRequest scan(const std::string& focus, std::int64_t count, bool searchesX, const Clock& clock = systemClock());

// Up to `count` practitioners' rules for one expert module on one topic, not repeating
// `existing` (titles of rules held; the first 120 are listed). Schema "rules", purpose
// "distil", effort medium, 12000 tokens.
LLMRequest distil(const ExpertModule& module, const std::string& topic, const std::vector<std::string>& existing,
                  std::int64_t count);

}  // namespace Prompts
}  // namespace drovi
