// The bodies of the dossier's and the panel's hooks that draw on commissioned research
// (declared in panel/dossier_hooks.h and panel/panel_hooks.h, defined here because the outside
// agents lie above the panel).
#include "drovi/agents/research_context.h"
#include "drovi/panel/dossier_hooks.h"
#include "drovi/panel/panel_hooks.h"

namespace drovi {

namespace dossier_hooks {

std::string keyFactsSection(Engine& engine, std::int64_t questionID, double maxAge) {
  return drovi::keyFactsSection(engine, questionID, maxAge);
}
std::string researchSection(Engine& engine, std::int64_t questionID) {
  return drovi::researchSection(engine, questionID);
}

}  // namespace dossier_hooks

namespace panel_hooks {

std::optional<OutsideView> outsideView(Engine& engine, std::int64_t questionID, double maxAge) {
  return drovi::outsideView(engine, questionID, maxAge);
}
bool recentDeepDive(Engine& engine, std::int64_t questionID, double within) {
  return drovi::recentDeepDive(engine, questionID, within);
}

}  // namespace panel_hooks
}  // namespace drovi
