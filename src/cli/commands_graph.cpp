// Graph commands: the event weights and the source records (weights), evidence kinds
// (classify), reading signals into the graph (extract), the historical corpus (grow) and the
// nearest nodes to a text (neighbours).
#include <fmt/printf.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/map_preparation.h"
#include "drovi/extraction/evidence_classification.h"
#include "drovi/extraction/extraction.h"
#include "drovi/extraction/historical_corpus.h"
#include "drovi/geocoding/geocoding.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/vector_index.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"

namespace drovi::cli {

namespace {

// The heaviest and the lightest rows shown, and the source records listed.
constexpr std::size_t kTop = 6;
constexpr std::size_t kBottom = 3;
constexpr std::size_t kSources = 12;
constexpr std::size_t kTitleCharacters = 80;
// The signals an extraction run reads by default and per request; the cases grow asks for.
constexpr std::int64_t kExtractLimit = 24;
constexpr std::int64_t kExtractBatch = 12;
constexpr std::int64_t kGrowCount = 12;
// The place names geocode locates by default and per model request.
constexpr std::int64_t kGeocodeLimit = 40;
constexpr std::int64_t kGeocodeBatch = 20;
// The nodes of each kind that neighbours lists.
constexpr std::size_t kNeighbours = 5;

}  // namespace

void commandWeights(Context& context) {
  Engine& engine = *context.engine;
  Store& store = engine.store();
  // The command's work is the weighing: a pass whose writes fail ends it with status 1.
  const std::int64_t weighed = engine.reweighOrFail();
  // A failing read lists nothing; the source records still print.
  const std::vector<GraphStore::WeighedNode> shown = GraphStore(store.db()).weightExtremes(kTop, kBottom);
  printLine("  " + std::to_string(weighed) + " events weighed");
  for (const GraphStore::WeighedNode& node : shown) {
    const std::optional<Significance> s = WeighingStore(store.db()).significance(node.id);
    if (!s) continue;
    printLine(fmt::sprintf("  %.2f  %s", s->effective(),
                           text::prefixCharacters(outside_text::inOneLine(node.title), kTitleCharacters)));
    std::string factors;
    for (const WeightFactor& factor : s->factors()) {
      if (!factors.empty()) factors += " \u00d7 ";
      factors += fmt::sprintf("%s %.2f", text::lowercased(factor.name), factor.value);
    }
    printLine(fmt::sprintf("        base %.2f \u00d7 ", s->base) + factors);
  }
  printLine("  Source records (confirmed / unconfirmed):");
  const std::map<std::string, EvidenceStore::SourceCounts> records = EvidenceStore(store.db()).sourceReliability();
  std::vector<std::pair<std::string, EvidenceStore::SourceCounts>> sorted(records.begin(), records.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.expected() > b.second.expected(); });
  if (sorted.size() > kSources) sorted.resize(kSources);
  for (const auto& [name, counts] : sorted) {
    printLine(fmt::sprintf("    %.0f%%  %s (%.1f / %.1f)", counts.expected() * 100, outside_text::inOneLine(name),
                           counts.alpha, counts.beta));
  }
}

void commandClassify(Context& context) {
  const std::int64_t classified = classifyNatures(*context.engine, 2000);
  printLine("  " + std::to_string(classified) + " events classified");
}

void commandExtract(Context& context) {
  // A count of 0 reads nothing (the engine returns the all-zero report).
  const ExtractReport report = extract(*context.engine, countOperand(context, 0, kExtractLimit), kExtractBatch);
  printLine("  " + std::to_string(report.signals) + " signals read, " + std::to_string(report.stories) +
            " new events, " + std::to_string(report.merged) + " merged, " + std::to_string(report.skipped) +
            " set aside, " + std::to_string(report.failures) + " batches failed");
}

void commandGeocode(Context& context) {
  Engine& engine = *context.engine;
  const std::int64_t limit = countOperand(context, 0, kGeocodeLimit);
  // A local model found now can locate in this run.
  engine.registry().discoverLocalModels();
  // The gazetteer a running map preparation is building places names without a model.
  waitForMapPreparation(engine);
  const std::int64_t located = geocodeNewPlaces(engine, limit, kGeocodeBatch);
  std::int64_t known = 0;
  std::int64_t misses = 0;
  for (const auto& [name, place] : geocodedPlaces(engine.store())) ++(place.miss ? misses : known);
  printLine("  " + std::to_string(located) + " places located; " + std::to_string(known) + " known, " +
            std::to_string(misses) + " not places");
}

void commandGrow(Context& context) {
  // Start-up has refused a missing theme.
  growHistory(*context.engine, context.rest[0], countOperand(context, 1, kGrowCount));
}

void commandNeighbours(Context& context) {
  Engine& engine = *context.engine;
  // Made by the stored vectors' backend, as every query compared with them.
  Embedder::Embedded query = engine.embedQuery(text::joined(context.rest, " "));
  const std::vector<float> vector = query.vectors.empty() ? std::vector<float>() : std::move(query.vectors.front());
  // A vector of another length than the stored ones' is near none of them: said, rather than
  // every kind listed empty.
  const VectorIndex& index = engine.index();
  if (index.count() > 0 && vector.size() != index.dimension()) {
    fail("Failed: " + engine.embedder().lengthMismatch(vector.size(), index.dimension()));
  }
  for (NodeKind kind : kAllNodeKinds) {
    printLine("  " + std::string(label(kind)));
    VectorIndex::SearchOptions options;
    options.kind = kind;
    options.limit = kNeighbours;
    options.minScore = -1;
    for (const VectorIndex::Hit& hit : index.search(vector, options)) {
      const std::optional<Node> node = GraphStore(engine.store().db()).node(hit.id);
      const std::string years = node ? node->yearLabel() : "";
      printLine(fmt::sprintf("    %.3f  %s %s", hit.score, node ? outside_text::inOneLine(node->title) : "?",
                             years.empty() ? "" : "(" + years + ")"));
    }
  }
}

}  // namespace drovi::cli
