// The live scan command: scan [FOCUS or SPHERE].
#include <cstdint>
#include <optional>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/spheres.h"
#include "drovi/scans/scans.h"

namespace drovi::cli {

void commandScan(Context& context) {
  // A first word naming a sphere exactly scans that sphere, and the words after it are
  // ignored; any other words are a free focus for a searching model.
  std::optional<Sphere> sphere;
  if (!context.rest.empty()) {
    for (const Sphere& candidate : Spheres::all()) {
      if (candidate.id == context.rest[0]) {
        sphere = candidate;
        break;
      }
    }
  }
  // A local model found now can write up or scan in this run.
  context.engine->registry().discoverLocalModels();
  const std::string focus = sphere ? sphere->title + ": " + sphere->focus : text::joined(context.rest, " ");
  const std::int64_t count = sphere ? 8 : 12;
  const std::int64_t added = scan(*context.engine, focus, count, sphere);
  printLine("  " + std::to_string(added) + " new signals");
}

}  // namespace drovi::cli
