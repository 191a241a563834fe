#pragma once
// The explained weight of an event: its kind of evidence (Nature) and the factors that
// multiply into its effective weight (table weight, one row per weighed event), with the
// plain-language notes the dossier and the weights command show beside each factor. The
// store reads a row back with Store::significance; the weighing itself (graph/event_weights.h)
// writes the rows.
//
// Thread safety: plain values and pure functions without shared state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

// The seven kinds of evidence of an event, in case order.
enum class Nature { Action, Decision, Data, Statement, Forecast, Rumour, Structural };

inline constexpr std::array<Nature, 7> kAllNatures = {Nature::Action,    Nature::Decision, Nature::Data,
                                                      Nature::Statement, Nature::Forecast, Nature::Rumour,
                                                      Nature::Structural};

// "action", "decision", "data", "statement", "forecast", "rumour" or "structural": the raw
// value, which is also the stored text.
std::string_view toText(Nature nature);
// The kind whose raw value is exactly `text` (case-sensitive, no trimming); nothing otherwise.
std::optional<Nature> natureFromText(std::string_view text);
// The raw value with its first letter capitalised: "Action", "Rumour", ...
std::string_view label(Nature nature);
// What producing evidence of the kind costs: action 1.0, decision 0.9, data 0.85, statement
// 0.55, forecast 0.4, rumour 0.25, structural 0.8.
double cost(Nature nature);
// How many days evidence of the kind takes to lose half its weight, unless the database sets
// another value: action 30, decision 60, data 14, statement 7, forecast 7, rumour 3,
// structural 1500.
double defaultHalfLife(Nature nature);

// One named factor of an event's weight, with the note that explains its value.
struct WeightFactor {
  std::string name;
  double value = 0;
  std::string note;

  bool operator==(const WeightFactor&) const = default;
};

// One event's weight record, as stored. Equal when every field is equal.
struct Significance {
  std::int64_t nodeID = 0;
  Nature nature = Nature::Statement;
  // The event's salience when it was weighed.
  double base = 0;
  // The eight factors' inputs: cost(nature); freshness in (0, 1]; the sources' expected
  // reliability, 0 to 1; corroboration, 0.6 to 1.4; novelty, 0.6 to 1.3; bearing on open
  // questions, 1.0 to 1.5; connectedness of the actors, 0.85 to 1.2; market confirmation,
  // 1.0 or 1.15.
  double cost = 0;
  double decay = 0;
  double reliability = 0;
  double independence = 0;
  double surprise = 0;
  double consequence = 0;
  double centrality = 0;
  double confirmation = 0;
  // The number of independent origins, and the days since the event was last reported.
  std::int64_t origins = 0;
  double ageDays = 0;

  bool operator==(const Significance&) const = default;

  // The eight factors, always in this order and with these names: "Kind of evidence"
  // (cost / 0.7), "Freshness" (decay), "Source reliability" (reliability + 0.5),
  // "Independent corroboration" (independence), "Surprise", "Consequence", "Centrality",
  // "Market confirmation"; each with its note (numbers in the C locale).
  std::vector<WeightFactor> factors() const;

  // base × the eight factor values; a negative or undefined result gives 0, one above 1.5
  // gives 1.5.
  double effective() const;

  // Freshness: 2 to the power of -ageDays / halfLifeDays, a negative age counting as 0 and a
  // half-life of 0.1 days or less as 0.1 days.
  static double freshness(double ageDays, double halfLifeDays);
  // Corroboration by `origins` independent origins (fewer than 2 count as 1): 0.6 + 0.7 ×
  // (1 - 2^-(n-1)), plus 0.1 when the reports come in at least two signal kinds, at most 1.4.
  static double corroboration(std::int64_t origins, std::int64_t kinds);
  // Novelty against the nearest earlier event: 1.45 minus the similarity, kept within 0.6
  // to 1.3; 1.0 without a similarity.
  static double novelty(std::optional<double> nearestSimilarity);
};

}  // namespace drovi
