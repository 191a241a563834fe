// The stand-ins of dossier_hooks.h. A hook whose owning code has landed calls that code here.
#include "drovi/panel/dossier_hooks.h"

#include "drovi/engine/engine.h"
#include "drovi/estimation/tempo.h"
#include "drovi/findings/mood_block.h"
#include "drovi/graph/belief_section.h"
#include "drovi/graph/vector_index.h"
#include "drovi/markets/finance_block.h"
#include "drovi/markets/market_tape.h"
#include "drovi/modules/module_sections.h"
#include "drovi/modules/reference_class.h"

namespace drovi {

namespace dossier_hooks {

OutletClass classifyOutlet(std::string_view kind, std::string_view url, std::string_view body) {
  return SourceLean::classify(kind, url, body);
}

// keyFactsSection and researchSection: agents/research_hooks.cpp.
std::string tempoSection(Engine& engine) { return drovi::tempoSection(engine); }
// The drovi:: qualifier picks the owner's function. By bare name, the hook itself would be found
// here as well, since both share name and parameters. `used` goes through by reference, so the
// items land straight in the caller's list.
std::string referenceSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                             std::vector<TraceItem>& used) {
  return drovi::referenceSection(engine, question, queryVector, used);
}
// `rules` is the caller's list, handed on unchanged. The canon hook takes the same kind of list,
// so one vector can gather the ids of both blocks in call order.
std::string moduleSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                          std::vector<std::int64_t>& rules) {
  return drovi::moduleSection(engine, question, queryVector, rules);
}
std::string canonSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                         std::vector<std::int64_t>& rules) {
  return drovi::canonSection(engine, question, queryVector, rules);
}
// Unlike its neighbours, the owner takes the engine's parts rather than the engine. The time is
// read from the engine's clock at each call, so a test clock governs this block too.
std::string beliefSection(Engine& engine, const Question& question, std::span<const float> queryVector) {
  return drovi::beliefSection(engine.store(), engine.index(), question, queryVector, engine.clock().now());
}
// Gives records rather than text; marketTapeSection turns them into the block.
std::vector<SeriesSnapshot> marketSnapshots(Engine& engine) { return drovi::marketSnapshots(engine); }
std::string yahooSection(Engine& engine, const Question& question) { return drovi::yahooSection(engine, question); }
std::string moodSection(Engine& engine, const Question& question) { return drovi::moodSection(engine, question); }

}  // namespace dossier_hooks
}  // namespace drovi
