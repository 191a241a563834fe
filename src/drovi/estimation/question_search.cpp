#include "drovi/estimation/question_search.h"

#include "drovi/engine/engine.h"
#include "drovi/engine/provider_registry.h"

namespace drovi {

namespace {

constexpr double kSearchWindowSeconds = 2'592'000;  // 30 days

}  // namespace

bool searchesFor(Engine& engine, const Question& question) {
  const std::string mode = engine.registry().settings().memberSearch;
  if (mode == "all") return true;
  if (mode == "off") return false;
  return question.origin == "metaculus" || !question.fastNote.empty();
}

std::string questionSearchSection(Engine&, const Question&) { return {}; }

LLMRequest searching(const LLMRequest& request, const ProviderConfig& member, TimePoint now) {
  const Capabilities capabilities = member.capabilities();
  if (!capabilities.contains(Capabilities::webSearch)) return request;
  LLMRequest changed = request;
  changed.search = capabilities.contains(Capabilities::xSearch) ? SearchMode::WebAndX : SearchMode::Web;
  changed.searchFrom = now - kSearchWindowSeconds;
  changed.prompt +=
      "\n\nBEFORE YOU ANSWER\n"
      "Search for the latest on this question yourself: what has happened since the dossier was written, what the "
      "resolution source currently shows, and what has to happen, by when, for each outcome. Prefer primary "
      "sources. Then answer.";
  return changed;
}

}  // namespace drovi
