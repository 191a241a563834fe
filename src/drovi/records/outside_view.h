#pragma once
// The newest estimate stated by finished commissioned research on a question: made by the
// outside agents and read by the panel's research context (panel/research_context.h), pooled
// by the panel in its second stage as the "research" voice.
//
// Thread safety: a plain value.

#include <string>

#include "drovi/platform/clock.h"

namespace drovi {

struct OutsideView {
  // The estimate, in [0.005, 0.995].
  double probability = 0.5;
  // Who did the research: the commission's target as stored, "sentrel" for the fleet.
  std::string source;
  // When the commission finished (else when it was made).
  TimePoint date = 0;

  bool operator==(const OutsideView&) const = default;
};

}  // namespace drovi
