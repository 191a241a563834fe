// Graph commands: the event weights and the source records (weights).
#include <fmt/printf.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/evidence_classification.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

namespace {

// The heaviest and the lightest rows shown, and the source records listed.
constexpr std::size_t kTop = 6;
constexpr std::size_t kBottom = 3;
constexpr std::size_t kSources = 12;
constexpr std::size_t kTitleCharacters = 80;

}  // namespace

void commandWeights(Context& context) {
  Engine& engine = *context.engine;
  Store& store = engine.store();
  const std::int64_t weighed = reweigh(store, engine.clock(), [&engine](const std::string& line) { engine.log(line); });
  Rows rows;
  try {
    rows = store.db().query(
        "SELECT w.node_id AS id, n.title AS title, w.effective AS effective FROM weight w JOIN node n ON n.id = "
        "w.node_id\nORDER BY w.effective DESC");
  } catch (const SQLiteError&) {
    // The list stays empty; the source records still print.
  }
  printLine("  " + std::to_string(weighed) + " events weighed");
  std::vector<Row> shown(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(kTop, rows.size())));
  shown.insert(shown.end(), rows.end() - static_cast<std::ptrdiff_t>(std::min(kBottom, rows.size())), rows.end());
  for (const Row& row : shown) {
    const std::optional<Significance> s = store.significance(row.int64("id"));
    if (!s) continue;
    printLine(fmt::sprintf("  %.2f  %s", s->effective(), text::prefixCharacters(row.text("title"), kTitleCharacters)));
    std::string factors;
    for (const WeightFactor& factor : s->factors()) {
      if (!factors.empty()) factors += " \u00d7 ";
      factors += fmt::sprintf("%s %.2f", text::lowercased(factor.name), factor.value);
    }
    printLine(fmt::sprintf("        base %.2f \u00d7 ", s->base) + factors);
  }
  printLine("  Source records (confirmed / unconfirmed):");
  const std::map<std::string, Store::SourceCounts> records = store.sourceReliability();
  std::vector<std::pair<std::string, Store::SourceCounts>> sorted(records.begin(), records.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.expected() > b.second.expected(); });
  if (sorted.size() > kSources) sorted.resize(kSources);
  for (const auto& [name, counts] : sorted) {
    printLine(fmt::sprintf("    %.0f%%  %s (%.1f / %.1f)", counts.expected() * 100, name, counts.alpha, counts.beta));
  }
}

void commandClassify(Context& context) {
  const std::int64_t classified = classifyNatures(*context.engine, 2000);
  printLine("  " + std::to_string(classified) + " events classified");
}

}  // namespace drovi::cli
