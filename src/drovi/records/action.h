#pragma once
// Commissioned work: the kinds of work the engine asks of the agent fleet or a model, the
// places work can be sent, and one row of the table `action`.
//
// Thread safety: plain values and pure functions; nothing throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi {

// The nine kinds of commissioned work.
enum class ActionKind { Harvest, Research, DeepDive, Verify, Status, Note, Schedule, Forecast, CheckSources };

// Every ActionKind in case order.
inline constexpr std::array<ActionKind, 9> kAllActionKinds = {
    ActionKind::Harvest, ActionKind::Research, ActionKind::DeepDive, ActionKind::Verify,       ActionKind::Status,
    ActionKind::Note,    ActionKind::Schedule, ActionKind::Forecast, ActionKind::CheckSources,
};

// The stored text: "harvest", "research", "deep_dive", "verify", "status", "note",
// "schedule", "forecast", "check_sources".
std::string_view toText(ActionKind kind);
// The kind whose stored text is exactly `text` (case-sensitive); nothing otherwise.
std::optional<ActionKind> actionKindFromText(std::string_view text);
// The name for people: "Harvest", "Research", "Deep dive", "Verify", "Status", "Note",
// "Harvest schedule", "Forecast", "Check sources".
std::string_view label(ActionKind kind);

// One place where work can be sent: the fleet ("sentrel") or a ready model provider.
struct ActionTarget {
  std::string id;          // "sentrel" or the provider's id
  std::string name;        // "Sentrel (webhook)" or the provider's name
  bool canSearch = false;  // the target can search the web for the work
  bool deferred = false;   // the answer arrives later as a file (the fleet), not at once

  bool operator==(const ActionTarget&) const = default;
};

// One row of the table `action`.
struct ActionRecord {
  std::string id;  // "drv-" and 12 lower-case hexadecimal characters
  ActionKind kind = ActionKind::Note;
  std::string target;   // "sentrel" or a model provider's id
  std::string payload;  // the request's fields, compact JSON
  std::string status;   // "pending", "done" or "error"; "done" and "error" are final
  std::string result;   // "" while pending; the answer (done) or the error's text
  std::optional<std::int64_t> questionID;
  TimePoint createdAt = 0;
  std::optional<TimePoint> completedAt;

  bool operator==(const ActionRecord&) const = default;
};

}  // namespace drovi
