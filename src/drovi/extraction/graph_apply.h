#pragma once
// Writing a model's reading of a batch of signals into the knowledge graph: each story found
// among the current events (by vector, else by key) or made a new current event, its
// entities and their typed edges, its factors and patterns, its place on the map and the
// marks of its signals; then the cross-references of every event touched to similar
// historical and current events.
//
// Each story lands as one unit: its event, entities, edges, places, factors and patterns and
// the marks of its signals commit in one transaction, so a run stopped at any moment (a
// failure, or the process killed) leaves every story either applied with its signals marked
// or not written at all with its signals pending, and the next run never applies a story
// twice (co-occurrences and salience bumps accumulate). The story's vector is computed before
// its transaction; the vector and keyword indexes in memory learn of a new event only after
// the commit. The new entities' vectors, the set-aside marks and the cross-references follow
// the batch's last story, each statement on its own: a run stopped before them leaves the
// vectors to the next start-up and the set-aside signals pending, and the cross-references
// to the next extraction run: each story's transaction also marks its event as waiting for
// them (database/extraction_store.h), and the mark goes once they are written, so the next
// run finds the events a stopped run (or a batch that failed part-way) left without them
// (crossReferenceWaiting).
//
// Thread safety: any thread; the database, the indexes and the embedder take their own
// locks per operation (a story's transaction holds the database's for its writes only, never
// across a model or embedding call). A run applies one batch at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/geocoding/placing_steps.h"
#include "drovi/json/json_value.h"
#include "drovi/records/signal.h"

namespace drovi {

class Engine;
class GraphStore;
class NodeStore;

// The counters of one extraction run, all 0 at its start.
struct ExtractReport {
  // Signals of the batches whose answer was applied (ordinary and historical).
  std::int64_t signals = 0;
  // New event nodes: new stories and new historical cases.
  std::int64_t stories = 0;
  // Stories that went into an existing event, and historical cases that existed already.
  std::int64_t merged = 0;
  // Signals of completed batches that no story or case covered (set to status 2).
  std::int64_t skipped = 0;
  // Batches that failed without ending the run.
  std::int64_t failures = 0;
  bool operator==(const ExtractReport&) const = default;
};

// The smallest dot product with a current event at which a story is taken for that event:
// 0.93 when the engine's embedder uses a local embedding server, 0.90 otherwise.
double duplicateThreshold(const Engine& engine);

// Applies the answer to the extraction request for `batch` (the signals in the order the
// request numbered them from 1); `provenance` goes on the edges of the stories. Adds to the
// report's signals, stories, merged and skipped. Throws, leaving what earlier stories wrote
// and nothing of the failing story, when a story's text cannot be embedded or an event or
// entity node cannot be read or written (or its transaction cannot begin or commit); no
// signal is set aside and no cross-reference is made then (the earlier stories' events stay
// marked as waiting for theirs).
void apply(Engine& engine, const JSONValue& extraction, const std::vector<Signal>& batch, const std::string& provenance,
           ExtractReport& report, const PlacingSteps& placing = PlacingSteps::standard());

// Links node `from` to the nodes whose key is `prefix` + the "key" of each element of the
// weighted key list `keys` (exactly as spelled), with `relation`, the element's weight
// limited to 0 ... 1 (0.5 when missing or unreadable; only above 0.05), confidence 0.6 and
// `provenance`, keeping the stronger weight of a repeated edge. Throws only
// DatabaseDamagedError.
void linkKeys(GraphStore& graph, NodeStore& nodes, const JSONValue& keys, const std::string& prefix, std::int64_t from,
              const std::string& relation, const std::string& provenance);

// For each distinct event of `eventIDs` that has a row in the vector index: "analogue_of"
// edges to its 3 nearest historical events and "related" edges (lower id to higher) to its 3
// nearest other current events, weighted by the similarity limited to 0 ... 1 (z-score
// thresholds 2 and 2.5, which only apply with 8 or more candidates). Throws only
// DatabaseDamagedError.
void crossReference(Engine& engine, const std::vector<std::int64_t>& eventIDs);

// crossReference for the events marked as waiting for their cross-references (ascending),
// then their marks cleared: what a run stopped (or a batch failed) between a story's commit
// and its batch's cross-references left undone. Nothing when none is marked. Throws only
// DatabaseDamagedError.
void crossReferenceWaiting(Engine& engine);

}  // namespace drovi
