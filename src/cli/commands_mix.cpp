// Source-mix command: `mix [SPHERE|qID]`, the outlet classes and most frequent outlets of the
// signals behind a question's latest forecast, of one sphere, or of everything recent.
#include <fmt/printf.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/source_mix.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/spheres.h"

namespace drovi::cli {

namespace {

// The window of the sphere mix and of the mix of everything recent.
constexpr double kMixDays = 14;

// The lean classes print in the order of kAllLeans, whatever order the counts are held in, and the
// outlets in the order mix.top gives them. share() is a fraction, so 0.25 shows as 25%.
void printMix(const SourceMix& mix) {
  printLine("  " + std::to_string(mix.total()) + " findings");
  for (Lean lean : kAllLeans) {
    const auto found = mix.counts.find(lean);
    // A class with no entry and one with a zero count are both left out.
    if (found == mix.counts.end() || found->second < 1) continue;
    printLine(fmt::sprintf("  %3.0f%%  %4d  %s", mix.share(lean) * 100, found->second, std::string(title(lean))));
  }
  for (const SourceMix::Outlet& outlet : mix.top) {
    printLine("        " + std::to_string(outlet.count) + "  " + outside_text::inOneLine(outlet.host) + " [" +
              std::string(tag(outlet.lean)) + "]");
  }
}

}  // namespace

void commandMix(Context& context) {
  Engine& engine = *context.engine;
  const std::string operand = context.rest.empty() ? std::string() : context.rest.front();
  // The question form is tried first, so an operand that reads as a question id is never compared
  // with the spheres.
  if (const std::optional<std::int64_t> id = prefixedQuestionID(operand)) {
    if (!QuestionStore(engine.store().db(), engine.clock()).question(*id)) namesNothingHere(noQuestion(*id));
    // The 14-day window is not passed here; it applies to the two other mixes only.
    const std::optional<SourceMix> mix = sourceMix(engine.store(), *id);
    if (!mix) {
      printLine("  No forecast with traced events for question " + std::to_string(*id) + ".");
      return;
    }
    printMix(*mix);
    return;
  }
  if (!operand.empty()) {
    // The loop has no early exit because it also builds the full list of ids for the message. The
    // match is exact, so case counts.
    std::string spheres;
    bool known = false;
    for (const Sphere& sphere : Spheres::all()) {
      spheres += (spheres.empty() ? "" : ", ") + sphere.id;
      known = known || sphere.id == operand;
    }
    if (!known) namesNothingHere("there is no sphere " + operand + "; the spheres are " + spheres);
    printMix(sourceMix(engine.store(), engine.clock(), std::string_view(operand), kMixDays));
    return;
  }
  // Reached with no operand or an empty one.
  printMix(sourceMix(engine.store(), engine.clock(), kMixDays));
}

}  // namespace drovi::cli
