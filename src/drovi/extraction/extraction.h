#pragma once
// The extraction run: the reading step of the model half of the work. The newest pending
// signals go, batch by batch, to the reading task's model (its bulk model), whose stories
// are applied to the graph (graph_apply.h); signals tagged "historical" go first, in
// batches of their own, to the historical reader (historical_corpus.h). At the end every
// event is re-weighed and new place names are geocoded.
//
// Thread safety: any thread; a run's batches and model calls go strictly one after another.

#include <cstdint>

#include "drovi/extraction/graph_apply.h"
#include "drovi/geocoding/placing_steps.h"

namespace drovi {

class Engine;

// Reads up to `limit` pending signals (SignalStore::pendingSignals order) in batches of
// `batchSize` (below 1: each group in one batch). A limit of 0 or below reads nothing (the
// store would read a negative limit as none, and send the whole backlog to a paid model).
// Before anything else, writes the cross-references an earlier run left undone
// (crossReferenceWaiting, graph_apply.h), without a log line. Without pending signals then
// returns the all-zero report: no log line, no model call, no re-weighing, no geocoding.
//
// Each batch logs "Reading N historical cases with PROVIDER (MODEL)" or "Reading N signals
// with PROVIDER (MODEL)"; a failed batch logs "Historical batch failed: " or "Batch failed: "
// with the error, counts in `failures` and the run goes on; its signals stay pending. After
// the last batch: re-weighing, geocoding of up to 40 names in batches of 20, and the line
// "Graph updated: S new events, M merged into existing ones, K signals set aside".
//
// Throws LLMError notConfigured ("No model is available to read signals. Start Ollama or add
// an API key in Settings.") when no provider does the reading task; and ends at once,
// throwing it, on an over-budget error of any batch or a not-configured error of an ordinary
// batch (completed batches stay written; no re-weighing, geocoding or summary line). A
// damaged database file ends the run too.
ExtractReport extract(Engine& engine, std::int64_t limit, std::int64_t batchSize,
                      const PlacingSteps& placing = PlacingSteps::standard());

}  // namespace drovi
