#pragma once
// The explained weight of an event: its kind of evidence (Nature) and the stored factors
// that multiply into its effective weight (table weight, one row per weighed event). The
// store reads a row back with Store::significance; the weighing itself belongs to the graph
// code, which writes the rows.
//
// Thread safety: plain values without shared state; copy them freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace drovi {

// The seven kinds of evidence of an event, in case order.
enum class Nature { Action, Decision, Data, Statement, Forecast, Rumour, Structural };

inline constexpr std::array<Nature, 7> kAllNatures = {Nature::Action,   Nature::Decision, Nature::Data,
                                                      Nature::Statement, Nature::Forecast, Nature::Rumour,
                                                      Nature::Structural};

// "action", "decision", "data", "statement", "forecast", "rumour" or "structural": the raw
// value, which is also the stored text.
std::string_view toText(Nature nature);
// The kind whose raw value is exactly `text` (case-sensitive, no trimming); nothing otherwise.
std::optional<Nature> natureFromText(std::string_view text);
// What producing evidence of the kind costs: action 1.0, decision 0.9, data 0.85, statement
// 0.55, forecast 0.4, rumour 0.25, structural 0.8.
double cost(Nature nature);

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

  // base × cost / 0.7 × decay × (reliability + 0.5) × independence × surprise × consequence
  // × centrality × confirmation; a negative or undefined result gives 0, one above 1.5 gives
  // 1.5.
  double effective() const;
};

}  // namespace drovi
