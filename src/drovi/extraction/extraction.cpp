// The extraction run: pending signals, batch by batch, into the graph.

#include "drovi/extraction/extraction.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/extraction_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/extraction/historical_corpus.h"
#include "drovi/graph/event_weights.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {
namespace {

// Caps factors and patterns separately, so one request can offer up to 500 of each. It limits only
// what the model is shown: linkKeys looks a named key up in the whole graph.
constexpr std::int64_t kVocabulary = 500;
constexpr std::int64_t kGeocodeLimit = 40;
constexpr std::int64_t kGeocodeBatch = 20;

// Consecutive runs of `size` signals (the whole list when `size` is below 1); none for none.
std::vector<std::vector<Signal>> batchesOf(const std::vector<Signal>& signals, std::int64_t size) {
  std::vector<std::vector<Signal>> batches;
  if (signals.empty()) return batches;
  // A size below 1 must be replaced here, because a step of 0 would never advance the loop. With
  // 45 signals, size 20 gives batches of 20, 20 and 5, and size 0 gives one batch of 45.
  const std::size_t step = size < 1 ? signals.size() : static_cast<std::size_t>(size);
  for (std::size_t start = 0; start < signals.size(); start += step) {
    const std::size_t end = std::min(signals.size(), start + step);
    batches.emplace_back(signals.begin() + static_cast<std::ptrdiff_t>(start),
                         signals.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

// Running over budget stops either kind of batch. A provider that is not configured stops only an
// ordinary batch; in a historical one it counts as a failure, and the ordinary batches still get
// their turn.
bool endsTheRun(const LLMError& error, bool historical) {
  return error.kind() == LLMError::Kind::OverBudget || (!historical && error.kind() == LLMError::Kind::NotConfigured);
}

}  // namespace

ExtractReport extract(Engine& engine, std::int64_t limit, std::int64_t batchSize, const PlacingSteps& placing) {
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reading);
  if (!provider) {
    throw LLMError::notConfigured("No model is available to read signals. Start Ollama or add an API key in Settings.");
  }
  const std::string model = provider->bulkModel();
  ExtractReport report;
  // Comes after the provider check, so a limit of 0 still throws when no model does the reading
  // task.
  if (limit <= 0) return report;

  // First what an earlier run left undone: the cross-references of the events its stories
  // wrote before it stopped, against the graph as it left it.
  crossReferenceWaiting(engine);

  Store& store = engine.store();
  const std::vector<Signal> pending = SignalStore(store.db(), engine.clock()).pendingSignals(limit);
  if (pending.empty()) return report;

  GraphStore graph(store.db());
  // Both lists are read once, before the first batch, so every ordinary batch is prompted with the
  // same vocabulary.
  const std::vector<Node> factors =
      graph.nodes(NodeKind::Factor, std::nullopt, "", kVocabulary, GraphStore::Order::SubkindThenID);
  const std::vector<Node> patterns =
      graph.nodes(NodeKind::Pattern, std::nullopt, "", kVocabulary, GraphStore::Order::ID);

  const std::unordered_set<std::int64_t> historical = ExtractionStore(store.db()).historicalSignalIDs();
  std::vector<Signal> notes;
  std::vector<Signal> ordinary;
  // Each group keeps the pending order, and both share the one limit: of 100 pending signals with
  // 30 historical, 70 are left for ordinary batches.
  for (const Signal& signal : pending) (historical.count(signal.id) ? notes : ordinary).push_back(signal);

  const std::string by = " with " + provider->name + " (" + model + ")";
  for (const std::vector<Signal>& batch : batchesOf(notes, batchSize)) {
    engine.log("Reading " + std::to_string(batch.size()) + " historical cases" + by);
    try {
      readHistorical(engine, batch, *provider, model, report);
    } catch (const LLMError& error) {
      // Rethrowing drops the local report, so the caller gets the error without the counts of the
      // batches already done.
      if (endsTheRun(error, true)) throw;
      ++report.failures;
      engine.log(std::string("Historical batch failed: ") + error.what());
    } catch (const TransportError& error) {
      ++report.failures;
      engine.log(std::string("Historical batch failed: ") + error.what());
    } catch (const SQLiteError& error) {
      ++report.failures;
      engine.log(std::string("Historical batch failed: ") + error.what());
    }
  }

  for (const std::vector<Signal>& batch : batchesOf(ordinary, batchSize)) {
    engine.log("Reading " + std::to_string(batch.size()) + " signals" + by);
    try {
      const LLMResponse response = engine.call(*provider, model, Prompts::extract(batch, factors, patterns));
      // An answer without JSON becomes an empty value in which apply finds no stories, so the
      // batch's signals are set aside as skipped and the batch is not counted as failed.
      const JSONValue answer = response.json ? *response.json : JSONValue();
      // The counters move story by story: if the third story of a batch throws, stories and merged
      // together have already risen by 2, while signals and skipped stay as they were and failures
      // rises by 1.
      apply(engine, answer, batch, provider->id + "/" + response.model, report, placing);
    } catch (const LLMError& error) {
      if (endsTheRun(error, false)) throw;
      ++report.failures;
      engine.log(std::string("Batch failed: ") + error.what());
    } catch (const TransportError& error) {
      ++report.failures;
      engine.log(std::string("Batch failed: ") + error.what());
    } catch (const SQLiteError& error) {
      ++report.failures;
      engine.log(std::string("Batch failed: ") + error.what());
    }
  }

  // Reached even when every batch failed, since failed batches may have committed some of their
  // stories.
  engine.reweigh();
  placing.geocodeNewPlaces(engine, kGeocodeLimit, kGeocodeBatch);
  engine.log("Graph updated: " + std::to_string(report.stories) + " new events, " + std::to_string(report.merged) +
             " merged into existing ones, " + std::to_string(report.skipped) + " signals set aside");
  return report;
}

}  // namespace drovi
