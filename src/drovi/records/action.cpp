/*
 * Turns an ActionKind into its stored text or its label by using the enum value as an index, and
 * finds a kind again by comparing stored texts.
 */
#include "drovi/records/action.h"

namespace drovi {

namespace {

// Must follow the enum's order: Schedule is 6 and reads entry 6. A shorter list would still
// compile, leaving empty texts at the end.
constexpr std::array<std::string_view, kAllActionKinds.size()> kActionKindTexts = {
    "harvest", "research", "deep_dive", "verify", "status", "note", "schedule", "forecast", "check_sources",
};

constexpr std::array<std::string_view, kAllActionKinds.size()> kActionKindLabels = {
    "Harvest", "Research", "Deep dive", "Verify", "Status", "Note", "Harvest schedule", "Forecast", "Check sources",
};

}  // namespace

std::string_view label(ActionKind kind) { return kActionKindLabels[static_cast<std::size_t>(kind)]; }

std::string_view toText(ActionKind kind) { return kActionKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<ActionKind> actionKindFromText(std::string_view text) {
  for (ActionKind kind : kAllActionKinds) {
    if (toText(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace drovi
