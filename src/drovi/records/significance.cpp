// The kinds of evidence, the factors of an event's weight and their notes.
#include "drovi/records/significance.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

namespace drovi {

namespace {

// One row per kind, read through row() by toText, label, cost, defaultHalfLife and factors(), so a
// kind's texts and numbers change in one place.
struct NatureRow {
  Nature nature;
  std::string_view text;
  std::string_view label;
  double cost;
  double halfLifeDays;
  // The second half of the first factor's note.
  std::string_view production;
};

// Lookups compare the nature or text field, so the order matters only to the fallback in row(),
// which takes index 3. Keep Statement there.
constexpr std::array<NatureRow, 7> kNatureRows = {{
    {Nature::Action, "action", "Action", 1.0, 30, "costly to produce"},
    {Nature::Decision, "decision", "Decision", 0.9, 60, "costly to produce"},
    {Nature::Data, "data", "Data", 0.85, 14, "moderately costly"},
    {Nature::Statement, "statement", "Statement", 0.55, 7, "moderately costly"},
    {Nature::Forecast, "forecast", "Forecast", 0.4, 7, "cheap to produce"},
    {Nature::Rumour, "rumour", "Rumour", 0.25, 3, "cheap to produce"},
    {Nature::Structural, "structural", "Structural", 0.8, 1500, "moderately costly"},
}};

const NatureRow& row(Nature nature) {
  for (const NatureRow& r : kNatureRows) {
    if (r.nature == nature) return r;
  }
  // Reached only for a Nature value outside the seven, such as one cast from an integer.
  return kNatureRows[3];  // statement
}

}  // namespace

std::string_view toText(Nature nature) { return row(nature).text; }

std::optional<Nature> natureFromText(std::string_view text) {
  for (const NatureRow& r : kNatureRows) {
    if (r.text == text) return r.nature;
  }
  return std::nullopt;
}

std::string_view label(Nature nature) { return row(nature).label; }
double cost(Nature nature) { return row(nature).cost; }
double defaultHalfLife(Nature nature) { return row(nature).halfLifeDays; }

std::vector<WeightFactor> Significance::factors() const {
  const std::string kindNote = std::string(label(nature)) + ": " + std::string(row(nature).production);
  // Both thresholds fall under "partly new". With novelty(), a similarity below about 0.40 reads
  // as unlike anything known and one above about 0.65 as much like earlier reports.
  const char* surpriseNote = surprise > 1.05  ? "unlike anything already known"
                             : surprise < 0.8 ? "much like earlier reports"
                                              : "partly new";
  // These values must stay the same expressions that effective() multiplies, or the shown factors
  // no longer explain the weight. A cost of 0.7 and a reliability of 0.5 are neutral: each gives a
  // factor of 1.
  return {
      {"Kind of evidence", cost / 0.7, kindNote},
      {"Freshness", decay, fmt::sprintf("%.0f days since last reported", ageDays)},
      {"Source reliability", reliability + 0.5,
       fmt::sprintf("sources have held up %.0f%% of the time", reliability * 100)},
      {"Independent corroboration", independence,
       std::to_string(origins) + " independent origin" + (origins == 1 ? "" : "s")},
      {"Surprise", surprise, surpriseNote},
      {"Consequence", consequence, consequence > 1.05 ? "bears on open questions" : "bears on no open question"},
      {"Centrality", centrality,
       centrality > 1.05 ? "involves heavily connected actors" : "involves peripheral actors"},
      {"Market confirmation", confirmation,
       confirmation > 1.0 ? "markets moved unusually at the time" : "no unusual market move"},
  };
}

double Significance::effective() const {
  const double value = base * (cost / 0.7) * decay * (reliability + 0.5) * independence * surprise * consequence *
                       centrality * confirmation;
  // Written as a negated test because a comparison with NaN is false; value < 0 would let NaN
  // through to the caller.
  if (!(value >= 0)) return 0;  // negative or NaN
  return value > 1.5 ? 1.5 : value;
}

double Significance::freshness(double ageDays, double halfLifeDays) {
  const double age = ageDays < 0 ? 0 : ageDays;
  // The floor keeps the division away from zero. An age of 14 days with a half-life of 7 gives
  // 0.25.
  const double life = halfLifeDays <= 0.1 ? 0.1 : halfLifeDays;
  return std::pow(2.0, -age / life);
}

double Significance::corroboration(std::int64_t origins, std::int64_t kinds) {
  const double n = origins < 2 ? 1.0 : static_cast<double>(origins);
  // Each further origin adds half as much as the one before: 1 gives 0.6, 2 gives 0.95, 3 gives
  // 1.125, approaching 1.3.
  double x = 0.6 + 0.7 * (1 - std::pow(2.0, -(n - 1)));
  if (kinds >= 2) x += 0.1;
  return std::min(x, 1.4);
}

double Significance::novelty(std::optional<double> nearestSimilarity) {
  if (!nearestSimilarity) return 1.0;
  // A similarity of 0.5 gives 0.95; from 0.85 up the result stays at 0.6, and from 0.15 down at
  // 1.3.
  return std::clamp(1.45 - *nearestSimilarity, 0.6, 1.3);
}

}  // namespace drovi
