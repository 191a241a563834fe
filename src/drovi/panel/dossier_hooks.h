#pragma once
// The dossier's sections and inputs that other subsystems own, gathered in one place. Each
// hook here does the least the dossier needs until the owning code exists: the sections give
// the empty text (a section that is empty is left out of the dossier), the lists give
// nothing. When the owning code lands, the hook's body in dossier_hooks.cpp calls it instead;
// no other file of the panel knows which of them are still stand-ins.
//
// Every section but the key facts begins with its own blank line and heading when it is not
// empty. Every hook may be called from any thread and never throws.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/findings/source_lean.h"
#include "drovi/records/question.h"
#include "drovi/records/usage.h"

namespace drovi {

class Engine;

namespace dossier_hooks {

// The outlet class of one signal (findings/source_lean.h).
OutletClass classifyOutlet(std::string_view kind, std::string_view url, std::string_view body);

// The block headed KEY FACTS, CHECKED BY SEARCH, from finished research no older than
// `maxAge` seconds; it opens the dossier (agents/research_context.h; the body is defined in
// agents/research_hooks.cpp, since the outside agents lie above the panel).
std::string keyFactsSection(Engine& engine, std::int64_t questionID, double maxAge);
// The block headed TEMPO (estimation/tempo.h).
std::string tempoSection(Engine& engine);
// The block headed COMMISSIONED RESEARCH (agents/research_context.h; body in
// agents/research_hooks.cpp).
std::string researchSection(Engine& engine, std::int64_t questionID);
// The block headed REFERENCE CLASS; appends one item per reference item it lists to
// `used` (modules/reference_class.h).
std::string referenceSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                             std::vector<TraceItem>& used);
// The module readings and rules; appends the ids of the rules it shows to `rules`
// (modules/module_sections.h).
std::string moduleSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                          std::vector<std::int64_t>& rules);
// The block headed PRINCIPLES FROM THE CANON; appends the ids of the rules it shows to
// `rules` (modules/module_sections.h).
std::string canonSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                         std::vector<std::int64_t>& rules);
// The block headed BELIEF AND WILL TO FIGHT (graph/belief_section.h).
std::string beliefSection(Engine& engine, const Question& question, std::span<const float> queryVector);
// The snapshots of the stored basket series, in their display order (markets/market_tape.h).
std::vector<SeriesSnapshot> marketSnapshots(Engine& engine);
// The options-market and company-calendar blocks (markets/finance_block.h).
std::string yahooSection(Engine& engine, const Question& question);
// The block headed CROWD MOOD (findings/mood_block.h).
std::string moodSection(Engine& engine, const Question& question);

}  // namespace dossier_hooks
}  // namespace drovi
