/*
 * Picks one of four ceilings by pool and time span, and converts the whole set to and from a JSON
 * object. The member names in toJSON and fromJSON must stay the same, or written ceilings no
 * longer read back.
 */
#include "drovi/records/claude_share.h"

#include <utility>

namespace drovi {

std::string_view toText(ClaudePool pool) { return pool == ClaudePool::Fable ? "fable" : "shared"; }

std::optional<ClaudePool> claudePoolFromText(std::string_view raw) {
  if (raw == "shared") return ClaudePool::Shared;
  if (raw == "fable") return ClaudePool::Fable;
  return std::nullopt;
}

std::string_view title(ClaudePool pool) {
  return pool == ClaudePool::Fable ? "Fable" : "Haiku \u00B7 Sonnet \u00B7 Opus";
}

// Fable with `week` false gives fable5h, 8.0 by default; a pool other than Fable falls to the
// shared pair, as in set.
double ClaudeShare::ceiling(ClaudePool pool, bool week) const {
  if (pool == ClaudePool::Fable) return week ? fableWeek : fable5h;
  return week ? sharedWeek : shared5h;
}

void ClaudeShare::set(ClaudePool pool, bool week, double value) {
  if (pool == ClaudePool::Fable) {
    (week ? fableWeek : fable5h) = value;
  } else {
    (week ? sharedWeek : shared5h) = value;
  }
}

JSONValue ClaudeShare::toJSON() const {
  return JSONValue::object(
      {{"shared5h", shared5h}, {"sharedWeek", sharedWeek}, {"fable5h", fable5h}, {"fableWeek", fableWeek}});
}

std::optional<ClaudeShare> ClaudeShare::fromJSON(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::Object) return std::nullopt;
  ClaudeShare share;
  // Pairs each JSON name with a pointer to its field, so one loop checks and fills all four.
  const std::pair<const char*, double ClaudeShare::*> members[] = {{"shared5h", &ClaudeShare::shared5h},
                                                                   {"sharedWeek", &ClaudeShare::sharedWeek},
                                                                   {"fable5h", &ClaudeShare::fable5h},
                                                                   {"fableWeek", &ClaudeShare::fableWeek}};
  for (const auto& [name, member] : members) {
    const JSONValue& v = value[name];
    const std::optional<double> number = v.kind() == JSONValue::Kind::Number ? v.doubleValue() : std::nullopt;
    // One missing, non-numeric or non-finite member rejects the whole record, so a half-read mix
    // with defaults does not get out.
    if (!number) return std::nullopt;
    share.*member = *number;
  }
  return share;
}

}  // namespace drovi
