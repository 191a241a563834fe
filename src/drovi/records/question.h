#pragma once
// The records of the forecasting side: questions and their states, forecasts, conditional
// pairs of questions (cross impacts) and the triples the scores are built from. The question
// and forecast stores (database/question_store.h, database/forecast_store.h) fill and write
// them.
//
// Thread safety: plain values without shared state; copy them freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi {

// The state of a question, in case order.
enum class QuestionStatus { Open, Yes, No, Void };

// Every QuestionStatus in case order.
inline constexpr std::array<QuestionStatus, 4> kAllQuestionStatuses = {QuestionStatus::Open, QuestionStatus::Yes,
                                                                       QuestionStatus::No, QuestionStatus::Void};

// "open", "yes", "no" or "void": the raw value, which is also the stored text.
std::string_view toText(QuestionStatus status);
// The status whose raw value is exactly `text` (case-sensitive, no trimming); nothing
// otherwise.
std::optional<QuestionStatus> questionStatusFromText(std::string_view text);
// "Open", "Resolved YES", "Resolved NO" or "Voided".
std::string_view label(QuestionStatus status);

// One yes/no question (table question). Equal when every field is equal.
struct Question {
  std::int64_t id = 0;
  // The question.
  std::string text;
  // How it resolves, may be empty.
  std::string criteria;
  // When it must be resolved by.
  std::optional<TimePoint> deadline;
  // Free text; the part before the first " · " may be a sphere id (see sphere()).
  std::string category;
  QuestionStatus status = QuestionStatus::Open;
  // Where it came from: "user" when the user asked it, else the importer's or writer's name.
  std::string origin;
  // Its id and address at the outside source it was imported from, empty when none.
  std::string externalID;
  std::string externalURL;
  // The outside market's probability of YES, 0 to 1.
  std::optional<double> marketProb;
  // The current probability of YES and when it was last set.
  std::optional<double> prob;
  std::optional<TimePoint> probUpdated;
  // The probability from the last simulation of the cross-impact matrix.
  std::optional<double> simProb;
  // The running estimate between panel sessions, and its note.
  std::optional<double> fastProb;
  std::string fastNote;
  TimePoint createdAt = 0;
  std::optional<TimePoint> resolvedAt;

  bool operator==(const Question&) const = default;

  // The sphere the question belongs to: the part of `category` before the first " · "
  // (space, U+00B7, space), with spaces and tabs trimmed from both ends, when it equals one
  // of the twelve sphere ids exactly (case-sensitive); otherwise nothing.
  std::optional<std::string> sphere() const;
};

// A question to be stored by QuestionStore::upsertQuestion. Fields as in Question.
struct NewQuestion {
  std::string text;
  std::string criteria;
  std::optional<TimePoint> deadline;
  std::string category;
  std::string origin;
  std::string externalID;
  std::string externalURL;
  std::optional<double> marketProb;
};

// One probability that one source gave for one question in one run (table forecast). Equal
// when every field is equal.
struct Forecast {
  std::int64_t id = 0;
  std::int64_t questionID = 0;
  // The run it belongs to (a panel run's id is a UUID shared by all its rows).
  std::string runID;
  // Who gave it: a provider id for a panel member, or "ensemble", "market", "research",
  // "fast".
  std::string source;
  // The model name, may be empty.
  std::string model;
  // Probability of YES, 0 to 1.
  double probability = 0;
  std::optional<double> baseRate;
  std::optional<double> confidence;
  // Short reasoning, may be empty; further detail (a panel member's whole answer as compact
  // JSON).
  std::string rationale;
  std::string detail;
  TimePoint createdAt = 0;

  bool operator==(const Forecast&) const = default;
};

// How question `b` depends on question `a` (table cross_impact). Pairs are directed. Equal
// when every field is equal.
struct CrossImpact {
  std::int64_t a = 0;
  std::int64_t b = 0;
  // P(b YES | a YES) and P(b YES | a NO).
  double pGivenA = 0;
  double pGivenNotA = 0;
  // How sure the estimate is that the link is real and of this size, 0 to 1.
  double confidence = 0;
  // Who estimated it, and one sentence on how a bears on b.
  std::string provenance;
  std::string rationale;

  bool operator==(const CrossImpact&) const = default;
};

// One item that a panel run's dossier put before the models (table trace): its kind
// ("event", "analogue", "pattern", "factor", "rule", "case", "resolved") and its id in the
// table that the kind names. Equal when both fields are equal.
struct TraceItem {
  std::string kind;
  std::int64_t id = 0;

  bool operator==(const TraceItem&) const = default;
};

// The last forecast of one source on one question resolved YES or NO, with its outcome
// (true for YES): what scores and skill weights are built from.
struct ResolvedForecast {
  std::string source;
  double probability = 0;
  bool outcome = false;

  bool operator==(const ResolvedForecast&) const = default;
};

}  // namespace drovi
