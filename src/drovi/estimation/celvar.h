#pragma once
// Celvar: the estimator that keeps every open question current between panel sessions.
//
// `intuit` is its pass over the open questions: from the panel's last ensemble forecast it
// lets the probability decay through the quiet time since, follows the market, has the triage
// model read the strongest new events of the questions under most pressure, nudges the
// estimate by those readings, and writes each question's estimate, attention and note (the
// reasons it needs the panel) with a "fast" forecast row when the estimate moved. `triage`
// and `triageReading` are the triage model's request and its readings, stored in the
// settings table under "triage.<question>.<node>". `flagged`, `deliberationAllowance` and
// `markDeliberated` serve a host that sends flagged questions to the panel by itself.
//
// Thread safety: every function may be called from any thread; they touch the database
// statement by statement, except the pass's writes, which take one transaction after its
// last model request. Nothing here throws but DatabaseDamagedError (and markDeliberated's SQLiteError).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/estimation/fast.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
class Store;

// Celvar's result for one question.
struct Intuition {
  std::int64_t questionID = 0;
  // Celvar's probability; absent when the question was never deliberated and has no market
  // price.
  std::optional<double> estimate;
  double pressure = 0;
  // Days since the last ensemble forecast; absent when there is none.
  std::optional<double> daysSinceDeliberation;
  // Why the question needs the panel, in the order they arose.
  std::vector<std::string> reasons;

  bool needsDeliberation() const { return !reasons.empty(); }
  bool operator==(const Intuition&) const = default;
};

// At most this many open questions (the most recently updated first) per pass, questions
// triaged per pass, and items offered per question.
inline constexpr std::int64_t kCelvarQuestions = 1000;
inline constexpr size_t kCelvarTriagedQuestions = 4;
inline constexpr size_t kCelvarTriagedItems = 4;

// Celvar's pass over the open questions (see above), one result per question in the
// questions' order. Logs "Celvar: N questions updated, M flagged for deliberation" when any
// is flagged. When the writes cannot be stored, nothing is: it logs "Celvar: nothing was
// stored (ERROR)" and throws the SQLiteError.
std::vector<Intuition> intuit(Engine& engine);

// The triage model's request for these items of the question, numbered from 1 in the order
// given.
LLMRequest triageRequest(const Question& question, const std::vector<Fast::Item>& items);

// Has the provider of the triage task read those of `items` that have no stored reading for
// this question, and stores each reading it gives. No provider, a failed call or an answer of
// another shape store nothing; nothing is reported.
void triage(Engine& engine, const Question& question, const std::vector<Fast::Item>& items);

// The stored reading of the event for the question, or nothing.
std::optional<Fast::Reading> triageReading(Store& store, std::int64_t questionID, std::int64_t nodeID);

// A flagged open question (its note is not empty) with its attention and note.
struct FlaggedQuestion {
  Question question;
  double attention = 0;
  std::string note;
};

// The flagged open questions, highest attention first, at most `limit`.
std::vector<FlaggedQuestion> flagged(Store& store, std::int64_t limit);

// How many flagged questions may go to the panel now, and the least attention each needs.
struct DeliberationAllowance {
  std::int64_t count = 0;
  double minimumAttention = 0;
  bool operator==(const DeliberationAllowance&) const = default;
};

// For a host application that sends flagged questions to the panel by itself (nothing in
// this program calls it). Ruled by the settings autoDeliberate (0 off: {0, 0}; positive a
// fixed count with no least attention; negative automatic) and autoDeliberateHours (the
// least spacing from the time markDeliberated stored: that many hours, one at least, less
// five minutes; an unreadable or absent mark counts as 1970). Automatic mode allows at most
// 3, never so many that the ensemble runs of the last 24 hours pass 20, 1 once the Claude
// allowance the panel's plan would draw on is 40 % used and none from 75 % or with an empty
// plan (when a Claude Code provider sits on the panel and the routing is on), with a least
// attention of 2. A database error reads as no mark and no runs.
DeliberationAllowance deliberationAllowance(Engine& engine, TimePoint now);

// Records that an automatic deliberation took place at `now`: "auto.deliberated.at" holds
// its seconds as the shortest decimal text. Throws SQLiteError when it cannot be stored.
void markDeliberated(Engine& engine, TimePoint now);

}  // namespace drovi
