#pragma once
// The two Claude subscription allowances and the user's ceilings for them: the record the
// engine settings carry (field claudeShare), which the allowance rules of the engine read.
//
// Thread safety: plain values and pure functions; nothing throws.

#include <array>
#include <optional>
#include <string_view>

#include "drovi/json/json_value.h"

namespace drovi {

// The two allowances: one shared by Haiku, Sonnet and Opus, one of the Fable models.
enum class ClaudePool { Shared, Fable };

inline constexpr std::array<ClaudePool, 2> kAllClaudePools = {ClaudePool::Shared, ClaudePool::Fable};

// "shared" or "fable": the raw value, also the JSON form and the suffix of the pool's
// block key in the settings table.
std::string_view toText(ClaudePool pool);
// The pool of a raw value; none for any other text.
std::optional<ClaudePool> claudePoolFromText(std::string_view raw);
// "Haiku · Sonnet · Opus" or "Fable".
std::string_view title(ClaudePool pool);

// The ceilings of the two allowances over 5 hours and over a week, in list-price dollars;
// a field of the engine settings.
struct ClaudeShare {
  double shared5h = 4.0;
  double sharedWeek = 30.0;
  double fable5h = 8.0;
  double fableWeek = 40.0;

  // The ceiling of `pool` over the week (`week` true) or over 5 hours.
  double ceiling(ClaudePool pool, bool week) const;
  // Replaces that one ceiling.
  void set(ClaudePool pool, bool week, double value);

  // The object {"fable5h", "fableWeek", "shared5h", "sharedWeek"} with all four numbers.
  // The value may hold a non-finite number; writing it as text then gives "null".
  JSONValue toJSON() const;
  // Reads the object form: all four members must be present and be JSON numbers
  // (other members are ignored). Anything else gives none.
  static std::optional<ClaudeShare> fromJSON(const JSONValue& value);

  // Field by field; a NaN ceiling is never equal.
  bool operator==(const ClaudeShare&) const = default;
};

}  // namespace drovi
